#pragma once
// The project's small file-system layer: the process umask read once,
// moving a file aside under a new name without ever replacing another, and
// the private modes of the stores that hold the user's words and voice.
#include <sys/types.h>

#include <QString>
#include <QStringList>

namespace pv::file_system {

// The umask the process started with, read once without changing it (the
// "Umask:" line of /proc/self/status; else an umask() pair done while the
// program is still single-threaded).
mode_t process_umask();

struct SetAsideOptions {
  // Counter of the first name tried after "<path>.<tag>" is taken.
  int first_counter = 2;
  // Suffixes of sibling files ("-wal") that move with path under the same
  // new name: "<path><suffix>" becomes "<new path><suffix>". Missing ones
  // are skipped.
  QStringList companions;
};

// Moves path (a file, folder or link; a link is moved, never followed) to
// "<path>.<tag>", or "<path>.<tag>-<n>" when that name is taken, and never
// replaces anything. Returns the new path. Throws std::system_error with the
// OS error number when path cannot be moved.
QString set_aside(const QString& path, const QString& tag, const SetAsideOptions& options = {});

// Renames from to to unless something exists at to; throws std::system_error
// (EEXIST when to is taken).
void move_without_replacing(const QString& from, const QString& to);

// Creates path and its missing parents, the new folders 0700, and tightens
// an existing path to 0700 when it is this user's and open to others (a
// sticky shared folder such as /tmp is left alone). Throws std::system_error.
void make_private_folder(const QString& path);

// Tightens an existing file of this user that others can read to 0600; a
// link is never followed and a missing file stays missing. Never throws.
void make_private_file(const QString& path);

// Creates path empty with mode 0600 when it is missing (a link is never
// followed), else tightens it like make_private_file. Never throws: a file
// that cannot be made is left to whoever opens it next.
void create_private_file(const QString& path);

}  // namespace pv::file_system
