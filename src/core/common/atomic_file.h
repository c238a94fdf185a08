#pragma once
// The one atomic file writer: temporary file in the target's folder, flush,
// fsync, rename over the target, fsync of the folder. The previous file stays
// intact on any failure and the temporary file is removed.
#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

namespace pv::atomic_file {

// Writes data to path atomically; throws pv::Error("atomic_write_failed")
// with the OS error number in its attributes. The folder must exist unless
// create_parent is true. mode: file permission bits (default: 0666 & ~umask
// of the process start).
void write_atomic(const QString& path, const QByteArray& data, bool create_parent = false,
                  std::optional<mode_t> mode = std::nullopt);

struct WriteOptions {
  bool create_parent = false;
  std::optional<mode_t> mode;  // default: 0666 & ~umask of the process start
  // Non-empty: the temporary file is "<folder>/<temp_prefix><8 random
  // characters of [a-z0-9_]><temp_suffix>", created exclusively. Empty: the
  // target's name, a dot, 6 random characters of [A-Za-z0-9] and ".tmp".
  QString temp_prefix;
  QString temp_suffix;
  // A link the user keeps at the target (posix_file::own_link_target) is
  // written through: the file it leads to is replaced in that file's own
  // folder and the link stays. Any other link is replaced like a file.
  bool through_own_link = false;
  // Called once the data is durable in the temporary file, right before the
  // rename. Whatever it throws aborts the write unchanged; the target is
  // left untouched and the temporary file removed.
  std::function<void()> before_replace;
};

void write_atomic(const QString& path, const QByteArray& data, const WriteOptions& options);

// fsync of a folder so that a rename in it is durable; false on failure.
bool sync_directory(const QString& dir);

// Removes what interrupted writes of target with these options left behind:
// regular files in target's folder named like this writer's temporary files
// for it and older than STALE_TEMPORARY_SECONDS (a write in progress
// elsewhere keeps its file). Never follows a link. Returns how many were
// removed; never throws.
inline constexpr int STALE_TEMPORARY_SECONDS = 600;
int remove_stale_temporaries(const QString& target, const WriteOptions& options = {});

// The writer's last steps for a file streamed to disk elsewhere (a
// download streamed into a part file), reported to the step hook like the
// writer's own. Both throw std::system_error with the OS error.
// fsync, then close of fd (closed in every case).
void sync_and_close(int fd, const QString& path);
// Renames from over to, then syncs the folder so that the rename lasts.
void rename_into_place(const QString& from, const QString& to);

// Test hook: called with "fsync", "close", "rename" and "sync-folder" and the
// path each step acted on, as each step succeeds, on the writing thread.
void set_step_hook_for_testing(std::function<void(const char* step, const QString& path)> hook);

}  // namespace pv::atomic_file
