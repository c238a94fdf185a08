// Model operations that change which models exist or which one is selected:
// staged provisioning, deletion, activation, and the download of a model and
// its licence text.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <system_error>

#include "core/assistant/assistant_llama.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/assistant/assistant_model_manager_detail.h"
#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/settings_access.h"

namespace pv {
namespace detail = assistant_model_detail;
using detail::OperationLockGuard;

namespace {

// Puts a model's file and licence in place, removes them, or makes a model the selected one.
// Provisioning, deletion and download wait for the migration and then try the operation lock,
// reporting busy when it is held, whereas activation waits for that lock. Steps that touch the
// resident model or the selection also take the model use lock, after the operation lock. A
// downloaded file is checked for size and digest before it moves into place and is registered only
// after that; a deletion writes the registry first and removes the model's own files afterwards.
constexpr std::int64_t LICENSE_BLOCK_BYTES = 16384;
constexpr std::int64_t LICENSE_MAX_BYTES = 131072;

// Failures of cleaning up the older model store that a deletion passes over.
bool is_skippable_legacy_failure(const std::exception& error) {
  if (dynamic_cast<const AssistantCodedError*>(&error) != nullptr) return true;
  // Of the system errors only a missing file is passed over. A denied permission, for example,
  // makes delete_model rethrow before it has written the registry.
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return system->code() == std::errc::no_such_file_or_directory;
  // Malformed text or JSON, a manifest of the wrong shape.
  return dynamic_cast<const Error*>(&error) != nullptr;
}

// A partial download on disk: written in order, removed unless kept.
class PartialFile {
 public:
  // A leftover of an earlier attempt is replaced, never written through.
  explicit PartialFile(QString path) : _path(std::move(path)), _fd(posix_file::create_fresh(_path, 0644)) {}
  // Unlinks the path on success and failure alike. Once the finished file has been renamed the
  // path is gone and the unlink merely fails, while a throw at any earlier point leaves no partial
  // file behind.
  ~PartialFile() {
    if (_fd >= 0) ::close(_fd);
    if (::unlink(QFile::encodeName(_path).constData()) != 0) {
      // Already renamed, or never there: nothing to remove.
    }
  }
  void write(const char* data, std::size_t size) { posix_file::write_all(_fd, data, size, _path); }
  // Flushes and closes while errors can still be thrown, which the destructor could not do, so a
  // late write error stops the download before the rename.
  void finish() {
    const int fd = _fd;
    // Cleared before anything can throw. This function closes the descriptor itself on each path,
    // and a second close in the destructor could hit a number that another thread has been given
    // since.
    _fd = -1;
    if (::fsync(fd) != 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw posix_file::os_error(err, _path);
    }
    if (::close(fd) != 0) throw posix_file::os_error(errno, _path);
  }
  const QString& path() const { return _path; }

 private:
  QString _path;
  int _fd = -1;
};

std::string status_failure(int status, const std::string& url) {
  return "HTTP " + std::to_string(status) + " for " + url;
}

}  // namespace

// --- Staged provisioning ------------------------------------------------------

QString AssistantModelManager::_verify_staged_file(const AssistantModelSpec& spec, const QString& path) {
  const QString candidate = detail::absolute_path(text_utils::trimmed(path));
  std::error_code error;
  const auto status = posix_file::stat(candidate, error);
  // The name the file has on its host, or the catalogue id's own.
  const QString name = text_utils::casefold(QFileInfo(candidate).fileName());
  // Only the file name is compared, without regard to case, so the folder does not matter. For an
  // id "abc" the name "ABC.GGUF" is accepted.
  const bool known_name = name == text_utils::casefold(spec.filename) ||
                          name == text_utils::casefold(spec.id + QStringLiteral(".gguf"));
  // A missing file, a folder and an unexpected name share one code, and all are turned away before
  // the size and digest are checked.
  if (!status || !status->regular() || !known_name) throw AssistantModelError("assistant_model_file_missing");
  _verify_file(candidate, spec.size_bytes, spec.sha256);
  return candidate;
}

AssistantModelOperationResult AssistantModelManager::provision_staged_model(const QString& model_id,
                                                                            const QString& staged_path) {
  const AssistantModelSpec* spec = spec_for(model_id);
  if (spec == nullptr) throw AssistantModelError("assistant_model_unknown");
  // The migration holds the operation lock for its whole run. Without this wait, a call made
  // during it would be reported as busy.
  wait_for_migration();
  if (!try_take_operation_lock()) throw AssistantModelError("assistant_model_operation_busy");
  OperationLockGuard operation(_operation_lock);

  // Both checks come before the first change, so a throw from either leaves the registry as it
  // was. Registering comes last, once the file has been published.
  const QString verified = _verify_staged_file(*spec, staged_path);
  _verify_license(*spec);
  _publish_file(*spec, verified);
  _register_model(*spec);
  diag_trace::trace_event("qwen_model", "installer_provision_completed", Json{{"model_id", spec->id}});
  return {QStringLiteral("installed"), spec->id};
}

// --- Deletion -----------------------------------------------------------------

AssistantModelOperationResult AssistantModelManager::delete_model(const QString& model_id) {
  const AssistantModelSpec* spec = spec_for(model_id);
  if (spec == nullptr) throw AssistantModelError("assistant_model_unknown");
  wait_for_migration();
  if (!try_take_operation_lock()) throw AssistantModelError("assistant_model_operation_busy");
  OperationLockGuard operation(_operation_lock);
  try {
    {
      // Keeps text operations out while the model's residency ends and its files are removed.
      std::lock_guard use(_model_use_lock);
      const QString model_path = _model_path(*spec);
      const AssistantComputeOptions options = _compute_options();
      // A keep-alive of 0 gives up the residency, the opposite of the -1 that sync_preloaded_model
      // passes.
      _runtime->set_model_residency(model_path, options.compute_mode, options.cpu_threads, Json(0));
      if (_resident_model_name == model_path) _resident_model_name.clear();

      try {
        _delete_legacy_model(*spec);
      } catch (const std::exception& error) {
        if (!is_skippable_legacy_failure(error)) throw;
        diag_trace::trace_event("qwen_model", "legacy_cleanup_skipped", Json{{"model_id", spec->id}}, &error);
      }

      // Read before the save below, because _remove_former_model_file needs the registry as it was
      // while the model was still listed.
      const AssistantModelRegistry before = _load_registry();
      std::set<QString> installed = installed_model_ids();
      // The id moves from the installed set to the removed set, and earlier removals are kept.
      // With a and b installed, deleting b saves a as installed and adds b to the removed ids.
      installed.erase(spec->id);
      std::set<QString> removed;
      for (const Json& id : _load_registry().removed)
        if (id.is_string()) removed.insert(QString::fromStdString(id.get<std::string>()));
      removed.insert(spec->id);
      // Saved before the files go, so if removing a file fails the registry already has the model
      // as removed.
      _save_registry(installed, std::nullopt, removed);

      // Files that are already gone are skipped, so deleting a model whose files were partly
      // removed can still complete.
      for (const QString& path : {model_path, _license_path(*spec)})
        if (detail::exists(path)) detail::remove_file(path);
      _remove_former_model_file(before, spec->id, model_path);
      _remove_own_folder(spec->id);
      clear_migration_error(spec->id);
    }
    diag_trace::trace_event("qwen_model", "delete_completed", Json{{"model_id", spec->id}});
  } catch (const AssistantRuntimeError& error) {
    // Callers of the manager get its own error type. The runtime's code and detail are kept, and
    // its exception travels along as the cause.
    throw AssistantModelError(QString::fromStdString(error.code()), error.detail(), std::current_exception());
  }
  return {QStringLiteral("deleted"), spec->id};
}

// --- Activation ---------------------------------------------------------------

AssistantModelOperationResult AssistantModelManager::activate_model(const QString& model_id) {
  // Waits for its turn instead of reporting busy. The operation lock comes before the model use
  // lock, as in delete_model and sync_preloaded_model; taking them the other way round could
  // deadlock.
  _operation_lock.acquire();
  OperationLockGuard operation(_operation_lock);
  std::lock_guard use(_model_use_lock);
  return _activate_model(model_id);
}

// Takes no lock itself: the caller must hold the operation lock and the model use lock, as
// activate_model and download_model do. The selection is changed in memory first, then saved, and
// undone if the save fails.
AssistantModelOperationResult AssistantModelManager::_activate_model(const QString& model_id) {
  const AssistantModelSpec* spec = spec_for(model_id);
  if (spec == nullptr) throw AssistantModelError("assistant_model_unknown");
  if (!installed_model_ids(/*verify_runtime=*/true).contains(spec->id))
    throw AssistantModelError("assistant_model_not_installed");
  if (_settings == nullptr) throw AssistantModelError("assistant_model_failed", QStringLiteral("no settings"));

  // Kept for both ways a save can fail, an exception or a false result. Without it, the settings
  // in memory would name a model that was not saved as the selection.
  const QString previous = _settings->settings().qwen_model;
  const QString id = spec->id;
  _settings->update_settings([&](AppSettings& settings) { settings.qwen_model = id; });
  bool saved = false;
  try {
    saved = _settings->save_settings();
  } catch (...) {
    _settings->update_settings([&](AppSettings& settings) { settings.qwen_model = previous; });
    throw;
  }
  if (!saved) {
    _settings->update_settings([&](AppSettings& settings) { settings.qwen_model = previous; });
    throw AssistantModelError("assistant_model_failed");
  }
  // Chosen again: its server gets one more start.
  _runtime->forget_start_failure(_model_path(*spec));
  return {QStringLiteral("active"), spec->id};
}

// --- Download -----------------------------------------------------------------

AssistantModelOperationResult AssistantModelManager::download_model(const QString& model_id,
                                                                    const ProgressCallback& progress_callback) {
  const AssistantModelSpec* spec = spec_for(model_id);
  if (spec == nullptr) throw AssistantModelError("assistant_model_unknown");
  // Nothing is asked of any host for a file that could not be checked.
  if (!spec->downloadable()) throw AssistantModelError("assistant_model_not_downloadable");
  // No server is needed to fetch a model: one installed later finds it.
  wait_for_migration();
  if (!try_take_operation_lock()) throw AssistantModelError("assistant_model_operation_busy");
  OperationLockGuard operation(_operation_lock);

  // Tested under the operation lock, so nothing that takes this lock can install or delete the
  // model between the test and the download. No network request is made for a model already there.
  if (installed_model_ids().contains(spec->id)) return {QStringLiteral("already_installed"), spec->id};
  detail::make_folders(_download_dir);
  const std::int64_t available =
      _options.free_space ? _options.free_space(_download_dir) : detail::free_space(_download_dir);
  // Checked before the first byte is fetched: the whole model must fit and still leave
  // DISK_SPACE_RESERVE_BYTES free.
  if (available < spec->size_bytes + DISK_SPACE_RESERVE_BYTES) throw AssistantModelError("assistant_model_disk_space");

  const QString downloaded = _download_file(*spec, progress_callback);
  // The model file stays in the download folder until the licence is stored. If the licence fails,
  // the throw comes before the move and the registration, so the model does not count as
  // installed.
  _download_license(*spec);
  const QString target = _own_model_path(*spec, _load_registry());
  detail::make_folders(QFileInfo(target).absolutePath());
  detail::replace_file(downloaded, target);
  _register_model(*spec);
  clear_migration_error(spec->id);
  // The new model is selected only when the current selection is not installed; a usable choice is
  // left alone. This calls _activate_model because activate_model would wait for the operation
  // lock that is already held here.
  if (!installed_model_ids().contains(_selected_model_id())) {
    std::lock_guard use(_model_use_lock);
    _activate_model(spec->id);
  }
  diag_trace::trace_event("qwen_model", "download_completed", Json{{"model_id", spec->id}});
  return {QStringLiteral("installed"), spec->id};
}

// Streams the body into a neighbouring .download file while hashing it, and gives it the final
// name only after the byte count and SHA-256 match. Model errors pass through unchanged; other
// exceptions become assistant_model_download_failed with the original as cause.
QString AssistantModelManager::_download_file(const AssistantModelSpec& spec,
                                              const ProgressCallback& progress_callback) {
  detail::make_folders(_download_dir);
  const QString destination = QDir(_download_dir).filePath(spec.filename);
  digest::Sha256Stream sha;
  std::int64_t received = 0;
  try {
    PartialFile partial(destination + QStringLiteral(".download"));
    QByteArray block;
    const auto now = [this] { return _options.clock ? _options.clock() : std::chrono::steady_clock::now(); };
    auto last_report = now();
    // Handles one block in the order count, hash, write, report. The size is tested before the
    // write, so a host that sends too much is stopped instead of filling the disk: with 10 bytes
    // expected and 8 received, a block of 3 throws and is not written.
    auto consume_block = [&] {
      if (block.isEmpty()) return;
      received += block.size();
      if (received > spec.size_bytes) throw AssistantModelError("assistant_model_size_mismatch");
      sha.update(block);
      partial.write(block.constData(), static_cast<std::size_t>(block.size()));
      block.clear();
      last_report = now();
      if (progress_callback) progress_callback(received, spec.size_bytes, spec.id);
    };

    // The body callback does not let exceptions escape into the HTTP client. It stores them here
    // and returns false to end the transfer, and they are rethrown once send is over.
    std::exception_ptr body_failure;
    std::string status_error;
    HttpRequest request;
    request.method = "GET";
    request.url = spec.download_url.toStdString();
    request.connect_timeout = std::chrono::seconds(15);
    request.read_timeout = std::chrono::seconds(120);
    request.is_cancelled = [this] { return _closed.load(); };
    request.on_headers = [&](const HttpResponse& response) {
      // Only 400 to 599 end the transfer here. Whatever comes with another status still has to
      // pass the size and digest checks.
      if (response.status < 400 || response.status > 599) return true;
      status_error = status_failure(response.status, request.url);
      return false;
    };
    request.on_body = [&](const char* data, size_t size) {
      try {
        while (size > 0) {
          // Fills the block exactly up to the chunk size. With a chunk of 100 bytes, 90 held and
          // 30 arriving, 10 complete the block, which is consumed, and 20 start the next one.
          const auto room = static_cast<std::size_t>(DOWNLOAD_CHUNK_BYTES - block.size());
          const std::size_t take = std::min(room, size);
          block.append(data, static_cast<qsizetype>(take));
          data += take;
          size -= take;
          if (block.size() >= DOWNLOAD_CHUNK_BYTES) consume_block();
        }
        // A slow line still moves the bar.
        if (!block.isEmpty() && now() - last_report >= _options.progress_interval) consume_block();
        return true;
      } catch (...) {
        body_failure = std::current_exception();
        return false;
      }
    };
    try {
      _http_sessions->client()->send(request);
    } catch (...) {
      // The client's exception may be no more than the echo of a callback that returned false, so
      // the stored cause goes first, then the HTTP status, then the client's own error.
      if (body_failure) std::rethrow_exception(body_failure);
      if (!status_error.empty()) throw Error("http_error_status", status_error);
      throw;
    }
    // Needed again for a send that returns normally after a callback has stopped it.
    if (body_failure) std::rethrow_exception(body_failure);
    if (!status_error.empty()) throw Error("http_error_status", status_error);
    // The last bytes rarely fill a chunk. Without this call they would be absent from both the
    // file and the digest.
    consume_block();
    partial.finish();
    // Too many bytes were caught block by block; this catches a transfer that ended short.
    if (received != spec.size_bytes) throw AssistantModelError("assistant_model_size_mismatch");
    if (sha.hex_digest() != text_utils::lower(spec.sha256))
      throw AssistantModelError("assistant_model_checksum_mismatch");
    detail::replace_file(partial.path(), destination);
    return destination;
  } catch (const AssistantModelError&) {
    // Keeps codes such as assistant_model_size_mismatch, which the next handler would turn into
    // assistant_model_download_failed.
    throw;
  } catch (const std::exception& error) {
    throw AssistantModelError("assistant_model_download_failed", QString::fromUtf8(error.what()),
                              std::current_exception());
  }
}

// Collects the text in memory, which its small limit allows, and writes it atomically only after
// size and digest match. Exceptions from the transfer, the checks and the write become
// assistant_model_license_failed.
void AssistantModelManager::_download_license(const AssistantModelSpec& spec) {
  detail::make_folders(_license_dir);
  try {
    QByteArray content;
    std::string failure;
    std::string status_error;
    HttpRequest request;
    request.method = "GET";
    request.url = spec.license_url.toStdString();
    request.connect_timeout = std::chrono::seconds(10);
    request.read_timeout = std::chrono::seconds(30);
    request.is_cancelled = [this] { return _closed.load(); };
    request.on_headers = [&](const HttpResponse& response) {
      if (response.status < 400 || response.status > 599) return true;
      status_error = status_failure(response.status, request.url);
      return false;
    };
    request.on_body = [&](const char* data, size_t size) {
      while (size > 0) {
        const std::size_t take = std::min<std::size_t>(size, LICENSE_BLOCK_BYTES);
        // Tested before the append, so content does not grow past the limit: with 120000 bytes
        // held, a piece of 16384 would make 136384, more than 131072, and the transfer ends.
        if (content.size() + static_cast<std::int64_t>(take) > LICENSE_MAX_BYTES) {
          failure = "invalid license size";
          return false;
        }
        content.append(data, static_cast<qsizetype>(take));
        data += take;
        size -= take;
      }
      return true;
    };
    try {
      _http_sessions->client()->send(request);
    } catch (...) {
      if (!failure.empty()) throw Error("license_invalid", failure);
      if (!status_error.empty()) throw Error("http_error_status", status_error);
      throw;
    }
    if (!failure.empty()) throw Error("license_invalid", failure);
    if (!status_error.empty()) throw Error("http_error_status", status_error);
    if (content.size() != spec.license_size_bytes) throw Error("license_invalid", "invalid license size");
    if (digest::sha256_hex(content) != text_utils::lower(spec.license_sha256))
      throw Error("license_invalid", "invalid license checksum");
    // An empty text is refused even if the catalogue expects zero bytes and its digest matches.
    if (content.isEmpty() || content.size() > LICENSE_MAX_BYTES) throw Error("license_invalid", "invalid license");
    atomic_file::write_atomic(_license_path(spec), content);
  } catch (const std::exception& error) {
    const auto* ours = dynamic_cast<const Error*>(&error);
    const QString detail = QString::fromStdString(
        ours != nullptr && !ours->message().empty() ? ours->message() : std::string(error.what()));
    throw AssistantModelError("assistant_model_license_failed", detail, std::current_exception());
  }
}

}  // namespace pv
