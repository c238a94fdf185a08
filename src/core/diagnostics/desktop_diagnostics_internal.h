#pragma once
// Shared inside the desktop_diagnostics module only.
#include <cstdint>
#include <string>

#include "core/common/clock.h"
#include "core/common/json.h"

namespace pv::desktop_diagnostics {
// The injected clock, else the system clock.
const Clock& active_clock();
// {"filename", "function", "lineno", "module"} of a code address.
Json symbolized_frame(void* address);
// "0x" and the value in lower-case hex.
std::string hex_offset(std::uintptr_t value);
}  // namespace pv::desktop_diagnostics
