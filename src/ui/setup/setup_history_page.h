#pragma once
// The history page of the setup window.
namespace pv {

class SetupHistoryPage {
 public:
  virtual ~SetupHistoryPage() = default;
  // Marks the list dirty; refreshes it when the page is shown.
  virtual void on_history_updated() = 0;
};

}  // namespace pv
