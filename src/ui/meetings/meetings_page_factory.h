#pragma once
// Builds the meetings page for the setup window's page table.
#include "ui/setup/setup_page_factories.h"

namespace pv {

class MeetingListPort;

// The page over the window's meeting controller (none when the application
// has none), its start-meeting command, text lookup and report format.
SetupPage make_meetings_page(const SetupPageContext& context);
// The same over another controller (the screenshot gallery's samples).
SetupPage make_meetings_page(const SetupPageContext& context, MeetingListPort* controller);

}  // namespace pv
