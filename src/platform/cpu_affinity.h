#pragma once
// Processor affinity of another process as a 64-bit mask (bit i: logical
// processor i). Setting it reaches every thread the process has, since on
// Linux each thread carries its own mask.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace pv::cpu_affinity {

// The mask of pid's main thread; nullopt when it cannot be read.
std::optional<std::uint64_t> process_mask(pid_t pid);

// Applies mask to every thread of pid; false when a thread refused it or
// the process has gone. A zero mask is refused.
bool set_process_mask(pid_t pid, std::uint64_t mask);

}  // namespace pv::cpu_affinity
