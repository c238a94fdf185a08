#pragma once
// The earliest diagnostics of the process and its identity: crash-reporting
// start, the boot trace, the development-instance names and the application
// id. Everything here is settled at process start, before dispatch.
#include <QString>
#include <array>

namespace pv::entry {

inline constexpr const char* BOOT_TRACE_FILENAME = "boot-trace.log";
inline constexpr const char* BOOT_TRACE_ENV = "PARLOVANCE_BOOT_TRACE";
inline constexpr std::array<const char*, 9> MAIN_STARTUP_STAGES = {
    "app.init.begin",    "app.qt.ready",           "app.auth.ready",           "app.input.ready", "app.overlay.ready",
    "app.runtime.ready", "app.setup_window.ready", "app.audio_engine.started", "app.init.done"};

// The single-instance names and application id of one build identity.
struct InstanceNames {
  QString suffix;  // "_Dev" for a development instance, else ""
  QString app_id;  // the desktop file's id, also of a development instance
  QString server;  // the local channel's name
  QString mutex;   // the instance lock's name
};
InstanceNames instance_names_for(bool development);

// Computes the process's names (once, at process start) from the
// development-instance rule of the data folder.
void settle_instance_names();
const InstanceNames& instance_names();
// The full path of the local channel's socket: the name in this user's
// runtime folder. Throws std::system_error when no private folder exists.
QString instance_server_path();
// The instance lock file of this build identity.
QString instance_lock_path();

// Whether this run is a development instance.
bool _dev_instance_requested();
// Gives the process its application id (the desktop file name).
void _set_windows_app_user_model_id();

// Starts crash reporting with the observability settings; true when it runs.
// A false result is traced when record_failure is set. Never throws.
bool _initialize_remote_diagnostics(bool record_failure = true);

// Marks a start-up milestone: the nine main stages beat the watchdog and
// leave a breadcrumb; with boot tracing on, every message gets a line in
// boot-trace.log. Never fails on account of the file.
void _boot_trace(const QString& message);
bool _boot_trace_enabled();
// The message after redaction, or a fixed placeholder when redaction fails.
QString _sanitize_diagnostic_text(const QString& message);

}  // namespace pv::entry
