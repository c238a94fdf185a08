#include "main/entry.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QScopeGuard>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

#include "core/common/error.h"
#include "core/crash/desktop_observability.h"
#include "core/crash/startup_reporting.h"
#include "core/input/session_roads.h"
#include "core/mcp/mcp_server.h"
#include "core/mcp/relay_access.h"
#include "core/shell/cli.h"
#include "main/app_version.h"
#include "main/display_loss.h"
#include "main/instance_shutdown.h"
#include "main/interface_text_map.h"
#include "main/self_tests.h"
#include "main/shutdown_deadline.h"
#include "main/single_instance_bridge.h"
#include "main/startup_diagnostics.h"
#include "main/startup_failure.h"

namespace pv {
namespace {

struct FactoryRegistry {
  std::mutex lock;
  ApplicationControllerFactory factory;
};

FactoryRegistry& factory_registry() {
  static FactoryRegistry registry;
  return registry;
}

ApplicationControllerFactory controller_factory() {
  std::lock_guard guard(factory_registry().lock);
  return factory_registry().factory;
}

std::atomic<std::int64_t> shutdown_bound_override_ms{0};

const QStringList CONSOLE_SWITCHES = {"--help", "-h", "--version", "-v"};

std::chrono::milliseconds shutdown_bound() {
  const std::int64_t override_ms = shutdown_bound_override_ms.load();
  return std::chrono::milliseconds(override_ms > 0 ? override_ms : entry::SHUTDOWN_BOUND_MS);
}

// Destroyed while the application object still exists: every worker is
// joined before the process's static objects go. Should that outlast its
// bound, overrun ends the process without waiting any longer.
void close_controller(std::unique_ptr<ApplicationController>& ctrl, std::function<void()> overrun) {
  const ShutdownDeadline deadline(shutdown_bound(), [overrun = std::move(overrun)] {
    entry::_boot_trace(QStringLiteral("main.shutdown_overrun"));
    overrun();
  });
  ctrl.reset();
}

bool switch_present(const QStringList& arguments, const QString& name) {
  for (const QString& argument : arguments)
    if (argument.trimmed().toLower() == name) return true;
  return false;
}

// What the desktop application takes besides its modes' switches: the
// autostart's switch, the quit request, and Qt's own options (with "-" or
// "--"), some of which take the next argument as their value.
const QStringList APPLICATION_SWITCHES = {"--background", "--quit-existing", "--shutdown-existing"};
const QStringList QT_OPTIONS = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
const QStringList QT_OPTIONS_WITH_VALUE = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                           "qmljsdebugger", "qwindowgeometry", "qwindowicon", "qwindowtitle",
                                           "session", "display", "geometry", "style", "stylesheet", "name",
                                           "title", "visual"};

// Qt's option name of an argument ("-platform", "--platform"), else empty.
QString qt_option_name(const QString& argument) {
  return argument.startsWith(QLatin1String("--")) ? argument.mid(2)
         : argument.startsWith('-')               ? argument.mid(1)
                                                  : QString();
}

// The arguments without the Qt options in front of them: Qt takes those
// for every mode, so the command is the word after them.
QStringList without_leading_qt_options(const QStringList& arguments) {
  qsizetype i = 0;
  while (i < arguments.size()) {
    const QString name = qt_option_name(arguments[i]);
    if (QT_OPTIONS.contains(name)) {
      i += 1;
    } else if (QT_OPTIONS_WITH_VALUE.contains(name) && i + 1 < arguments.size()) {
      i += 2;
    } else {
      break;
    }
  }
  return arguments.mid(i);
}

// The first argument application mode would not understand, if any.
std::optional<QString> unknown_argument(const QStringList& arguments) {
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    const QString normalised = argument.trimmed().toLower();
    if (normalised.isEmpty() || APPLICATION_SWITCHES.contains(normalised)) continue;
    const QString qt_name = qt_option_name(argument);
    if (QT_OPTIONS.contains(qt_name)) continue;
    if (QT_OPTIONS_WITH_VALUE.contains(qt_name) && i + 1 < arguments.size()) {
      ++i;
      continue;
    }
    return argument;
  }
  return std::nullopt;
}

// The first word the chosen mode does not take. The MCP server and the
// self-tests take none of their own beyond the application's: a stray one
// is a mistake in the caller's command line, not something to run past.
// Provisioning takes a model id, a staged file and a licence file.
std::optional<QString> stray_mode_word(const QStringList& arguments) {
  QStringList own;
  if (switch_present(arguments, "--mcp")) {
    own = {"--mcp"};
  } else if (switch_present(arguments, "--smoke-desktop-sentry")) {
    return std::nullopt;  // its self-test reads the other words
  } else if (switch_present(arguments, "--smoke-runtime-dependencies")) {
    own = {"--smoke-runtime-dependencies", "--smoke-history-playback"};  // it outranks the playback check
  } else if (switch_present(arguments, "--provision-assistant-model")) {
    own = {"--provision-assistant-model"};
  } else if (switch_present(arguments, "--smoke-history-playback")) {
    own = {"--smoke-history-playback"};
  } else {
    return std::nullopt;
  }
  constexpr int PROVISIONING_OPERANDS = 3;
  QStringList rest;
  int operands = -1;  // counts once the provisioning switch is seen
  for (const QString& argument : arguments) {
    const QString normalised = argument.trimmed().toLower();
    if (own.contains(normalised)) {
      if (normalised == QLatin1String("--provision-assistant-model") && operands < 0) operands = 0;
      continue;
    }
    if (operands >= 0 && operands < PROVISIONING_OPERANDS) {
      ++operands;
      continue;
    }
    rest << argument;
  }
  return unknown_argument(rest);
}

int not_built(const char* what) {
  std::fprintf(stderr, "parlovance: %s is not built yet\n", what);
  return 1;
}

}  // namespace

void set_app_controller_factory(ApplicationControllerFactory factory) {
  std::lock_guard guard(factory_registry().lock);
  factory_registry().factory = std::move(factory);
}

namespace entry {

// The failure's type, message and, for our own errors, where it was thrown:
// the file relative to the source tree, which log redaction leaves alone.
QString traceback_text(const std::exception& e) {
  QString text = QString::fromStdString(error_class_name(e)) + ": " + QString::fromUtf8(e.what());
  if (const auto* own = dynamic_cast<const Error*>(&e))
    text += QStringLiteral("\n  at %1:%2 in %3")
                .arg(QString::fromStdString(desktop_observability::source_file_path(own->where().file_name())))
                .arg(own->where().line())
                .arg(QString::fromUtf8(own->where().function_name()));
  return text;
}

Modes process_modes() {
  mcp_server::install();
  Modes modes;
  modes.initialize_remote_diagnostics = [](bool record_failure) { return _initialize_remote_diagnostics(record_failure); };
  modes.run_cli = [](const QString& server, const QStringList& arguments) {
    cli::Io io;
    io.app_version = app_version::APP_VERSION();
    return cli::run_cli(server, arguments, io);
  };
  modes.run_mcp_server = [](const QString& server) {
    const auto server_mode = relay_access::mcp_server();
    return server_mode ? server_mode(server, app_version::APP_VERSION()) : not_built("the MCP server");
  };
  modes.run_sentry_self_test = [](const QStringList& arguments) {
    const auto result = startup_reporting::run_self_test(arguments);
    return result ? *result : not_built("the crash-reporting self-test");
  };
  modes.runtime_dependencies_smoke = [] { return _run_runtime_dependencies_smoke(); };
  modes.assistant_model_provisioning = [](const QStringList& arguments) {
    return _run_assistant_model_provisioning(arguments);
  };
  modes.history_playback_smoke = [] { return _run_history_playback_smoke(); };
  modes.application = [](const QStringList& arguments) { return run_application(arguments); };
  modes.refuse_argument = [](const QString& argument) { return cli::refuse_argument(argument); };
  return modes;
}

int dispatch(const QStringList& arguments, const Modes& modes) {
  // Self-tests run without crash reporting; the test is on the text as typed.
  const bool self_test = std::any_of(arguments.begin(), arguments.end(),
                                     [](const QString& a) { return a.startsWith(QLatin1String("--smoke-")); });
  QStringList command = without_leading_qt_options(arguments);
  // Asked after any switch, the help is what is wanted, not the switch.
  if (!command.isEmpty() && command.front().startsWith('-') && !CONSOLE_SWITCHES.contains(command.front()) &&
      (command.mid(1).contains(QStringLiteral("--help")) || command.mid(1).contains(QStringLiteral("-h"))))
    command = {QStringLiteral("--help")};
  const bool console =
      !command.isEmpty() && (!command.front().startsWith('-') || CONSOLE_SWITCHES.contains(command.front()));
  // Starting the application for an argument it does not take would only
  // hide the mistake: it is refused at once, as a console answer.
  bool mode_switch = false;
  for (const char* name : {"--mcp", "--smoke-desktop-sentry", "--smoke-runtime-dependencies",
                           "--provision-assistant-model", "--smoke-history-playback"})
    mode_switch = mode_switch || switch_present(arguments, QLatin1String(name));
  std::optional<QString> refused = console || mode_switch ? std::nullopt : unknown_argument(arguments);
  if (!console && !refused) refused = stray_mode_word(arguments);
  if (refused) return modes.refuse_argument(*refused);
  // A console command runs once per key event of a desktop binding: its
  // crash reporting that never started is no event of the application's.
  if (!self_test) modes.initialize_remote_diagnostics(!console);
  settle_instance_names();
  _set_windows_app_user_model_id();
  settle_i18n();

  if (console) return modes.run_cli(instance_server_path(), command);
  if (switch_present(arguments, "--mcp")) return modes.run_mcp_server(instance_server_path());
  if (switch_present(arguments, "--smoke-desktop-sentry")) {
    QStringList rest;
    for (const QString& argument : arguments)
      if (argument.trimmed().toLower() != QLatin1String("--smoke-desktop-sentry")) rest << argument;
    return modes.run_sentry_self_test(rest);
  }
  if (switch_present(arguments, "--smoke-runtime-dependencies")) return modes.runtime_dependencies_smoke();
  if (switch_present(arguments, "--provision-assistant-model")) return modes.assistant_model_provisioning(arguments);
  if (switch_present(arguments, "--smoke-history-playback")) return modes.history_playback_smoke();
  return modes.application(arguments);
}

std::unique_ptr<ApplicationController> _create_app_controller() {
  startup_reporting::start_ui_watchdog(15.0, "startup");
  std::unique_ptr<ApplicationController> controller;
  try {
    const auto factory = controller_factory();
    if (!factory) throw Error("app_controller_missing", "The application controller is not part of this build");
    controller = factory();
  } catch (...) {
    startup_reporting::stop_ui_watchdog();
    throw;
  }
  startup_reporting::stop_ui_watchdog();
  return controller;
}

int run_application(const QStringList& arguments) {
  _set_windows_app_user_model_id();
  startup_reporting::start_session();

  std::unique_ptr<ApplicationController> ctrl;
  // A claim the controller's bridge did not take over ends with this run.
  const auto unclaimed = qScopeGuard([] { _release_instance_name_claim(); });
  try {
    if (_shutdown_existing_instance_requested(arguments)) {
      startup_reporting::shutdown();
      return _request_existing_instance_shutdown();
    }
    if (!controller_factory()) {
      std::fprintf(stderr, "%s\n", NOT_BUILT_MESSAGE);
      return 2;
    }
    // A replacement starts only once the instance it replaces has gone, with
    // its names and its children.
    if (!_await_replaced_instance()) _boot_trace(QStringLiteral("main.replaced_instance_still_running"));
    // First, before the application object and the controller, which can
    // take seconds: a second start in that time must find this one.
    _claim_instance_name();
    _boot_trace(QStringLiteral("main.before_controller"));
    ctrl = _create_app_controller();
  } catch (const ProcessExitRequest& request) {
    return request.code;
  } catch (const std::exception& e) {
    _boot_trace(QStringLiteral("main.exception ") + QString::fromStdString(error_class_name(e)) + ": " +
                QString::fromUtf8(e.what()));
    // A new start must not find this failed one behind its dialog.
    _release_instance_name_claim();
    _report_startup_failure(e, traceback_text(e));
    startup_reporting::shutdown();
    return 1;
  }

  _boot_trace(QStringLiteral("main.before_exec"));
  QTimer diagnostics_timer(&ctrl->app());
  QObject::connect(&diagnostics_timer, &QTimer::timeout, [] { startup_reporting::ui_heartbeat(); });
  diagnostics_timer.start(1000);
  startup_reporting::start_ui_watchdog();
  // A display that goes away ends the run from inside the loop, as a quit
  // would end it after the loop.
  display_loss::set_ending([&ctrl, &diagnostics_timer] {
    _boot_trace(QStringLiteral("main.display_lost"));
    if (ctrl) ctrl->keep_recording_at_exit();
    diagnostics_timer.stop();
    startup_reporting::shutdown();
    close_controller(ctrl, [] {
      std::fflush(nullptr);
      ::_exit(display_loss::DISPLAY_LOST_EXIT_CODE);
    });
    _release_instance_name_claim();
  });
  int exit_code = 1;
  try {
    exit_code = ctrl->app().exec();
  } catch (...) {
    display_loss::set_ending({});
    diagnostics_timer.stop();
    startup_reporting::shutdown();
    throw;
  }
  display_loss::set_ending({});
  _boot_trace(QStringLiteral("main.after_exec exit_code=") + QString::number(exit_code));
  diagnostics_timer.stop();
  startup_reporting::shutdown();

  const bool relaunch = exit_code == 0 && ctrl->restart_requested();
  const QString relaunch_failed = relaunch ? ctrl->text(QStringLiteral("overlay_restart_failed")) : QString();
  close_controller(ctrl, [exit_code, relaunch] {
    if (relaunch) _start_replacement_process();
    std::fflush(nullptr);
    ::_exit(exit_code);
  });
  // The replacement comes once the names and the children are released.
  _release_instance_name_claim();
  if (relaunch && !_start_replacement_process()) {
    _show_windows_error_dialog(relaunch_failed);
    exit_code = 1;
  }
  // A thread left inside a foreign call may hold what the exit handlers of
  // its library need: everything of ours is closed, so the process ends here.
  if (const QStringList left = shutdown_deadline::threads_left(); !left.isEmpty()) {
    _boot_trace(QStringLiteral("main.exit_leaving_threads ") + left.join(QLatin1Char(',')));
    std::fflush(nullptr);
    ::_exit(exit_code);
  }
  return exit_code;
}

void set_shutdown_bound_for_testing(std::chrono::milliseconds bound) { shutdown_bound_override_ms = bound.count(); }

int main_entry(int argc, char** argv) {
  desktop_observability::install_trace_hooks();
  display_loss::install();
  // Qt's default GStreamer media back end crashes or reports no duration
  // here; the choice must be made before any application object exists.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  session_roads::choose_window_platform();
  try {
    app_version::settle();
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QFile::decodeName(argv[i]);
    return dispatch(arguments, process_modes());
  } catch (const ProcessExitRequest& request) {
    return request.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parlovance: %s: %s\n", error_class_name(e).c_str(), e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "parlovance: unexpected failure\n");
    return 1;
  }
}

}  // namespace entry
}  // namespace pv
