/*
 * Reads, creates and checks files through plain POSIX calls, and moves aside entries that are no
 * regular file. read_own is the centre: read_bounded opens and judges the file, and a NOT_OURS
 * answer leads to a refusal or to set_aside_planted. Moves that succeed go into one list behind
 * set_aside_lock, which take_set_aside empties. own_link_target decides whether a link may be
 * followed, by checking the folders and links on the way. Depending on the call, a failure comes
 * back as an empty optional, an error number, false or a thrown std::system_error.
 */
#include "core/common/posix_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/common/failure_report.h"
#include "platform/file_system.h"

namespace pv::posix_file {

std::system_error os_error(int err, const QString& path) {
  return std::system_error(err, std::generic_category(), QFile::encodeName(path).toStdString());
}

void write_all(int fd, const char* data, std::size_t size, const QString& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, path);
    }
    // write may take part of the data: if 4 of 10 bytes went, the next round starts at byte 4 with
    // 6 left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool Status::regular() const { return S_ISREG(mode); }
bool Status::directory() const { return S_ISDIR(mode); }

std::optional<Status> stat(const QString& path, std::error_code& error, bool follow_links) {
  struct stat st {};
  const QByteArray native = QFile::encodeName(path);
  const int rc = follow_links ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st);
  if (rc != 0) {
    error = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  error.clear();
  // The modification time becomes one count of nanoseconds: 12 s and 345 ns give 12000000345.
  return Status{static_cast<std::int64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_mode,
                static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool lexists(const QString& path) {
  std::error_code error;
  return stat(path, error, false).has_value();
}

bool is_regular_file(const QString& path) {
  std::error_code error;
  const std::optional<Status> status = stat(path, error);
  return status && status->regular();
}

bool same_file(const QString& a, const QString& b) {
  std::error_code error;
  const std::optional<Status> first = stat(a, error);
  if (!first) return false;
  const std::optional<Status> second = stat(b, error);
  // Inode numbers repeat between file systems, so the device must match too; two hard links to one
  // file count as the same.
  return second && first->device == second->device && first->inode == second->inode;
}

namespace {

std::mutex set_aside_lock;  // guards set_aside_moves and set_aside_listener
std::vector<SetAside> set_aside_moves;
std::function<void()> set_aside_listener;

}  // namespace

QString set_aside_planted(const QString& path) {
  const QString to = file_system::set_aside(path, QStringLiteral("planted"));
  std::lock_guard guard(set_aside_lock);
  set_aside_moves.push_back({path, to});
  // Runs with set_aside_lock held, so the listener must not call take_set_aside, set_aside_planted
  // or set_set_aside_listener: the mutex is not recursive.
  if (set_aside_listener) set_aside_listener();
  return to;
}

std::vector<SetAside> take_set_aside() {
  std::lock_guard guard(set_aside_lock);
  return std::exchange(set_aside_moves, {});
}

void set_set_aside_listener(std::function<void()> listener) {
  std::lock_guard guard(set_aside_lock);
  set_aside_listener = std::move(listener);
}

// Looks at the kind alone: a regular file stays and gives true whoever owns it and whatever its
// mode.
bool clear_planted(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return true;
  try {
    const QString to = set_aside_planted(path);
    failure_report::report("own_file", "own_file.set_aside", "OWN_FILE_PLANTED", nullptr,
                           Json{{"path", path.toStdString()}, {"set_aside_to", to.toStdString()}});
    return true;
  } catch (const std::system_error& e) {
    failure_report::report("own_file", "own_file.set_aside_failed", "OWN_FILE_PLANTED", &e,
                           Json{{"path", path.toStdString()}, {"errno", e.code().value()}});
    return !lexists(path);
  }
}

namespace {

// NOT_OURS covers an entry of the wrong kind and a regular file over the size bound.
enum class Found { FILE, MISSING, NOT_OURS, FAILED };

// One read of path into data; error holds errno when FAILED.
Found read_bounded(const QString& path, std::int64_t max_bytes, bool follow_links, QByteArray& data, int& error) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(QFile::encodeName(path).constData(), flags);
  if (fd < 0) {
    error = errno;
    if (error == ENOENT) return Found::MISSING;
    // A link at a name that must not be one; a socket cannot be opened.
    if (error == ELOOP || error == ENXIO) return Found::NOT_OURS;
    return Found::FAILED;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked of the open descriptor, so the entry checked is the one read, whatever happens to the
  // name.
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return Found::FAILED;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > max_bytes) return Found::NOT_OURS;
  // The size may change while reading: one byte past the bound tells.
  data = QByteArray(static_cast<qsizetype>(st.st_size) + 1, Qt::Uninitialized);
  qsizetype used = 0;
  while (used < data.size()) {
    const ssize_t n = ::read(fd, data.data() + used, static_cast<size_t>(data.size() - used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return Found::FAILED;
    }
    if (n == 0) break;
    used += n;
    // A full buffer means the file grew. With a bound of 1000 and 100 bytes at first, the buffer
    // goes from 101 to 202 and so on up to 1001; a filled 1001 ends the loop and is refused below.
    // An unchanged file reaches n == 0 with a byte to spare.
    if (used == data.size() && used <= max_bytes) data.resize(std::min<std::int64_t>(max_bytes + 1, used * 2));
  }
  if (used > max_bytes) return Found::NOT_OURS;
  data.truncate(used);
  return Found::FILE;
}

constexpr int MAX_LINK_STEPS = 16;

bool system_or_user(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// The user's own group, when no one else is listed in it (a user private
// group, whose folders are commonly group-writable).
bool private_group(gid_t group) {
  if (group != ::getegid()) return false;
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  struct passwd user {};
  struct passwd* me = nullptr;
  std::vector<char> user_buffer(16384);
  if (::getpwuid_r(::geteuid(), &user, user_buffer.data(), user_buffer.size(), &me) != 0 || me == nullptr) return false;
  for (char** member = found->gr_mem; *member != nullptr; ++member)
    if (std::strcmp(*member, me->pw_name) != 0) return false;
  return true;
}

// Whether no one but the user and the system can replace an entry of
// entry_owner's in folder.
bool entry_is_safe(const struct stat& folder, uid_t entry_owner) {
  // A folder's owner can replace entries in it whatever the mode says.
  if (!system_or_user(folder.st_uid)) return false;
  if ((folder.st_mode & S_IWOTH) == 0 && ((folder.st_mode & S_IWGRP) == 0 || private_group(folder.st_gid))) return true;
  // Others may write in a sticky folder, but not replace what is not theirs.
  return (folder.st_mode & S_ISVTX) != 0 && system_or_user(entry_owner);
}

// Empty parts vanish, "." and ".." stay: "/a//b/" gives "a" and "b".
std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

const char* kind_of(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return "gone";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "device";
  // A regular file gets this far: read_bounded refuses one for its size alone.
  return "oversized";
}

}  // namespace

// Follows the link at path to a regular file of the user's and returns that file's link-free path,
// or nothing as soon as one step fails. With /home/u/a a link to ../v/b, the walk reaches at =
// "/home/u", finds the link, queues "..", "v" and "b", steps back to "/home" and ends with
// "/home/v/b".
std::optional<QString> own_link_target(const QString& path) {
  const std::string start = QFile::encodeName(QFileInfo(path).absoluteFilePath()).toStdString();
  struct stat st {};
  if (::lstat(start.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  // Walked by hand, one name at a time, so that every folder and link on
  // the way is looked at, not only where they end.
  std::vector<std::string> pending = components_of(start);
  std::reverse(pending.begin(), pending.end());
  std::string at;  // the folder reached, "" for the root; never holds a link
  int steps = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Cutting the text is enough because at holds no link; at the root ".." stays there.
      if (!at.empty()) at.erase(at.rfind('/'));
      continue;
    }
    struct stat folder {};
    if (::stat(at.empty() ? "/" : at.c_str(), &folder) != 0) return std::nullopt;
    const std::string next = at + '/' + name;
    if (::lstat(next.c_str(), &st) != 0 || !entry_is_safe(folder, st.st_uid)) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (++steps > MAX_LINK_STEPS || !system_or_user(st.st_uid)) return std::nullopt;
      std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      // readlink cuts a long target without a sign, so a filled buffer is refused.
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
      target.resize(static_cast<std::size_t>(n));
      // An absolute target starts again from the root; a relative one goes on from the folder that
      // holds the link.
      if (target.front() == '/') at.clear();
      std::vector<std::string> parts = components_of(target);
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
    } else if (S_ISDIR(st.st_mode)) {
      at = next;
    } else if (S_ISREG(st.st_mode) && pending.empty() && st.st_uid == ::geteuid()) {
      // Root may own links on the way, but the file at the end must be the user's.
      return QFile::decodeName(QByteArray::fromStdString(next));
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<QByteArray> read_regular(const QString& path, std::int64_t max_bytes) {
  QByteArray data;
  int error = 0;
  if (read_bounded(path, max_bytes, /*follow_links=*/true, data, error) != Found::FILE) return std::nullopt;
  return data;
}

OwnRead read_own(const QString& path, std::int64_t max_bytes, bool set_aside, bool through_own_link) {
  OwnRead result;
  QByteArray data;
  // Without an approved target the path itself is read, and since links are not followed there, a
  // link then comes back NOT_OURS.
  const QString through = through_own_link ? own_link_target(path).value_or(path) : path;
  switch (read_bounded(through, max_bytes, /*follow_links=*/false, data, result.error)) {
    case Found::FILE:
      result.error = 0;
      result.data = std::move(data);
      return result;
    case Found::MISSING:
      if (through != path) break;  // the link's file went in between
      // read_bounded left ENOENT here; a missing file is no error to the caller.
      result.error = 0;
      result.missing = true;
      return result;
    case Found::FAILED:
      failure_report::report("own_file", "own_file.read_failed", "OWN_FILE_UNREADABLE", nullptr,
                             Json{{"path", path.toStdString()}, {"errno", result.error}});
      return result;
    case Found::NOT_OURS:
      break;
  }
  // Taken before the move, after which the name is empty.
  const char* kind = kind_of(path);
  Json payload{{"path", path.toStdString()}, {"kind", kind}};
  if (!set_aside) {
    // The entry stays in place. EINVAL stands for the refusal, as a wrong kind or size sets no
    // errno.
    result.error = EINVAL;
    failure_report::report("own_file", "own_file.refused", "OWN_FILE_PLANTED", nullptr, payload);
    return result;
  }
  try {
    // Moves path, so with through_own_link the link goes and the file it led to stays.
    result.set_aside_to = set_aside_planted(path);
    result.error = 0;
    payload["set_aside_to"] = result.set_aside_to.toStdString();
    failure_report::report("own_file", "own_file.set_aside", "OWN_FILE_PLANTED", nullptr, payload);
  } catch (const std::system_error& e) {
    result.error = e.code().value();
    payload["errno"] = result.error;
    failure_report::report("own_file", "own_file.set_aside_failed", "OWN_FILE_PLANTED", &e, payload);
  }
  return result;
}

int create_fresh(const QString& path, mode_t mode) {
  const QByteArray native = QFile::encodeName(path);
  if (::unlink(native.constData()) != 0 && errno != ENOENT) throw os_error(errno, path);
  // O_EXCL makes the open fail if something takes the name after the unlink. The mode is narrowed
  // by the umask, and the caller must close the descriptor.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw os_error(errno, path);
  return fd;
}

}  // namespace pv::posix_file
