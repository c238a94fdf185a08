#pragma once
// The crash-reporting self-test ("--smoke-desktop-sentry"): send one
// synthetic failure through the configured crash service, or verify the
// whole reporting road against a loopback receiver with child processes
// that crash and recover.
#include <QString>
#include <QStringList>

#include "core/common/error.h"
#include "core/common/json.h"
#include "core/crash/crash_client.h"

namespace pv {
PV_DECLARE_ERROR(DesktopSentrySmokeError);
}

namespace pv::smoke_desktop_sentry {

inline constexpr const char* SELECTOR = "--smoke-desktop-sentry";
inline constexpr const char* GUARD_ENV = "PARLOVANCE_SMOKE_NATIVE_CRASH";

// True when a trimmed, lower-cased argument selects this command.
bool selects(const QString& argument);
// The process entry's hand-over: runs main with the arguments (the selector
// already left out) and turns an escaping error into exit status 1 with its
// report on standard error.
int run_command(const QStringList& arguments);

// The command: 0 on success, 2 on a command-line error; other failures
// throw (DesktopSentrySmokeError for those it detects itself). Never
// returns in the native-crash probe mode.
int main(const QStringList& argv);

// The send mode: one synthetic failure, then the report.
Json run_smoke(const std::string& dsn, const std::string& git_commit, const std::string& environment = "development");
// Runs the production initialiser with delivery turned to the loopback
// receiver on port; returns the options the client got.
crash::ClientOptions _initialize_loopback_receiver(int port);
// The local verification; writes "events.json" and the report beside it.
Json verify_local(const QString& report_path);

}  // namespace pv::smoke_desktop_sentry
