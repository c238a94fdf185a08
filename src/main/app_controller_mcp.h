#pragma once
// The controller's answer to request lines of the single-instance channel:
// the MCP actions over the controller's own services.
#include "core/common/json.h"

namespace pv {
class AppController;
}

namespace pv::app_controller_mcp {

// The reply object for one decoded request; UI thread; never throws.
Json handle_mcp_request(AppController& controller, const Json& request);

}  // namespace pv::app_controller_mcp
