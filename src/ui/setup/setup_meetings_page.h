#pragma once
// The meetings page of the setup window, as the controller's meeting offer
// uses it.
#include <QString>

#include "core/common/json.h"

namespace pv {

class SetupMeetingsPage {
 public:
  virtual ~SetupMeetingsPage() = default;
  // The meeting selected in the list; empty when none.
  virtual QString _selected_id() const = 0;
  // The title the page shows for a meeting record.
  virtual QString _title(const Json& meeting) const = 0;
  virtual void open_meeting(const QString& meeting_id) = 0;
};

// The dictation modes page.
class SetupAssistantPage {
 public:
  virtual ~SetupAssistantPage() = default;
  // Reloads the modes and the active mode from the settings.
  virtual void refresh() = 0;
};

}  // namespace pv
