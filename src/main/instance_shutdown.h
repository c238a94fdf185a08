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

}  // namespace pv::entry
