// RuntimeAccessManager: installing the packaged runtime into a per-user
// bundle folder through a staging folder moved into place in one rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/common/digest.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/runtime/runtime_access.h"
#include "core/runtime/runtime_access_detail.h"
#include "platform/file_system.h"

namespace pv {

using namespace runtime_access;
using namespace runtime_access::detail;
using json::member;

namespace {

// One block is read, written and hashed at a time, so memory use stays at 1 MiB however large a
// payload is.
constexpr std::size_t COPY_BLOCK_SIZE = 1024 * 1024;

// Failures are swallowed because this also runs inside catch blocks, where a second error must not
// replace the one being reported. Whatever cannot be deleted simply stays on disk.
void remove_tree(const QString& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), ignored);
}

// Padded to eight digits, so 42 gives "0000002a".
QString random_hex8() { return QString::asprintf("%08x", QRandomGenerator::system()->generate()); }

// mkdtemp fills in the X characters inside the buffer itself, which is why the result is decoded
// from the pattern afterwards. The folder is created new, open to its owner only.
QString create_staging_root(const QString& parent) {
  QByteArray pattern = QFile::encodeName(join(parent, QStringLiteral("parlovance-runtime-XXXXXX")));
  if (::mkdtemp(pattern.data()) == nullptr) throw posix_file::os_error(errno, parent);
  return QFile::decodeName(pattern);
}

// Only these refusals may pass by themselves and are worth another try; any other error ends the
// renaming at once.
bool rename_denied(const std::system_error& error) {
  const int err = error.code().value();
  return err == EACCES || err == EPERM || err == EBUSY;
}

// rename() replaces a directory only when it is empty, so the caller clears the destination first.
// The error names the destination, not the staging folder.
void rename_with_rename2(const QString& from, const QString& to) {
  if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
    throw posix_file::os_error(errno, to);
}

}  // namespace

// Hashes the same bytes it writes, so the payload is read once and cannot change between check and
// copy. Size and digest are known only at the end, so a failure can leave a partial or wrong
// target behind; the caller discards the whole staging folder in that case.
void RuntimeAccessManager::_copy_payload_file(const QString& payload_path, const QString& target_path,
                                              std::int64_t expected_size, const QString& expected_sha256) {
  const QString parent = QFileInfo(target_path).path();
  if (!QDir().mkpath(parent)) throw posix_file::os_error(errno ? errno : EACCES, parent);
  const int in = ::open(QFile::encodeName(payload_path).constData(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw posix_file::os_error(errno, payload_path);
  // A payload of mode 0555 is created as 0755, one of 0444 as 0644, and one of 0777 as 0755. When
  // fstat fails, 0644 is used.
  struct stat source {};
  // The server executable must stay executable: keep the payload's
  // permission bits, never more than rwxr-xr-x.
  const mode_t mode = ::fstat(in, &source) == 0 ? (source.st_mode & 0755) | 0600 : 0644;
  int out = -1;
  try {
    out = posix_file::create_fresh(target_path, mode);
  } catch (...) {
    ::close(in);
    throw;
  }
  digest::Sha256Stream sha;
  std::int64_t copied = 0;
  try {
    std::vector<char> block(COPY_BLOCK_SIZE);
    for (;;) {
      const ssize_t n = ::read(in, block.data(), block.size());
      if (n < 0) {
        // A signal interrupted the read before any data arrived, so the same block is asked for
        // again.
        if (errno == EINTR) continue;
        throw posix_file::os_error(errno, payload_path);
      }
      if (n == 0) break;
      posix_file::write_all(out, block.data(), static_cast<std::size_t>(n), target_path);
      sha.update(block.data(), static_cast<std::size_t>(n));
      copied += n;
    }
  } catch (...) {
    ::close(in);
    ::close(out);
    throw;
  }
  ::close(in);
  // Some file systems report a failed write only on close, so this result counts as part of the
  // copy.
  if (::close(out) != 0) throw posix_file::os_error(errno, target_path);
  if (copied != expected_size)
    throw RuntimeAccessError("Runtime payload extracted size mismatch.", "runtime_bundle_invalid");
  // The expected digest is lowered first, so a manifest written with capital hex digits still
  // matches.
  if (sha.hex_digest() != text_utils::lower(expected_sha256))
    throw RuntimeAccessError("Runtime payload integrity check failed.", "runtime_bundle_invalid");
}

// Renaming first makes the bundle vanish from its own name in one step, so an interrupted deletion
// never leaves half a bundle there. False means nothing was moved. True means the name is free,
// even if parts of the renamed folder could not be deleted.
bool RuntimeAccessManager::_remove_bundle_dir(const QString& path) {
  const QString trash = path + QStringLiteral(".removing-") + random_hex8();
  if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(trash).constData()) != 0) return false;
  remove_tree(trash);
  return true;
}

// Sweeps every folder but the one to keep, including ".removing-" leftovers of earlier deletions;
// an empty name keeps none. Plain files stay, and a folder that cannot be renamed is skipped
// without an error.
void RuntimeAccessManager::_cleanup_old_bundles(const QString& bundles_root, const QString& name_to_keep) {
  if (!QFileInfo(bundles_root).isDir()) return;
  const QStringList names =
      QDir(bundles_root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
  for (const QString& name : names) {
    if (name == name_to_keep) continue;
    const QString path = join(bundles_root, name);
    if (QFileInfo(path).isDir()) _remove_bundle_dir(path);
  }
}

// Pauses only between tries: with a limit of 3 there are at most three renames and two pauses, and
// the last error reaches the caller.
void RuntimeAccessManager::_rename_staging_into_place(const QString& staging_root, const QString& bundle_root) const {
  const auto rename_dir = _options.rename_dir ? _options.rename_dir : rename_with_rename2;
  for (int attempt = 1;; ++attempt) {
    try {
      rename_dir(staging_root, bundle_root);
      return;
    } catch (const std::system_error& e) {
      if (!rename_denied(e) || attempt >= BUNDLE_RENAME_ATTEMPTS) throw;
    }
    _pause(BUNDLE_RENAME_PAUSE);
  }
}

void RuntimeAccessManager::_pause(std::chrono::milliseconds duration) const {
  if (_options.pause)
    _options.pause(duration);
  else
    std::this_thread::sleep_for(duration);
}

// A valid bundle is reused. One with missing files is moved away and built again. One that is
// present but fails its check is refused, not overwritten. Only when nothing is left at the bundle
// path are the payloads copied.
RuntimeLayout RuntimeAccessManager::_ensure_packaged_layout(const QString& app_env, const Json& manifest) const {
  const double t0 = wall_seconds();
  const QString bundle_root = _bundle_root(app_env, manifest);
  const RuntimeLayout layout = _current_layout(bundle_root, manifest);
  const QString version = text_utils::trimmed(loose_value::text_form(member(manifest, "bundle_version")));
  auto required_paths_exist = [&] {
    return QFileInfo::exists(layout.server_dir) && QFileInfo::exists(layout.server_exe);
  };

  bool valid = false;
  try {
    valid = _is_extracted_layout_valid(bundle_root, manifest);
  } catch (const RuntimeAccessError& e) {
    // Rebuilding needs the old folder out of the way, so if it cannot be renamed the original
    // error goes on. Otherwise valid stays false and the code falls through to a fresh
    // installation.
    if (e.reason() != "runtime_missing" || !_remove_bundle_dir(bundle_root)) throw;
    _runtime_trace(QStringLiteral("runtime.bundle.incomplete_rebuild bundle=") + version);
  }
  if (valid && required_paths_exist()) {
    _runtime_trace(QStringLiteral("runtime.bundle.reuse_verified bundle=") + version + QStringLiteral(" seconds=") +
                   elapsed_since(t0));
    return layout;
  }
  // lexists also sees a dangling link, which QFileInfo::exists would report as absent.
  if (posix_file::lexists(bundle_root)) {
    _runtime_trace(QStringLiteral("runtime.bundle.integrity_failed bundle=") + version);
    throw RuntimeAccessError("Installed runtime bundle integrity verification failed.", "runtime_integrity_violation");
  }

  const QString payloads_dir = _payloads_dir(manifest);
  const QString bundle_parent = QFileInfo(bundle_root).path();
  // The runtime lies in the user's private data folder and is as private;
  // folders an earlier version left open to others are closed.
  const QString scope_root = QFileInfo(bundle_parent).path();
  for (const QString& folder : {QFileInfo(scope_root).path(), scope_root, bundle_parent})
    file_system::make_private_folder(folder);
  // Staging beside the final folder keeps both on one file system, which a rename requires.
  const QString staging_root = create_staging_root(bundle_parent);
  _runtime_trace(QStringLiteral("runtime.bundle.extract.begin bundle=") + version);

  try {
    // The launched program must be executable whatever the payload's bits.
    const QString staged_server_exe =
        _safe_bundle_target_path(staging_root, member(member(manifest, "layout"), "server_exe"));
    Json file_states = Json::array();
    const Json files = member(manifest, "files");
    // A file list that is not an array counts as empty; the check after the rename then decides
    // whether the result is usable.
    for (const Json& entry : files.is_array() ? files : Json::array()) {
      if (!entry.is_object())
        throw RuntimeAccessError("Runtime manifest file entry is invalid.", "runtime_manifest_invalid");
      const QString payload_filename = text_utils::trimmed(loose_value::text_form(member(entry, "payload_filename")));
      const QString bundle_relpath = text_utils::trimmed(loose_value::text_form(member(entry, "bundle_relpath")));
      const std::int64_t expected_size = integer_of(member(entry, "size"));
      const QString expected_sha256 = text_utils::trimmed(loose_value::text_form(member(entry, "plaintext_sha256")));
      // A size of zero is accepted, since a file may be empty; a negative one is not.
      if (payload_filename.isEmpty() || bundle_relpath.isEmpty() || expected_sha256.isEmpty() || expected_size < 0)
        throw RuntimeAccessError("Runtime manifest file entry is incomplete.", "runtime_manifest_invalid");
      const QString payload_path = join(payloads_dir, payload_filename);
      if (!QFileInfo::exists(payload_path))
        throw RuntimeAccessError("Runtime payload is missing.", "runtime_bundle_invalid");
      const QString target_path = _safe_bundle_target_path(staging_root, bundle_relpath);
      _copy_payload_file(payload_path, target_path, expected_size, expected_sha256);
      // Both paths were built by _safe_bundle_target_path from the same staging root, so comparing
      // them as strings is enough.
      if (target_path == staged_server_exe && ::chmod(QFile::encodeName(target_path).constData(), 0755) != 0)
        throw posix_file::os_error(errno, target_path);
      // Recorded after the chmod, so the state describes the file as it will stay.
      file_states.push_back(
          _build_ready_file_state(staging_root, RuntimeFileSpec{bundle_relpath, expected_size, expected_sha256}));
    }
    // Written after every file has passed its check and before the rename, so the bundle appears
    // under its final name already complete with its marker.
    _write_ready_marker(staging_root, manifest, file_states);
    // Something may have appeared here since the earlier check, and a folder with content would
    // make the rename fail.
    if (posix_file::lexists(bundle_root)) remove_tree(bundle_root);
    _rename_staging_into_place(staging_root, bundle_root);
  } catch (...) {
    remove_tree(staging_root);
    throw;
  }

  // The layout's paths point into the final folder, so they can be tested only after the rename.
  if (!required_paths_exist() || !_is_extracted_layout_valid(bundle_root, manifest))
    throw RuntimeAccessError("Runtime bundle extraction is incomplete.", "runtime_bundle_invalid");
  // Older bundles go only once the new one has been verified; a failed installation leaves them in
  // place.
  _cleanup_old_bundles(_bundles_root(app_env), QFileInfo(bundle_root).fileName());
  _runtime_trace(QStringLiteral("runtime.bundle.extract.end bundle=") + version + QStringLiteral(" seconds=") +
                 elapsed_since(t0));
  return layout;
}

}  // namespace pv
