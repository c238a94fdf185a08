#pragma once
// The client end of the request line: one fresh connection per attempt to
// the running application's local socket, one request line out, one reply
// line back. When nothing listens it starts the application once and waits
// for it, for at most APP_START_TIMEOUT_SECONDS a call. Calls that find it
// absent together start it once between them.
#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/common/clock.h"
#include "core/mcp/relay_access.h"

namespace pv {

// A call ended because its relay was cancelled.
PV_DECLARE_ERROR(RelayCancelledError);
// The exchange failed in a way that is not "the application is not running".
PV_DECLARE_ERROR(RelayExchangeError);

inline constexpr double APP_START_TIMEOUT_SECONDS = 90.0;
inline constexpr const char* APP_START_TIMEOUT_MESSAGE =
    "Parlovance did not start in time. Open Parlovance, then try again.";
inline constexpr const char* APP_REQUEST_FAILED_MESSAGE = "Parlovance could not complete this request.";
inline constexpr const char* APP_NO_DISPLAY_MESSAGE =
    "Parlovance cannot start here: no graphical display is available (check DISPLAY).";
// Followed by the path that was tried and what the system said of it.
inline constexpr const char* APP_LAUNCH_FAILED_MESSAGE = "Parlovance could not be started from";
inline constexpr const char* APP_LAUNCH_FAILED_ADVICE = "Start Parlovance from its menu entry, then try again.";
inline constexpr const char* APP_START_FAILED_MESSAGE =
    "Parlovance ended while starting. Start Parlovance on its own to see why, then try again.";
// The application said it is quitting ("app_quit"), or answered this relay
// once and then went away ("app_gone", where the relay is told not to start
// it again): it is not started again behind the user's back.
inline constexpr const char* APP_GONE_MESSAGE = "Parlovance is no longer running. Start it again, then try again.";
inline constexpr const char* APP_QUIT_MESSAGE = "Parlovance was quit. Start it again, then try again.";

// What tests replace: the clock, the pause between attempts, the start of
// the application and the start-up deadline.
struct AppRelayOptions {
  const Clock* clock = nullptr;                              // monotonic time; nullptr: the system clock
  std::function<void(double seconds)> sleep;                 // empty: a wait that cancel() cuts short
  // Empty: the program starts in a session of its own, watched, so that a
  // start that ends without serving fails the call at once.
  std::function<void(const QStringList& command)> launcher;
  double start_timeout_seconds = APP_START_TIMEOUT_SECONDS;
  // False: once the application has answered, its going away ends the call
  // with "app_gone" instead of starting it again.
  bool start_again_once_answered = true;
};

class AppRelay : public RelayClient {
 public:
  AppRelay(QString pipe_name, QStringList launch_command, std::function<void()> on_wait = {},
           AppRelayOptions options = {});

  Json ask(const QString& action, const Json& arguments = Json::object()) override;
  void cancel() override;

  // Starts the application once, detached; a failure to start is kept for
  // _check_launched_program.
  void _launch_app();
  // Throws AppError ("app_launch_failed", "app_no_display",
  // "app_start_failed") once the program could not be started or has ended
  // without a success; an end with 0 handed the request over to an instance
  // that is starting.
  void _check_launched_program();

  const QString pipe_path;
  const QStringList launch_command;
  const std::function<void()> on_wait;

 private:
  void _pause(double seconds);
  // Starts the application unless another call of this relay started it
  // within the start-up time-out and no answer has come since.
  void _launch_unless_starting(double now);
  void _application_answered();
  // How the watched start ended (reaping it), or nullopt while it runs.
  std::optional<int> _launched_end();

  const AppRelayOptions _options;
  std::atomic<bool> _cancelled{false};
  std::mutex _lock;  // guards nothing but the wake-up of _pause
  std::condition_variable _wake;
  std::mutex _launch_lock;  // guards _launched_at, _launched_pid, _earlier_pids, _launched_exit, _launch_failure
  std::optional<double> _launched_at;  // monotonic time of a start not yet answered
  pid_t _launched_pid = -1;            // the watched start, until reaped
  std::vector<pid_t> _earlier_pids;    // starts replaced while still running, reaped when they end
  std::optional<int> _launched_exit;   // how the latest start ended, until answered or started again
  std::optional<std::string> _launch_failure;  // why the latest start could not even begin
  std::atomic<bool> _answered_before{false};  // the application has served a call of this relay
  std::atomic<bool> _quit_seen{false};        // it said it quits, and has not answered since
};

namespace app_relay {
// One exchange on a fresh connection: the parsed reply, {} for an empty one,
// nullopt when nothing listens at pipe_path. Throws RelayExchangeError for
// other failures and RelayCancelledError once cancelled is set.
std::optional<Json> _pipe_exchange(const QString& pipe_path, const Json& request,
                                   const std::atomic<bool>* cancelled = nullptr);
}  // namespace app_relay

}  // namespace pv
