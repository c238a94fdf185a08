#pragma once
// The per-user folder for lock files and sockets that only this user's
// processes share: $XDG_RUNTIME_DIR when it is a real folder owned by the
// user, else a 0700 folder "parlovance-<uid>" in the temporary folder whose
// owner and permissions are checked (a link there is refused).
#include <QString>

namespace pv::user_runtime_dir {

// The folder, created when missing; throws std::system_error when no safe
// folder can be had.
QString path();

// "<path()>/<name>.lock" with every character outside [A-Za-z0-9._-]
// replaced by "_" (so a Windows-style "Local\\Name" becomes "Local_Name").
QString lock_file_path(const QString& name);

}  // namespace pv::user_runtime_dir
