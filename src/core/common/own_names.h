#pragma once
// Freeing the names of the program's own stores before they are opened:
// whatever else lies there (a folder, FIFO, device, link, or an entry the
// program may not open) is moved aside unchanged, for the user's notice
// (posix_file::take_set_aside), so the store starts afresh instead of
// failing or waiting.
#include <QString>
#include <vector>

#include "core/common/posix_file.h"

namespace pv::own_names {

// A regular file of ours at path, or nothing, stays; anything else is moved
// aside. True when path now holds nothing or a file we can read and write.
// With keep_own_link, a link the user keeps there on purpose (one that
// posix_file::own_link_target vouches for) stays too. Run before each own
// use during a run as well as at the start: what took the name's place
// meanwhile goes aside and the store is made again.
bool free_file_name(const QString& path, bool keep_own_link = false);

// free_file_name for a database and its "-wal", "-shm" and "-journal" files.
void free_database_names(const QString& path);

// A folder at path that we can use, or nothing, stays; anything else (a
// link, even to a folder, a file, FIFO, a folder we may not enter) is moved
// aside. True when path now holds nothing or such a folder.
bool free_folder_name(const QString& path);

// A folder at the name of a socket we are about to listen on (which
// unlinking a stale socket, file or link cannot clear) is moved aside. True
// when nothing but such a replaceable entry is left at path.
bool free_socket_name(const QString& path);

// Moves made too late in a run to be told (during the quit), kept in the
// file at path for the next start's notice: added to what it already keeps.
// Never throws; a failed write is traced.
void keep_untold(const QString& path, const std::vector<posix_file::SetAside>& moves);
// What keep_untold kept at path, oldest first; the file is removed.
std::vector<posix_file::SetAside> take_kept_untold(const QString& path);

}  // namespace pv::own_names
