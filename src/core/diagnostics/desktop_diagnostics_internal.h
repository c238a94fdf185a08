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
// Installs the handler that samples other threads' stacks (outside any
// signal handler); false when it cannot.
bool prepare_stack_sampling();
// The return addresses of another thread, for the fault handler: no lock
// taken blocking, no allocation; 0 when the thread does not answer.
int sample_thread_in_fault(std::int64_t tid, void** frames, int max_frames);
// "0x" and the value in lower-case hex.
std::string hex_offset(std::uintptr_t value);
}  // namespace pv::desktop_diagnostics
