#pragma once
// In-process aids for crash reports: the recent-diagnostics ring, thread
// stacks, the UI freeze watchdog with the awake-time clock, native fault
// capture and replay.
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/clock.h"
#include "core/common/json.h"

namespace pv::desktop_diagnostics {

// The clock of the ring's elapsed times and of the watchdog; nullptr
// restores the system clock. Re-bases the ring's start time (tests).
void set_clock(const Clock* clock);

// ---- recent diagnostics ----

inline constexpr std::size_t RECENT_LIMIT = 30;
// Appends {"elapsed_ms", "component", "event", "data"}; keeps the last 30.
void record_diagnostic(std::string_view component, std::string_view event, const Json& data);
// The ring's entries, oldest first.
Json recent_diagnostics();

// ---- thread stacks ----

inline constexpr std::size_t STACK_THREAD_LIMIT = 16;
inline constexpr std::size_t STACK_FRAME_LIMIT = 40;
// The kernel's identifier of the calling thread, as thread records carry it.
std::int64_t current_thread_id();
// Thread records {"id", "current", "crashed", "stacktrace": {"frames"}} of up
// to 16 live threads, or of the one thread asked for ([] when it is gone).
// Other threads are sampled with a signal; one that does not answer within
// a short wait is left out.
Json thread_stacks(std::optional<std::int64_t> thread_id = std::nullopt);

// ---- UI freeze watchdog ----

inline constexpr const char* WATCHDOG_THREAD_NAME = "ParlovanceDiagnosticWatchdog";
// Receives (event name, code, payload) on the watchdog thread.
using WatchdogReport = std::function<void(const std::string& event, const std::string& code, const Json& payload)>;

// Stamps the heartbeat with the awake time (UI thread).
void ui_heartbeat();
// Starts the watchdog thread unless one runs; reports each stall once.
void start_ui_watchdog(WatchdogReport report, double timeout_seconds = 15.0,
                       const std::string& phase = "qt_event_loop");
// Stops the watchdog and joins it for at most 1 s (not from its own thread).
void stop_ui_watchdog();
// How often the watchdog looks: min(1.0, timeout / 2) seconds.
double _poll_interval(double timeout_seconds);
// Polls made by watchdog threads so far (lets tests wait on progress).
std::uint64_t _watchdog_poll_count();

// ---- native fault capture and replay ----

// Receives the sidecar record (its "timestamp" set to the log's time), the
// exception code (nullopt when no kind was recognised) and the thread
// records; true means the report is safe and the log may go.
using FaultReport = std::function<bool(const Json& sidecar, std::optional<std::uint32_t> code, const Json& threads)>;

struct ParsedFault {
  std::optional<std::uint32_t> code;
  Json threads = Json::array();
};

inline constexpr std::int64_t FAULT_READ_LIMIT = 65536;
inline constexpr std::size_t FAULT_KEEP_LOGS = 5;

// Arms the fault handler on this run's log; does nothing when armed or when
// another handler is installed. Never throws.
void enable_native_faults(const std::string& release);
// Runs operation; a fault inside it is logged like any other (when capture
// is on) and then returns here with false instead of ending the process.
bool run_with_fault_recovery(void (*operation)());
// Reports and removes the logs of ended processes. Listing failures throw.
void replay_native_faults(const FaultReport& report);
// Stops the watchdog, disarms the handler and deletes this run's log.
void stop_diagnostics();
// False only when the process is known to be gone (or the pid is invalid).
bool _process_running(std::int64_t pid);
// Parses the last fault record of a fault log's text.
ParsedFault parse_fault_log(const QString& text);
// This run's fault log ("" when none).
QString fault_log_path();

}  // namespace pv::desktop_diagnostics
