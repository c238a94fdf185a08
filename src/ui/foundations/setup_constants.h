#pragma once
// Size and sidebar measurements of the setup window, the product's web site
// address, and the marks its pages set on their inputs.
#include "core/config/product_site.h"

namespace pv::setup_constants {

using product_site::WEBSITE_URL;

inline constexpr int WINDOW_WIDTH = 873;
inline constexpr int WINDOW_HEIGHT = 689;
inline constexpr int SIDEBAR_WIDTH = 198;
inline constexpr int SIDEBAR_NAV_INSET = 12;
inline constexpr int CONTENT_FLOOR_GAP = 7;
inline constexpr int APP_TITLE_LOGO_SIZE = 22;

// The property that marks an input whose text is no one's to keep (a search
// field): closing the window lets its page go with it.
inline constexpr const char* TRANSIENT_INPUT = "pv_transient_input";

}  // namespace pv::setup_constants
