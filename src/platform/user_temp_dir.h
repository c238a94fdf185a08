#pragma once
// This user's own temporary folder: "parlovance-<uid>" in $TMPDIR (or /tmp),
// mode 0700. The temporary folder is shared with other users, so the folder
// must be a real folder (no link) owned by this user and private to them.
#include <QString>

namespace pv::user_temp_dir {

// The folder, created when missing; throws std::system_error when it cannot
// be created or is not a private folder of this user.
QString path();

// True when path names a real folder (a link is not followed) owned by this
// user; with require_private_mode also no access for group and others.
bool is_own_folder(const QString& path, bool require_private_mode);

}  // namespace pv::user_temp_dir
