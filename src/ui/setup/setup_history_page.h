#pragma once
// The history page of the setup window.
namespace pv {

class SetupHistoryPage {
 public:
  virtual ~SetupHistoryPage() = default;
  // Marks the list dirty; refreshes it when the page is shown.
  virtual void on_history_updated() = 0;
  // An export is running.
  virtual bool has_running_operation() const { return false; }
  // Cancels the running exports and joins their threads within one deadline.
  virtual void prepare_shutdown() {}
};

}  // namespace pv
