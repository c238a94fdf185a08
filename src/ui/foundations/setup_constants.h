#pragma once
// Size and sidebar measurements of the setup window, and the product's web
// site address.
#include "core/config/product_site.h"

namespace pv::setup_constants {

using product_site::WEBSITE_URL;

inline constexpr int WINDOW_WIDTH = 873;
inline constexpr int WINDOW_HEIGHT = 689;
inline constexpr int SIDEBAR_WIDTH = 198;
inline constexpr int SIDEBAR_NAV_INSET = 12;
inline constexpr int CONTENT_FLOOR_GAP = 7;
inline constexpr int APP_TITLE_LOGO_SIZE = 22;

}  // namespace pv::setup_constants
