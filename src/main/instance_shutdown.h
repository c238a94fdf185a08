#pragma once
// Acting on a running instance from outside: asking it to quit, and starting
// a replacement of this process after a requested restart.
#include <QString>
#include <QStringList>

namespace pv {
class SingleInstanceBridge;
}

namespace pv::entry {

inline const QStringList APP_SHUTDOWN_EXISTING_ARGS = {"--quit-existing", "--shutdown-existing"};

// Whether some argument (after the program), trimmed and lower-cased, is a
// quit switch.
bool _shutdown_existing_instance_requested(const QStringList& arguments);
// Sends "quit" until no instance accepts a connection: 0 once none does,
// 1 when one still does at the deadline. server_path "" is this process's.
int _request_existing_instance_shutdown(int total_timeout_ms = 10000, const QString& server_path = {});
// Releases the instance names and starts this program again, detached, with
// the same arguments; true when it started.
bool _launch_replacement_instance(SingleInstanceBridge& instance_bridge);
// Starts the replacement alone (the names are released already). It is told
// this process's id and waits for its end before it claims the names.
bool _start_replacement_process();

// Names the process a replacement waits for.
inline constexpr const char* REPLACES_PID_ENV = "PARLOVANCE_REPLACES_PID";
// How long a replacement waits for the instance it replaces to end.
inline constexpr int REPLACED_INSTANCE_WAIT_MS = 15000;
// In a replacement: waits until the instance it replaces has ended (at most
// timeout_ms), so that it never runs beside it; at once otherwise. True when
// nothing is left to wait for.
bool _await_replaced_instance(int timeout_ms = REPLACED_INSTANCE_WAIT_MS);

}  // namespace pv::entry
