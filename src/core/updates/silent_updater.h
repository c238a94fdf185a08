#pragma once
// Installer download and verification, and the silent launch of a verified
// installer. The module keeps no state between calls; only the update folder
// on disk remembers a prepared installer.
#include <sys/types.h>

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {

class HttpSession;

// A failure the update controller tells apart by its reason (the error code).
class SilentUpdateError : public Error {
 public:
  // A blank reason becomes "silent_update_failed"; a blank message the reason.
  explicit SilentUpdateError(const std::string& reason = {}, const std::string& message = {},
                             std::exception_ptr cause = nullptr,
                             std::source_location where = std::source_location::current());
  std::string class_name() const override { return "SilentUpdateError"; }
  const std::string& reason() const noexcept { return code(); }
};

// Progress in percent, 0 to 100. An empty callback reports nothing.
using ProgressCallback = std::function<void(int)>;

}  // namespace pv

namespace pv::silent_updater {

inline constexpr const char* INSTALLER_PREFIX = "Parlovance-update-";
inline constexpr qint64 DOWNLOAD_BLOCK_BYTES = 1024 * 1024;

// How a download reaches the network; the defaults are the real ones.
struct DownloadOptions {
  // The session to send on; null: a fresh session of the default client,
  // closed afterwards. Closing it from another thread cancels the transfer.
  std::shared_ptr<HttpSession> session;
  std::chrono::milliseconds connect_timeout{60'000};
  std::chrono::milliseconds read_timeout{60'000};  // each wait for data
  // Monotonic seconds; empty: the steady clock.
  std::function<double()> monotonic_clock;
  // Longest wait for the next whole block of the body; none: unbounded.
  std::optional<double> stall_seconds;
};

// The canonical SHA-256 text (64 lower-case hexadecimal digits), or "" when
// the value is not one. Surrounding blanks and upper case are accepted.
QString normalize_sha256(const Json& value);

// The path of a verified installer in the update folder: reused when one for
// this digest is there and still hashes right, else downloaded. Throws
// SilentUpdateError with the download reasons; folder and rename failures
// reach the caller as they are.
QString prepare_silent_update_installer(const QString& url, const QString& expected_sha256,
                                        const ProgressCallback& progress_callback = {},
                                        std::optional<double> deadline_seconds = std::nullopt,
                                        const DownloadOptions& options = {});

// Deletes every installer and part file of the update folder.
void remove_downloaded_installers();

struct LaunchedInstaller {
  QString installer_path;
  pid_t pid = -1;
};

// Starts the installer detached with the silent switch list. When
// expected_sha256 is given the file is hashed again first; a file changed
// since verification is deleted and refused ("sha256_mismatch").
LaunchedInstaller launch_silent_installer(const QString& installer_path, const QString& ui_lang = {},
                                          const QString& model_id = {}, const QString& install_dir = {},
                                          const QString& expected_sha256 = {});

// Prepares (bounded by a stall, not a total time) and launches the installer, then reports 100.
// Runs as the monitored operation "desktop.update_install". A null
// install_dir means the running program's own folder when packaged.
LaunchedInstaller install_silent_update(const QString& url, const QString& expected_sha256, const QString& ui_lang = {},
                                        const QString& model_id = {},
                                        const std::optional<QString>& install_dir = std::nullopt,
                                        const ProgressCallback& progress_callback = {},
                                        const DownloadOptions& options = {});

// ---- module internals, open for tests ----

// <per-user temporary folder>/Parlovance/updates (not created here).
QString _update_dir();
// The update folder, created private to this user (0700, owned, no link).
// Throws std::system_error when it cannot be or is not private.
QString _ensure_update_dir();
// "Parlovance-update-<first 12 digest digits>", the platform's executable name.
QString _installer_file_name(const QString& normalized_sha256);
// Lower-case hex SHA-256 of the file; throws std::system_error on read errors.
QString _sha256_file(const QString& path);
bool _is_verified_installer(const QString& path, const QString& expected_sha256);
void _remove_stale_installers(const QString& update_dir, const QString& keep = {});
// Clamped to 0..100, cut toward zero; failures of the callback are swallowed.
void _report_progress(const ProgressCallback& progress_callback, double value) noexcept;
qint64 _download_installer(const QString& url, const QString& target_path, const QString& expected_sha256,
                           const ProgressCallback& progress_callback, std::optional<double> deadline,
                           const DownloadOptions& options);

QString _installer_language(const QString& ui_lang);
QString _installer_model_id(const QString& model_id);
// The packaged program's own folder, else "".
QString _current_install_dir();
// The installer's argument list, the installer path first.
QStringList _installer_arguments(const QString& installer_path, const QString& ui_lang, const QString& model_id,
                                 const QString& install_dir);

}  // namespace pv::silent_updater
