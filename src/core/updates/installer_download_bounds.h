#pragma once
// The bounds of an installer download. Kept out of silent_updater.h, which
// the whole setup window includes, so that only the download sees them.
#include <QtGlobal>

namespace pv::silent_updater {

// Far above any installer: a longer body is refused ("installer_too_large")
// instead of being written on, whether its length is announced or not.
inline constexpr qint64 MAX_INSTALLER_BYTES = qint64(4) * 1024 * 1024 * 1024;
// The install's download ends when a whole block has not arrived for this
// long, so a trickling server cannot hold it open while a slow link still
// finishes (the prefetch has its own total limit).
inline constexpr double INSTALL_DOWNLOAD_STALL_SECONDS = 300;

// Test seam: the largest body of downloads started from now on; 0 restores
// MAX_INSTALLER_BYTES.
void set_max_installer_bytes_for_testing(qint64 bytes);

}  // namespace pv::silent_updater
