#pragma once
// The builders through which the setup window's settings page object gets
// its application settings tab and its model tab: each tab on the window's
// page workers, painted controls and controller commands.
#include "ui/setup/setup_page_factories.h"

namespace pv::settings_tab_builders {

SetupTabBuilder app_settings_tab();
SetupTabBuilder model_tab();

}  // namespace pv::settings_tab_builders
