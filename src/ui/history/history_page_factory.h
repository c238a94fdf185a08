#pragma once
// The history page as the setup window builds it from its page context.
#include "ui/setup/setup_page_factories.h"

namespace pv::history_page {

SetupPage make_history_page(const SetupPageContext& context);

}  // namespace pv::history_page
