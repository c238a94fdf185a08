#pragma once
// Small POSIX file helpers whose failures are std::system_error carrying the
// OS error number, so callers can tell file-system errors from others.
#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

namespace pv::posix_file {

// The error for errno value err on path.
std::system_error os_error(int err, const QString& path);

// Writes every byte, retrying short writes and EINTR.
void write_all(int fd, const char* data, std::size_t size, const QString& path);
inline void write_all(int fd, const QByteArray& data, const QString& path) {
  write_all(fd, data.constData(), static_cast<std::size_t>(data.size()), path);
}

struct Status {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // nanoseconds since the epoch
  mode_t mode = 0;
  std::uint64_t device = 0;  // identity of the file: device and inode
  std::uint64_t inode = 0;

  bool regular() const;
  bool directory() const;
};

// stat() (or lstat() when follow_links is false); nullopt with error set on
// failure.
std::optional<Status> stat(const QString& path, std::error_code& error, bool follow_links = true);
// Anything at path, a dangling link included.
bool lexists(const QString& path);
// A regular file at path, links followed; false when nothing can be read there.
bool is_regular_file(const QString& path);
// Both paths lead to one file (the same device and inode, links followed);
// false when either cannot be read.
bool same_file(const QString& a, const QString& b);

// Frees a name of ours for a regular file: a folder, FIFO, socket, device or
// link planted at path is moved aside as "<path>.planted" (never followed,
// never deleted: a folder may hold what the user stored); a regular file
// stays. True when path now holds nothing or a regular file.
bool clear_planted(const QString& path);

// Moves what was planted at path aside as "<path>.planted" (or
// "<path>.planted-<n>"), a link moved and never followed, and keeps the move
// for the user's notice. Returns the new path; std::system_error on failure.
QString set_aside_planted(const QString& path);

// A name of ours where something else was found, and where it now lies.
struct SetAside {
  QString path;
  QString set_aside_to;
};
// The moves set_aside_planted made since the last call, oldest first.
std::vector<SetAside> take_set_aside();
// Called after each move, on the thread that made it, with the list's lock
// held: it should only post a message. Empty to stop; one listener at a time.
void set_set_aside_listener(std::function<void()> listener);

// The whole content of a regular file of at most max_bytes (a link to one
// counts); nullopt for anything else: a device, a FIFO (never waited on), a
// folder, a larger file, a read error.
std::optional<QByteArray> read_regular(const QString& path, std::int64_t max_bytes);

// The file a link at path leads to when the user keeps the file elsewhere
// on purpose (a dotfile manager's link): a link, or a chain of links, to a
// regular file of the user's, every step of the way in folders that only the
// user or the system can change (or the user's own entry of a sticky shared
// folder). nullopt for anything else, path not being a link included.
std::optional<QString> own_link_target(const QString& path);

// What read_own found at one of the program's own file names.
struct OwnRead {
  std::optional<QByteArray> data;  // the content of a regular file within the bound
  bool missing = false;            // nothing was there
  QString set_aside_to;            // where what was planted there now lies
  int error = 0;                   // errno of a read that failed otherwise
};

// Reads a file the program keeps at one of its own names: never through a
// link at that name unless own_link_target vouches for it, never waiting on
// a FIFO, a regular file of at most max_bytes only. Anything else there (any
// other link, FIFO, folder, device, or a file past the bound) is moved aside
// as "<path>.planted" (never followed, never deleted) and reported, so the
// name is free for the program's own file again; with set_aside false it is
// only refused (error EINVAL) and left where it is. With through_own_link
// false no link is read at all (files that leave the machine, such as a
// crash report's, must never carry a linked file's words). Never throws.
OwnRead read_own(const QString& path, std::int64_t max_bytes, bool set_aside = true, bool through_own_link = true);

// Opens a new, empty file at path for writing, never through a link: what an
// earlier run left there, a planted link included, is removed first (the
// link itself, never its target), then the file is created exclusively.
// Returns the descriptor; std::system_error on failure (EISDIR for a folder,
// EEXIST when something appears at path in between).
int create_fresh(const QString& path, mode_t mode = 0600);

}  // namespace pv::posix_file
