// ModelManager: model download under a per-model lock file, and the
// clean-up of abandoned temporary download files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <set>
#include <thread>

#include "core/catalog/embedded_model_config.h"
#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/models/model_manager.h"
#include "core/models/model_manager_detail.h"
#include "core/net/url_safety.h"

namespace pv {

using namespace model_manager;
using namespace model_manager::detail;
using model_catalog::get_transcription_model_spec;
using posix_file::os_error;
using posix_file::write_all;

namespace {

QString random_token() {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  QString token;
  for (int i = 0; i < 8; ++i)
    token += QLatin1Char(ALPHABET[QRandomGenerator::system()->bounded(int(sizeof ALPHABET - 1))]);
  return token;
}

// A new temporary download file next to the model's final place.
int create_download_temp(const QString& dir, const QString& filename, QString& path) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    path = join(dir, QStringLiteral(".") + filename + QStringLiteral(".") + random_token() +
                         QString::fromLatin1(MODEL_DOWNLOAD_TEMP_SUFFIX));
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw os_error(errno, path);
  }
  throw os_error(EEXIST, path);
}

double mtime_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Text of a reply with an error status, in the form HTTP clients report it.
std::string status_error_text(int status, const std::string& url) {
  const char* kind = status >= 500 ? "Server Error" : "Client Error";
  return std::to_string(status) + " " + kind + " for url: " + url;
}

}  // namespace

QString ModelManager::_model_base_url() const { return text_of(json::member(_embedded_config(), "base_url")); }

bool ModelManager::_can_download(const TranscriptionModelSpec& spec) const {
  static const QRegularExpression hex64(QStringLiteral("^[0-9a-fA-F]{64}$"));
  return !_model_base_url().isEmpty() && hex64.match(spec.sha256).hasMatch();
}

void ModelManager::_lock_download_handle(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) throw std::system_error(errno, std::generic_category(), "lseek");
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  // Open-file-description locks: a second handle, in this process or
  // another, is refused.
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) throw std::system_error(errno, std::generic_category(), "lock");
  ::lseek(fd, 0, SEEK_SET);
}

void ModelManager::_unlock_download_handle(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) throw std::system_error(errno, std::generic_category(), "unlock");
}

bool ModelManager::_download_lock_is_contended(const std::system_error& error) {
  const int value = error.code().value();
  return error.code().category() == std::generic_category() && (value == EACCES || value == EAGAIN);
}

QString ModelManager::_model_download_lock_path(const QString& models_dir, const TranscriptionModelSpec& spec) {
  return join(models_dir, QStringLiteral(".") + QFileInfo(spec.filename).fileName() +
                              QString::fromLatin1(MODEL_DOWNLOAD_LOCK_SUFFIX));
}

int ModelManager::_acquire_model_download_lock(const QString& models_dir, const TranscriptionModelSpec& spec,
                                               double timeout, const std::function<bool()>& cancelled) {
  const QString path = _model_download_lock_path(models_dir, spec);
  const QByteArray native = QFile::encodeName(path);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout)));
  for (;;) {
    // Shared by every download of the model, so never replaced; a link or
    // anything but a plain file at its name is refused rather than written.
    const int fd = ::open(native.constData(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw os_error(errno, path);
    try {
      struct stat st {};
      if (::fstat(fd, &st) != 0) throw os_error(errno, path);
      if (!S_ISREG(st.st_mode)) throw os_error(EINVAL, path);
      if (st.st_size == 0) write_all(fd, "\0", 1, path);
      for (;;) {
        try {
          _lock_download_handle(fd);
          break;
        } catch (const std::system_error& e) {
          if (!_download_lock_is_contended(e)) throw;
          if (cancelled && cancelled()) throw ModelDownloadError("Model download was cancelled.");
          if (std::chrono::steady_clock::now() >= deadline)
            throw ModelDownloadError("Timed out waiting for another model download.", "model_download_failed",
                                     std::current_exception());
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(MODEL_DOWNLOAD_LOCK_POLL_SECONDS));
      }
      // A failed download removes the file while it holds the lock: a lock
      // taken on that removed file guards nothing, so start again.
      struct stat named {};
      if (::stat(native.constData(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) return fd;
      _unlock_download_handle(fd);
      ::close(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
}

void ModelManager::_release_model_download_lock(int fd) {
  try {
    _unlock_download_handle(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

bool ModelManager::_download_temp_matches_catalog(const QString& entry_name) {
  const QString suffix = QString::fromLatin1(MODEL_DOWNLOAD_TEMP_SUFFIX);
  if (!entry_name.endsWith(suffix)) return false;
  for (const TranscriptionModelSpec& spec : model_catalog::TRANSCRIPTION_MODELS()) {
    const QString name = QFileInfo(spec.filename).fileName();
    if (name.isEmpty() || name != spec.filename) continue;
    const QString prefix = QStringLiteral(".") + name + QStringLiteral(".");
    if (!entry_name.startsWith(prefix)) continue;
    if (entry_name.size() - prefix.size() - suffix.size() > 0) return true;
  }
  return false;
}

int ModelManager::_try_lock_download_path(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  try {
    _lock_download_handle(fd);
  } catch (const std::system_error&) {
    ::close(fd);
    return -1;
  }
  return fd;
}

QStringList ModelManager::cleanup_stale_model_downloads(const ModelSettingsStore* auth_manager,
                                                        std::optional<double> now) const {
  const double current_time = now ? *now : wall_seconds();
  QStringList removed_paths;
  std::set<QString> checked_dirs;
  for (const QString& lookup_dir : _model_lookup_dirs(auth_manager)) {
    const QString dir = absolute(lookup_dir);
    if (dir.isEmpty() || !checked_dirs.insert(dir).second) continue;
    const QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : names) {
      if (!_download_temp_matches_catalog(name)) continue;
      const QString path = join(dir, name);
      const QByteArray native = QFile::encodeName(path);
      struct stat st {};
      if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (current_time - mtime_seconds(st) < static_cast<double>(MODEL_DOWNLOAD_STALE_SECONDS)) continue;
      const int fd = _try_lock_download_path(path);
      if (fd < 0) continue;
      bool still_stale = false;
      struct stat locked {};
      if (::fstat(fd, &locked) == 0)
        still_stale = current_time - mtime_seconds(locked) >= static_cast<double>(MODEL_DOWNLOAD_STALE_SECONDS);
      try {
        _unlock_download_handle(fd);
      } catch (const std::system_error&) {
      }
      ::close(fd);
      if (!still_stale) continue;
      if (::unlink(native.constData()) != 0) continue;
      removed_paths.append(path);
    }
  }
  return removed_paths;
}

namespace {

// What one download transaction holds; released on every exit, each step
// ignoring its own failure.
struct DownloadTransaction {
  int transaction_lock = -1;
  QString lock_path;
  int tmp_handle = -1;
  QString tmp_path;
  bool tmp_locked = false;
  // Unwinding from a failure: the lock file goes too, still under the lock.
  const int exceptions_at_start = std::uncaught_exceptions();

  ~DownloadTransaction() {
    if (tmp_handle >= 0) {
      if (tmp_locked) {
        try {
          ModelManager::_unlock_download_handle(tmp_handle);
        } catch (...) {
        }
      }
      ::close(tmp_handle);
    }
    if (!tmp_path.isEmpty()) ::unlink(QFile::encodeName(tmp_path).constData());
    if (transaction_lock >= 0) {
      if (std::uncaught_exceptions() > exceptions_at_start) ::unlink(QFile::encodeName(lock_path).constData());
      try {
        ModelManager::_release_model_download_lock(transaction_lock);
      } catch (...) {
      }
    }
  }
};

}  // namespace

void ModelManager::cancel_downloads() { _downloads_cancelled->store(true); }

ModelOperationResult ModelManager::download_model(const QString& model_id, ModelSettingsStore* auth_manager,
                                                  const ModelProgressCallback& progress_callback) const {
  const TranscriptionModelSpec* found = get_transcription_model_spec(model_id);
  if (found == nullptr) throw ModelDownloadError("Unknown transcription model.", "model_download_failed");
  const TranscriptionModelSpec& spec = *found;
  // Nothing is asked of any host for a file the build could not verify.
  if (!_can_download(spec))
    throw ModelDownloadError("This build has no verified download for this model.", "model_download_unavailable");

  const QString installed_dir = _installed_models_dir(auth_manager);
  if (!QDir().mkpath(installed_dir)) throw os_error(errno ? errno : EACCES, installed_dir);
  const QString destination = join(installed_dir, spec.filename);

  const std::shared_ptr<std::atomic<bool>> cancel_flag = _downloads_cancelled;
  auto cancelled = [cancel_flag] { return cancel_flag->load(); };
  DownloadTransaction tx;
  try {
    if (cancelled()) throw ModelDownloadError("Model download was cancelled.");
    tx.lock_path = _model_download_lock_path(installed_dir, spec);
    tx.transaction_lock =
        _acquire_model_download_lock(installed_dir, spec, MODEL_DOWNLOAD_LOCK_TIMEOUT_SECONDS, cancelled);
    cleanup_stale_model_downloads(auth_manager);
    if (_model_file_available(installed_dir, spec, true))
      return ModelOperationResult{QStringLiteral("already_installed"), spec.id, destination};

    const QString url = url_safety::normalize_https_url(model_catalog::model_download_url(spec, _model_base_url()));
    if (url.isEmpty()) throw ModelDownloadError("Model download URL is invalid.", "model_download_url_invalid");

    tx.tmp_handle = create_download_temp(installed_dir, spec.filename, tx.tmp_path);
    _lock_download_handle(tx.tmp_handle);
    tx.tmp_locked = true;

    digest::Sha256Stream sha;
    std::int64_t downloaded = 0;
    const std::int64_t chunk_size = std::max<std::int64_t>(1, _options.chunk_size);
    QByteArray pending;
    auto write_chunk = [&](const char* data, std::int64_t size) {
      if (size <= 0) return;
      const std::int64_t next_downloaded = downloaded + size;
      if (next_downloaded > spec.size_bytes)
        throw ModelDownloadError("Downloaded model exceeds the catalog size.", "model_size_mismatch");
      write_all(tx.tmp_handle, data, static_cast<std::size_t>(size), tx.tmp_path);
      sha.update(data, static_cast<std::size_t>(size));
      downloaded = next_downloaded;
      if (progress_callback) progress_callback(downloaded, spec.size_bytes, spec.id);
    };

    // A hook that throws stops the transfer; send() rethrows its exception.
    HttpRequest request;
    request.method = "GET";
    request.url = url.toStdString();
    request.connect_timeout = _options.connect_timeout;
    request.read_timeout = _options.read_timeout;
    request.is_cancelled = cancelled;
    request.on_headers = [&](const HttpResponse& response) {
      if (response.status >= 400)
        throw Error("http_error_status",
                    status_error_text(response.status, response.url.empty() ? request.url : response.url));
      return true;
    };
    request.on_body = [&](const char* data, size_t size) {
      pending.append(data, static_cast<qsizetype>(size));
      while (pending.size() >= chunk_size) {
        write_chunk(pending.constData(), chunk_size);
        pending.remove(0, static_cast<qsizetype>(chunk_size));
      }
      return true;
    };

    {
      const std::shared_ptr<HttpClient> client =
          _options.requests_provider ? _options.requests_provider() : http_sessions::default_requests();
      const bool own_session = client->has_session_factory();
      const std::shared_ptr<HttpSession> session =
          own_session ? client->create_session() : std::static_pointer_cast<HttpSession>(client);
      struct CloseSession {
        const std::shared_ptr<HttpSession>& session;
        bool own;
        ~CloseSession() {
          if (own) ThreadLocalRequestsSessionPool::_close_client(session);
        }
      } close_session{session, own_session};
      session->send(request);
    }
    write_chunk(pending.constData(), pending.size());
    pending.clear();

    if (downloaded != spec.size_bytes)
      throw ModelDownloadError("Downloaded model size does not match the catalog.", "model_size_mismatch");
    if (sha.hex_digest() != text_utils::lower(spec.sha256))
      throw ModelDownloadError("Downloaded model checksum does not match the catalog.", "model_checksum_mismatch");

    // Durable before it is trusted: the ready entry records size and time
    // only, so the data must be on disk before the name points at it.
    if (::fsync(tx.tmp_handle) != 0) throw os_error(errno, tx.tmp_path);
    _unlock_download_handle(tx.tmp_handle);
    tx.tmp_locked = false;
    const int handle = tx.tmp_handle;
    tx.tmp_handle = -1;
    if (::close(handle) != 0) throw os_error(errno, tx.tmp_path);

    if (::rename(QFile::encodeName(tx.tmp_path).constData(), QFile::encodeName(destination).constData()) != 0)
      throw os_error(errno, destination);
    tx.tmp_path.clear();
    atomic_file::sync_directory(installed_dir);

    _record_verified_file(installed_dir,
                          Json{{"name", spec.filename}, {"size", spec.size_bytes}, {"sha256", spec.sha256}});
    if (available_model_path(active_model_id(auth_manager), auth_manager).isEmpty())
      _persist_active_model(auth_manager, spec.id);
    return ModelOperationResult{QStringLiteral("downloaded"), spec.id, destination};
  } catch (const ModelDownloadError&) {
    throw;
  } catch (const std::exception& e) {
    if (cancelled())
      throw ModelDownloadError("Model download was cancelled.", "model_download_failed", std::current_exception());
    throw ModelDownloadError(e.what(), "model_download_failed", std::current_exception());
  } catch (...) {
    throw ModelDownloadError("Model download failed.", "model_download_failed", std::current_exception());
  }
}

}  // namespace pv
