/*
 * Translates between the kernel's cpu_set_t and a 64-bit mask, so processors from 64 up are
 * neither reported nor set. Writing goes thread by thread over the list proc_query gives, then
 * confirms that the process still exists.
 */
#include "platform/cpu_affinity.h"

#include <sched.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/proc_query.h"

namespace pv::cpu_affinity {

std::optional<std::uint64_t> process_mask(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return std::nullopt;
  std::uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= std::uint64_t{1} << cpu;
  return mask;
}

bool set_process_mask(pid_t pid, std::uint64_t mask) {
  if (pid <= 0 || mask == 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 64; ++cpu)
    if (mask & (std::uint64_t{1} << cpu)) CPU_SET(cpu, &set);
  std::vector<pid_t> threads = proc_query::process_threads(pid);
  // Without a thread list pid itself is tried, which reaches its main thread alone.
  if (threads.empty()) threads.push_back(pid);
  bool all = true;
  for (pid_t tid : threads) {
    // A thread that ended meanwhile does not count against the result.
    if (::sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) all = false;
  }
  // ESRCH was passed over above, so a process that ended entirely would otherwise count as
  // success.
  try {
    return all && proc_query::process_exists(pid);
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace pv::cpu_affinity
