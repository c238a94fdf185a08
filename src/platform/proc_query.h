#pragma once
// Questions about other processes answered from /proc: whether a process
// runs, which image and command line it runs, which processes exist, which
// process owns a listening loopback socket, and a signal that reaches a
// process only while it still runs an expected image.
#include <sys/types.h>

#include <QString>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace pv::proc_query {

struct ProcessInfo {
  pid_t pid = 0;
  QString name;             // the image's file name ("comm" when the image is unreadable)
  QString executable_path;  // the image's path; empty when it cannot be read
  QString command_line;     // arguments joined by blanks, blank-holding ones quoted
  pid_t parent_pid = 0;        // 0 when unknown (a parent outside our view)
  std::optional<uid_t> uid;    // the real user; nullopt when unreadable
};

// True while pid names a process that has not ended (a zombie has ended).
// Only ESRCH means gone: a process we may not signal still exists. Other
// errors throw std::system_error.
bool process_exists(pid_t pid);

// The record of a running process; nullopt when it does not exist. Parts
// that cannot be read (another user's image) stay empty.
std::optional<ProcessInfo> read_process_info(pid_t pid);

// Every process identifier listed in /proc, in ascending order.
std::vector<pid_t> list_process_ids();

// The path of the image the process runs, without the " (deleted)" mark of
// a replaced file; empty when it cannot be read.
QString process_image(pid_t pid);

// Processor time the process has used so far, all its threads, user and
// system, in seconds; nullopt when it has gone or cannot be read.
std::optional<double> process_cpu_seconds(pid_t pid);

// The thread identifiers of a process; empty when it has gone.
std::vector<pid_t> process_threads(pid_t pid);

// Socket inodes of TCP sockets listening on port (IPv4 and IPv6), asked of
// the kernel by port so that the cost does not grow with the machine's other
// sockets; read from /proc/net/tcp{,6} when the kernel cannot be asked.
std::vector<unsigned long> listening_socket_inodes(int port);

// Socket inodes of TCP sockets (IPv4 and IPv6 tables) with that local port,
// and that remote port when one is given; listening sockets only, or any.
std::vector<unsigned long> tcp_socket_inodes(int local_port, std::optional<int> remote_port, bool listening_only);

// Process id used for a socket whose owner cannot be found (another user's
// process, or one that closed it meanwhile): never one of ours.
inline constexpr pid_t UNKNOWN_SOCKET_OWNER = -1;

// The processes holding those TCP sockets, found through /proc/<pid>/fd. An
// inode that no readable process holds adds UNKNOWN_SOCKET_OWNER, so a check
// that expects exactly one owner fails closed.
std::set<pid_t> tcp_socket_owner_pids(int local_port, std::optional<int> remote_port, bool listening_only);

// True when pid holds a socket listening on port: the listening socket of
// a loopback server belongs to that very process.
bool process_listens_on_port(pid_t pid, int port);

enum class PortListeners {
  not_listening,      // pid holds none of the port's listening sockets
  only_this_process,  // every socket listening on the port is one of pid's
  shared,             // pid listens, and so does a socket that is not pid's
};

// Who listens on port, told from that port's listening sockets and pid's own
// open files only: no other process is read, so the answer costs the same
// however many processes and sockets the machine has. A socket of another
// user, or one pid inherited to a child, counts as not pid's.
PortListeners port_listeners(pid_t pid, int port);

enum class SignalOutcome {
  sent,           // delivered to the process that runs the expected image
  gone,           // no such process (or it ended before the signal)
  image_changed,  // the identifier now belongs to another program: nothing sent
  failed,         // the signal could not be sent (error in the result)
};

struct SignalResult {
  SignalOutcome outcome = SignalOutcome::failed;
  std::error_code error;
};

// Sends sig to pid through a process file descriptor, so that a reused
// identifier is never signalled: when expected_image is not empty the image
// is read through /proc after the descriptor is open and must equal it
// (after both are made absolute and normalised).
SignalResult signal_process(pid_t pid, int sig, const QString& expected_image = {});

// Lexical absolute form used to compare image paths.
QString normalized_path(const QString& path);

}  // namespace pv::proc_query
