/*
 * Reads process and TCP socket facts from /proc, asks the kernel over netlink for listening
 * sockets, and sends signals through process descriptors. Small readers for files, links and stat
 * fields feed the public functions, which mostly report something unreadable as an empty or
 * nullopt result. Socket ownership is worked out in two steps: a port gives socket inodes, and
 * those are matched against the "socket:[N]" links of a process's open files. Nothing is kept
 * between calls, so each answer is a snapshot that can be outdated once returned.
 */
#include "platform/proc_query.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <set>

namespace pv::proc_query {
namespace {

constexpr const char* DELETED_MARK = " (deleted)";

QString proc_path(pid_t pid, const char* leaf) {
  return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(leaf));
}

// Nullopt means the file could not be opened; a file that opens but holds nothing gives an empty
// array.
std::optional<QByteArray> read_small_file(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

QString read_link(const QString& path) {
  const QByteArray encoded = QFile::encodeName(path);
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink(encoded.constData(), buffer.data(), buffer.size());
  // readlink cuts long targets without saying so. A completely filled buffer may be such a cut, so
  // it counts as unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  return QFile::decodeName(QByteArray(buffer.data(), static_cast<qsizetype>(n)));
}

// The fields of /proc/<pid>/stat after the command name: state, ppid, ...
std::optional<QList<QByteArray>> stat_fields(pid_t pid) {
  const auto data = read_small_file(proc_path(pid, "stat"));
  if (!data) return std::nullopt;
  // The name stands in parentheses and may itself hold blanks or ")". For "42 (a) b) S 1" the last
  // ")" leaves "S" and "1", while the first would shift every field.
  const qsizetype close = data->lastIndexOf(')');
  if (close < 0) return std::nullopt;
  return data->mid(close + 1).trimmed().split(' ');
}

bool is_zombie(pid_t pid) {
  const auto fields = stat_fields(pid);
  // An unreadable stat does not count as a zombie, so callers need their own check that the
  // process exists.
  if (!fields || fields->isEmpty()) return false;
  const QByteArray& state = fields->front();
  return state == "Z" || state == "X";
}

QString join_command_line(const QByteArray& raw) {
  // Arguments are separated by NUL and the last one is terminated too: "ls\0-l\0" splits into
  // three parts, and the empty tail is dropped.
  QList<QByteArray> parts = raw.split('\0');
  while (!parts.isEmpty() && parts.back().isEmpty()) parts.pop_back();
  QStringList args;
  for (const QByteArray& part : parts) {
    const QString arg = QString::fromUtf8(part);
    // An empty argument between others is shown as "" so that it stays visible. Quotes inside an
    // argument are not escaped.
    const bool quote = arg.isEmpty() || arg.contains(u' ') || arg.contains(u'\t');
    args << (quote ? u'"' + arg + u'"' : arg);
  }
  return args.join(u' ');
}

// The real user of the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> real_uid(pid_t pid) {
  const auto data = read_small_file(proc_path(pid, "status"));
  if (!data) return std::nullopt;
  for (const QByteArray& line : data->split('\n')) {
    if (!line.startsWith("Uid:")) continue;
    // The line lists the real, effective, saved and filesystem ids in that order; the first is the
    // one wanted.
    const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
    bool ok = false;
    const uint value = ids.isEmpty() ? 0 : ids.front().toUInt(&ok);
    if (ok) return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

long pidfd_open(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }

long pidfd_send_signal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

// A process descriptor becomes readable when its process ends. The zero timeout makes this a check
// that does not wait; a failing poll counts as not ended.
bool pidfd_exited(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Inodes of the sockets of one family listening on port, asked of the kernel
// by state and port: it walks only its table of listening sockets, so the
// machine's other connections cost nothing. Nullopt when the kernel does not
// answer (no sock_diag).
std::optional<std::vector<unsigned long>> diag_listening_inodes(int family, int port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // Closes the socket on every return below.
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closer{fd};
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // A bit mask of states, not a state number: TCP_LISTEN is 10, so this is 0x400.
  request.body.idiag_states = 1U << TCP_LISTEN;
  request.body.id.idiag_sport = htons(static_cast<uint16_t>(port));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return std::nullopt;
  std::vector<unsigned long> inodes;
  // Aligned because the received bytes are read in place as nlmsghdr records.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    // Inodes gathered so far are dropped, because a partial list would look complete to the
    // caller.
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      // The dump may span several datagrams; only this record shows that the list is complete.
      if (message->nlmsg_type == NLMSG_DONE) return inodes;
      if (message->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // Checked here as well: an older kernel may ignore the port asked for.
      if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port) continue;
      if (socket->idiag_inode != 0) inodes.push_back(socket->idiag_inode);
    }
  }
}

// The socket inodes among pid's open files (its fd links "socket:[N]").
std::set<unsigned long> process_socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  const QString fd_dir = proc_path(pid, "fd");
  // QDir counts links to sockets as system entries; without QDir::System they would not be listed.
  // A directory we may not read gives an empty set.
  for (const QString& entry : QDir(fd_dir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
    const QString target = read_link(fd_dir + u'/' + entry);
    if (!target.startsWith(QLatin1String("socket:["))) continue;
    bool ok = false;
    // Drops the 8 characters of "socket:[" and the final "]": "socket:[12345]" has 14 characters,
    // so 14 - 9 = 5 digits are taken.
    const unsigned long inode = target.mid(8, target.size() - 9).toULong(&ok);
    if (ok) inodes.insert(inode);
  }
  return inodes;
}

}  // namespace

// Works on the text only, without resolving symbolic links: "/usr/bin/../lib/x" becomes
// "/usr/lib/x". A blank path stays empty instead of turning into the current directory.
QString normalized_path(const QString& path) {
  const QString trimmed = path.trimmed();
  if (trimmed.isEmpty()) return {};
  return QDir::cleanPath(QDir::current().absoluteFilePath(trimmed));
}

bool process_exists(pid_t pid) {
  // kill() gives zero and negative numbers a meaning of their own, as process groups or all
  // processes, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks existence and permission.
  if (::kill(pid, 0) != 0) {
    const int err = errno;
    if (err == ESRCH) return false;
    if (err != EPERM) throw std::system_error(err, std::generic_category(), "kill(0)");
  }
  return !is_zombie(pid);
}

QString process_image(pid_t pid) {
  QString image = read_link(proc_path(pid, "exe"));
  if (image.endsWith(QLatin1String(DELETED_MARK))) image.chop(static_cast<int>(qstrlen(DELETED_MARK)));
  return image;
}

std::optional<ProcessInfo> read_process_info(pid_t pid) {
  if (!process_exists(pid)) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.executable_path = process_image(pid);
  if (!info.executable_path.isEmpty()) {
    // Preferred over comm, which the kernel cuts to 15 characters.
    info.name = QFileInfo(info.executable_path).fileName();
  } else if (const auto comm = read_small_file(proc_path(pid, "comm"))) {
    info.name = QString::fromUtf8(comm->trimmed());
  }
  if (const auto raw = read_small_file(proc_path(pid, "cmdline"))) info.command_line = join_command_line(*raw);
  // Index 1 after the name is the parent. Text that is not a number leaves 0, the same as unknown.
  if (const auto fields = stat_fields(pid); fields && fields->size() > 1) info.parent_pid = fields->at(1).toInt();
  info.uid = real_uid(pid);
  return info;
}

std::optional<double> process_cpu_seconds(pid_t pid) {
  // After the name: state is field 3, utime 14, stime 15.
  constexpr int UTIME = 14 - 3;
  // Indexes count from the state field as 0, which puts utime at 11 and stime at 12; at least 13
  // fields are therefore needed.
  constexpr int STIME = 15 - 3;
  if (pid <= 0) return std::nullopt;
  const auto fields = stat_fields(pid);
  if (!fields || fields->size() <= STIME) return std::nullopt;
  bool user_ok = false;
  bool system_ok = false;
  const qulonglong user = fields->at(UTIME).toULongLong(&user_ok);
  const qulonglong system = fields->at(STIME).toULongLong(&system_ok);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!user_ok || !system_ok || ticks <= 0) return std::nullopt;
  // Both counts are in clock ticks: 250 user and 50 system ticks at 100 per second give 3.0.
  return static_cast<double>(user + system) / static_cast<double>(ticks);
}

std::vector<pid_t> list_process_ids() {
  std::vector<pid_t> pids;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    // Entries such as "self" or "net" are not numbers and drop out here.
    const int pid = entry.toInt(&ok);
    if (ok && pid > 0) pids.push_back(pid);
  }
  // The directory listing is ordered by name, which puts "10" before "9".
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Thread ids come in name order, not sorted by number as list_process_ids() does.
std::vector<pid_t> process_threads(pid_t pid) {
  std::vector<pid_t> tids;
  for (const QString& entry : QDir(proc_path(pid, "task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const int tid = entry.toInt(&ok);
    if (ok && tid > 0) tids.push_back(tid);
  }
  return tids;
}

std::vector<unsigned long> tcp_socket_inodes(int local_port, std::optional<int> remote_port, bool listening_only) {
  // The table writes states in hex; this is TCP_LISTEN, 10.
  constexpr const char* LISTEN_STATE = "0A";
  auto port_of = [](const QByteArray& address, bool& ok) {
    // Only the part after the last colon is the port, in hex: "0100007F:1F90" gives 0x1F90, which
    // is 8080.
    return address.mid(address.lastIndexOf(':') + 1).toInt(&ok, 16);
  };
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto data = read_small_file(QString::fromLatin1(table));
    // One table may be missing, for example tcp6 without IPv6; the other still counts.
    if (!data) continue;
    const QList<QByteArray> lines = data->split('\n');
    // Starts at 1 to skip the heading line.
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QList<QByteArray> cols = lines[i].simplified().split(' ');
      if (cols.size() < 10) continue;
      if (listening_only && cols[3] != LISTEN_STATE) continue;
      bool ok = false;
      // port_of sets ok while the left side is evaluated, so ok has to be tested after the
      // comparison.
      if (port_of(cols[1], ok) != local_port || !ok) continue;
      if (remote_port && (port_of(cols[2], ok) != *remote_port || !ok)) continue;
      const unsigned long inode = cols[9].toULong(&ok);
      // Inode 0 marks a socket no longer tied to an open file, such as one in TIME_WAIT, so no
      // owner could be found for it.
      if (ok && inode != 0) inodes.push_back(inode);
    }
  }
  return inodes;
}

std::vector<unsigned long> listening_socket_inodes(int port) {
  if (port <= 0) return {};
  auto v4 = diag_listening_inodes(AF_INET, port);
  // Both families must answer. If either fails, the tables are read for both, so one family is
  // never silently left out.
  auto v6 = v4 ? diag_listening_inodes(AF_INET6, port) : std::nullopt;
  if (!v4 || !v6) return tcp_socket_inodes(port, std::nullopt, true);
  v4->insert(v4->end(), v6->begin(), v6->end());
  return std::move(*v4);
}

// Reads the open files of every listed process, so its cost grows with the machine, unlike
// port_listeners(). Several processes sharing one socket are all returned.
std::set<pid_t> tcp_socket_owner_pids(int local_port, std::optional<int> remote_port, bool listening_only) {
  std::set<QString> wanted;
  for (unsigned long inode : tcp_socket_inodes(local_port, remote_port, listening_only))
    wanted.insert(QStringLiteral("socket:[%1]").arg(inode));
  std::set<pid_t> owners;
  if (wanted.empty()) return owners;
  std::set<QString> found;
  for (pid_t pid : list_process_ids()) {
    const QString fd_dir = proc_path(pid, "fd");
    for (const QString& entry : QDir(fd_dir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
      const QString target = read_link(fd_dir + u'/' + entry);
      if (!wanted.count(target)) continue;
      owners.insert(pid);
      found.insert(target);
    }
  }
  // Compares distinct sockets, not owners: with two wanted and one found, the unknown owner joins
  // the known ones.
  if (found.size() != wanted.size()) owners.insert(UNKNOWN_SOCKET_OWNER);
  return owners;
}

PortListeners port_listeners(pid_t pid, int port) {
  if (pid <= 0 || port <= 0) return PortListeners::not_listening;
  const std::vector<unsigned long> inodes = listening_socket_inodes(port);
  if (inodes.empty()) return PortListeners::not_listening;
  const std::set<unsigned long> own = process_socket_inodes(pid);
  // If the port has two listening sockets and pid holds one, held is 1 of 2 and the answer is
  // shared; 2 of 2 gives only_this_process.
  const auto held = std::count_if(inodes.begin(), inodes.end(), [&](unsigned long inode) { return own.count(inode); });
  if (held == 0) return PortListeners::not_listening;
  return held == static_cast<std::ptrdiff_t>(inodes.size()) ? PortListeners::only_this_process
                                                              : PortListeners::shared;
}

bool process_listens_on_port(pid_t pid, int port) { return port_listeners(pid, port) != PortListeners::not_listening; }

// The order matters: open the descriptor, check that the process still runs, compare the image,
// then send. An image that cannot be read compares as empty, so with an expected image given
// nothing is sent and the outcome is image_changed.
SignalResult signal_process(pid_t pid, int sig, const QString& expected_image) {
  if (pid <= 0) return {SignalOutcome::gone, {}};
  const long fd = pidfd_open(pid);
  if (fd < 0) {
    // Any other error, including a kernel without pidfd_open, is reported as failed. There is no
    // fallback to plain kill(), which could hit a reused identifier.
    const int err = errno;
    if (err == ESRCH) return {SignalOutcome::gone, {}};
    return {SignalOutcome::failed, std::error_code(err, std::generic_category())};
  }
  const int pidfd = static_cast<int>(fd);
  SignalResult result;
  // A zombie still has its identifier but has already ended, so it is reported as gone.
  if (pidfd_exited(pidfd) || is_zombie(pid)) {
    result = {SignalOutcome::gone, {}};
  } else if (!expected_image.isEmpty() && normalized_path(process_image(pid)) != normalized_path(expected_image)) {
    // Read after the descriptor was opened: when the process ended meanwhile
    // the descriptor says so and nothing is sent.
    result =
        pidfd_exited(pidfd) ? SignalResult{SignalOutcome::gone, {}} : SignalResult{SignalOutcome::image_changed, {}};
  } else if (pidfd_send_signal(pidfd, sig) == 0) {
    result = {SignalOutcome::sent, {}};
  } else {
    // errno is saved before anything else can overwrite it. ESRCH here means the process ended
    // after the checks above.
    const int err = errno;
    result = err == ESRCH ? SignalResult{SignalOutcome::gone, {}}
                          : SignalResult{SignalOutcome::failed, std::error_code(err, std::generic_category())};
  }
  ::close(pidfd);
  return result;
}

}  // namespace pv::proc_query
