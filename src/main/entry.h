#pragma once
// The process entry: settles the version, starts crash reporting, fixes the
// instance names and application id, then dispatches the command line to
// exactly one mode and returns its exit code.
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

class QCoreApplication;

namespace pv {

class SingleInstanceBridge;

// A request to end the process with a code, raised deep inside the
// application's construction (another instance runs). It is not a failure:
// the start-up guard lets it pass unreported. Deliberately not a
// std::exception, so handlers of failures never catch it.
struct ProcessExitRequest {
  int code = 0;
};

// What the entry needs of the application controller.
class ApplicationController {
 public:
  virtual ~ApplicationController() = default;
  virtual QCoreApplication& app() = 0;
  virtual SingleInstanceBridge& instance_bridge() = 0;
  virtual bool restart_requested() const = 0;
  // The interface text of a key in the current language.
  virtual QString text(const QString& key) const = 0;
  // The run is about to end without anyone's choice (its display went
  // away): a dictation being recorded is kept to be tried again, not dropped.
  virtual void keep_recording_at_exit() {}
};
using ApplicationControllerFactory = std::function<std::unique_ptr<ApplicationController>()>;
// The controller's construction registers itself here.
void set_app_controller_factory(ApplicationControllerFactory factory);

namespace entry {

inline constexpr const char* NOT_BUILT_MESSAGE = "parlovance: the desktop application is not built yet";
// Longest wait, after the event loop, for the controller's destruction.
inline constexpr int SHUTDOWN_BOUND_MS = 10000;

// Every mode the dispatch can choose, replaceable by tests.
struct Modes {
  // record_failure: whether a crash reporting that does not start is traced.
  std::function<bool(bool record_failure)> initialize_remote_diagnostics;
  std::function<int(const QString& server, const QStringList& arguments)> run_cli;
  std::function<int(const QString& server)> run_mcp_server;
  std::function<int(const QStringList& arguments)> run_sentry_self_test;
  std::function<int()> runtime_dependencies_smoke;
  std::function<int(const QStringList& arguments)> assistant_model_provisioning;
  std::function<int()> history_playback_smoke;
  std::function<int(const QStringList& arguments)> application;
  // An argument the desktop application does not take: refused with the usage.
  std::function<int(const QString& argument)> refuse_argument;
};
// The real modes.
Modes process_modes();

// The dispatch over the arguments after the program path.
int dispatch(const QStringList& arguments, const Modes& modes);

// Application mode: the quit request, or the controller under the start-up
// guard, the event loop with its heartbeat, and a relaunch on request.
int run_application(const QStringList& arguments);

// Test hook: the bound on the controller's destruction in place of
// SHUTDOWN_BOUND_MS; zero restores it.
void set_shutdown_bound_for_testing(std::chrono::milliseconds bound);

// Builds the controller under the start-up watchdog; throws what its
// construction throws (ProcessExitRequest included).
std::unique_ptr<ApplicationController> _create_app_controller();

// The process entry: returns the exit code; an uncaught failure of process
// start or of a mode is reported on standard error with code 1.
int main_entry(int argc, char** argv);

}  // namespace entry
}  // namespace pv
