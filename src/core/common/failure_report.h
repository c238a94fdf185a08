#pragma once
// Where the common helpers report a failure they catch (a thread body or a
// timer callback that threw). The helpers sit below the diagnostics log, so
// the log installs itself here; until then a report goes nowhere.
#include <exception>
#include <string_view>

#include "core/common/json.h"

namespace pv::failure_report {

// The shape of diag_trace::trace_exception; must not throw.
using Hook = void (*)(std::string_view component, std::string_view event, std::string_view code,
                      const std::exception* exc, const Json& payload) noexcept;

// Replaces the hook (nullptr: reports go nowhere). Any thread.
void set_hook(Hook hook) noexcept;

// Hands the failure to the hook. Any thread; never throws.
void report(std::string_view component, std::string_view event, std::string_view code,
            const std::exception* exc = nullptr, const Json& payload = Json::object()) noexcept;

}  // namespace pv::failure_report
