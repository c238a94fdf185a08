#pragma once
// Builds the meetings page for the setup window's page table.
#include "ui/setup/setup_page_factories.h"

namespace pv {

// The page over the window's meeting controller (none when the application
// has none), its start-meeting command, text lookup and report format.
SetupPage make_meetings_page(const SetupPageContext& context);

}  // namespace pv
