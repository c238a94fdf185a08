#pragma once
// Reads back the diagnostic trace log that the code under test wrote (inside
// the test's temporary diagnostics folder).
#include <string_view>
#include <vector>

#include "core/common/json.h"

namespace pv::testing {

// The records {"component", "event", "payload", ...} in write order, only
// those of component and event when they are given.
std::vector<Json> trace_records(std::string_view component = {}, std::string_view event = {});

}  // namespace pv::testing
