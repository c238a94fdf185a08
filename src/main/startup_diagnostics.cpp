/*
 * Settles the process's instance names once, derives the socket path, lock path and desktop file
 * id from them, and passes start-up milestones to crash reporting and an optional trace file. The
 * names are computed on first use and then kept, so later callers see one identity for the whole
 * run. Exceptions from starting the reporting or writing the trace file are swallowed, so neither
 * stops the start.
 */
#include "main/startup_diagnostics.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <algorithm>
#include <optional>

#include "core/config/runtime_settings.h"
#include "core/crash/startup_reporting.h"
#include "core/diagnostics/diag_files.h"
#include "core/diagnostics/diag_trace.h"
#include "core/net/child_http.h"
#include "core/shell/host_app.h"
#include "main/app_version.h"
#include "platform/user_runtime_dir.h"

namespace pv::entry {
namespace {

// Empty until the names are settled. No lock guards the filling, so settle them before other
// threads ask.
std::optional<InstanceNames>& settled_names() {
  static std::optional<InstanceNames> names;
  return names;
}

bool is_main_stage(const QString& message) {
  return std::any_of(MAIN_STARTUP_STAGES.begin(), MAIN_STARTUP_STAGES.end(),
                     [&](const char* stage) { return message == QLatin1String(stage); });
}

}  // namespace

InstanceNames instance_names_for(bool development) {
  InstanceNames names;
  names.suffix = development ? QStringLiteral("_Dev") : QString();
  // The windows, the portals and the desktop know the program by its
  // desktop file's id; a development instance has no other file.
  names.app_id = QString::fromLatin1(host_app::APP_ID);
  // A development instance gets "Parlovance_Unique_Instance_Server_Dev" and a lock name with the
  // same ending, so it can run beside a normal instance.
  names.server = QStringLiteral("Parlovance_Unique_Instance_Server") + names.suffix;
  names.mutex = QStringLiteral("Local\\Parlovance_Unique_Instance_Mutex") + names.suffix;
  return names;
}

void settle_instance_names() {
  if (!settled_names()) settled_names() = instance_names_for(_dev_instance_requested());
}

const InstanceNames& instance_names() {
  settle_instance_names();
  return *settled_names();
}

QString instance_server_path() { return QDir(user_runtime_dir::path()).filePath(instance_names().server); }

QString instance_lock_path() { return user_runtime_dir::lock_file_path(instance_names().mutex); }

bool _dev_instance_requested() { return runtime_settings::is_development_instance(); }

// Before the application object: Qt 6.10 and later register this id with
// the portal's host registry as the application starts.
void _set_windows_app_user_model_id() { QGuiApplication::setDesktopFileName(instance_names().app_id); }

bool _initialize_remote_diagnostics(bool record_failure) {
  try {
    const auto settings = runtime_settings::get_desktop_observability_settings();
    const QString environment = settings.environment.isEmpty() ? QStringLiteral("prod") : settings.environment;
    // Reports go out from a child: TLS loaded for one would stay for the run.
    const bool started = startup_reporting::initialize(
        settings.dsn.toStdString(), app_version::APP_VERSION().toStdString(), environment.toStdString(),
        settings.git_commit.toStdString(), child_http::requests_provider());
    // Records only whether a DSN was set, not the DSN itself.
    if (!started && record_failure)
      diag_trace::trace_event("observability", "initialization_failed", {{"configured", !settings.dsn.isEmpty()}});
    return started;
  } catch (...) {
    return false;
  }
}

bool _boot_trace_enabled() {
  const QString value = qEnvironmentVariable(BOOT_TRACE_ENV).trimmed().toLower();
  // Any other value, "0" included, does not switch tracing off: the entry name below still
  // decides.
  if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
  const QString entry = runtime_settings::process_entry_path();
  // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name; "/opt/x/App-DEV" becomes
  // "app-dev" and matches.
  return entry.mid(entry.lastIndexOf('/') + 1).toLower().endsWith(QLatin1String("-dev"));
}

QString _sanitize_diagnostic_text(const QString& message) {
  return diag_trace::sanitize_log_text_or_placeholder(message);
}

void _boot_trace(const QString& message) {
  // Only an exact stage name counts. This comes before the tracing check, so the heartbeat and
  // breadcrumb happen with tracing off too.
  if (is_main_stage(message)) {
    startup_reporting::ui_heartbeat();
    startup_reporting::add_breadcrumb("startup", "phase", {{"stage", message.toStdString()}});
  }
  if (!_boot_trace_enabled()) return;
  try {
    // The folder look-up is inside the try as well: if it throws, only this trace line is lost.
    diag_files::append_in_folder(runtime_settings::get_user_data_dir(true), QLatin1String(BOOT_TRACE_FILENAME),
                                 diag_files::local_stamp() + ' ' + _sanitize_diagnostic_text(message).toUtf8() +
                                     "\r\n");
  } catch (...) {
  }
}

}  // namespace pv::entry
