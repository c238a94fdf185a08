// ModelManager: model download under a per-model lock file, and the
// clean-up of abandoned temporary download files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <set>
#include <thread>
#include <vector>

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

QString ModelManager::_model_base_url() const { return trimmed_text(json::member(_embedded_config(), "base_url")); }

bool ModelManager::_can_download(const TranscriptionModelSpec& spec) const {
  static const QRegularExpression hex64(QStringLiteral("^[0-9a-fA-F]{64}$"));
  return !_model_base_url().isEmpty() && hex64.match(spec.sha256).hasMatch();
}

const TranscriptionModelSpec* ModelManager::first_model_offer() const {
  const TranscriptionModelSpec* smallest = nullptr;
  for (const TranscriptionModelSpec& spec : model_catalog::TRANSCRIPTION_MODELS())
    if (_can_download(spec) && (!smallest || spec.size_bytes < smallest->size_bytes)) smallest = &spec;
  return smallest;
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

QString ModelManager::_model_partial_path(const QString& models_dir, const TranscriptionModelSpec& spec) {
  return join(models_dir, QStringLiteral(".") + QFileInfo(spec.filename).fileName() +
                              QString::fromLatin1(MODEL_DOWNLOAD_PARTIAL_SUFFIX));
}

QString ModelManager::_partial_model_file(const QString& entry_name) {
  const QString suffix = QString::fromLatin1(MODEL_DOWNLOAD_PARTIAL_SUFFIX);
  if (!entry_name.startsWith(u'.') || !entry_name.endsWith(suffix)) return {};
  const QString name = entry_name.mid(1, entry_name.size() - 1 - suffix.size());
  return name.isEmpty() || name.contains(u'/') ? QString() : name;
}

namespace {

QString partial_record_path(const QString& partial_path) {
  const QString suffix = QString::fromLatin1(MODEL_DOWNLOAD_PARTIAL_SUFFIX);
  return partial_path.left(partial_path.size() - suffix.size()) +
         QString::fromLatin1(MODEL_DOWNLOAD_PARTIAL_RECORD_SUFFIX);
}

const TranscriptionModelSpec* catalogue_row_for_file(const QString& filename) {
  for (const TranscriptionModelSpec& spec : model_catalog::TRANSCRIPTION_MODELS())
    if (spec.filename == filename) return &spec;
  return nullptr;
}

std::optional<Json> read_partial_record(const QString& path) {
  const std::optional<QByteArray> bytes = posix_file::read_regular(path, 64 * 1024);
  if (!bytes) return std::nullopt;
  std::optional<Json> record = json::try_parse(std::string_view(bytes->constData(), bytes->size()));
  if (!record || !record->is_object()) return std::nullopt;
  return record;
}

// The record names this row's file: its size and digest (and, when given,
// the address it comes from).
bool record_is_for(const std::optional<Json>& record, const TranscriptionModelSpec& spec,
                   const QString& url = QString()) {
  if (!record) return false;
  if (int_or(json::member(*record, "size_bytes"), -1) != spec.size_bytes) return false;
  if (json::string_or(*record, "sha256") != text_utils::lower(spec.sha256)) return false;
  return url.isEmpty() || json::string_or(*record, "url") == url;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes a partial file and its record while holding the partial's byte
// lock, when still_stale says so of the locked file; the paths removed are
// appended.
void remove_partial_if(const QString& path, const std::function<bool(const struct stat&)>& still_stale,
                       QStringList& removed_paths) {
  const int fd = ModelManager::_try_lock_download_path(path);
  if (fd < 0) return;
  const QByteArray native = QFile::encodeName(path);
  struct stat locked {};
  struct stat named {};
  if (::fstat(fd, &locked) == 0 && ::lstat(native.constData(), &named) == 0 && same_inode(locked, named) &&
      S_ISREG(locked.st_mode) && still_stale(locked) && ::unlink(native.constData()) == 0) {
    removed_paths.append(path);
    const QString record = partial_record_path(path);
    if (::unlink(QFile::encodeName(record).constData()) == 0) removed_paths.append(record);
  }
  try {
    ModelManager::_unlock_download_handle(fd);
  } catch (const std::system_error&) {
  }
  ::close(fd);
}

// A partial file of ours (named for a catalogue file, or with a record)
// that nobody resumed for a week, or whose record no longer matches the
// catalogue, which a download would only begin again.
void clean_stale_partial(const QString& dir, const QString& entry_name, double current_time,
                         QStringList& removed_paths) {
  const QString path = join(dir, entry_name);
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const QString model_file = ModelManager::_partial_model_file(entry_name);
  const TranscriptionModelSpec* row = catalogue_row_for_file(model_file);
  const std::optional<Json> record = read_partial_record(partial_record_path(path));
  if (!row && !record) return;
  const bool unusable = !row || !record_is_for(record, *row);
  auto too_old = [current_time](const struct stat& s) {
    return current_time - mtime_seconds(s) >= static_cast<double>(MODEL_DOWNLOAD_PARTIAL_STALE_SECONDS);
  };
  if (!unusable && !too_old(st)) return;
  remove_partial_if(path, [&](const struct stat& locked) { return unusable || too_old(locked); }, removed_paths);
}

// A record whose partial file is gone, left by an interrupted removal.
void clean_orphan_partial_record(const QString& dir, const QString& entry_name, double current_time,
                                 QStringList& removed_paths) {
  const QString record_suffix = QString::fromLatin1(MODEL_DOWNLOAD_PARTIAL_RECORD_SUFFIX);
  const QString path = join(dir, entry_name);
  const QString partial = path.left(path.size() - record_suffix.size()) +
                          QString::fromLatin1(MODEL_DOWNLOAD_PARTIAL_SUFFIX);
  struct stat st {};
  const QByteArray native = QFile::encodeName(path);
  if (posix_file::lexists(partial) || ::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (current_time - mtime_seconds(st) < static_cast<double>(MODEL_DOWNLOAD_PARTIAL_STALE_SECONDS)) return;
  if (::unlink(native.constData()) == 0) removed_paths.append(path);
}

}  // namespace

std::int64_t ModelManager::_kept_download_bytes(const QString& models_dir, const TranscriptionModelSpec& spec) const {
  const QString partial = _model_partial_path(models_dir, spec);
  struct stat st {};
  if (::lstat(QFile::encodeName(partial).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (st.st_size <= 0 || st.st_size > spec.size_bytes) return 0;
  // The download asks again only for bytes its record says are of this
  // file from this address.
  const QString url = url_safety::normalize_https_url(model_catalog::model_download_url(spec, _model_base_url()));
  if (url.isEmpty() || !record_is_for(read_partial_record(partial_record_path(partial)), spec, url)) return 0;
  return st.st_size;
}

QStringList ModelManager::cleanup_stale_model_downloads(const ModelSettingsStore* auth_manager,
                                                        std::optional<double> now) const {
  const double current_time = now ? *now : wall_seconds();
  const QString record_suffix = QString::fromLatin1(MODEL_DOWNLOAD_PARTIAL_RECORD_SUFFIX);
  QStringList removed_paths;
  std::set<QString> checked_dirs;
  for (const QString& lookup_dir : _model_lookup_dirs(auth_manager)) {
    const QString dir = absolute(lookup_dir);
    if (dir.isEmpty() || !checked_dirs.insert(dir).second) continue;
    const QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : names) {
      if (!_partial_model_file(name).isEmpty()) {
        clean_stale_partial(dir, name, current_time, removed_paths);
        continue;
      }
      if (name.startsWith(u'.') && name.endsWith(record_suffix)) {
        clean_orphan_partial_record(dir, name, current_time, removed_paths);
        continue;
      }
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

constexpr std::size_t HASH_BLOCK_BYTES = 1 << 20;
// A clean-up holds a partial's byte lock only for a moment.
constexpr auto PARTIAL_LOCK_WAIT = std::chrono::seconds(1);

// A reply that cannot continue the bytes kept: the download begins again at
// the first byte.
struct RestartFromFirstByte {};

// The model's partial file, open, byte-locked, and still the file at its
// name (a clean-up may have removed it before the lock was ours). A link at
// the name is removed, never written through.
int open_partial(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A folder or FIFO planted at the name would fail every download.
    if (!posix_file::clear_planted(path)) throw os_error(EEXIST, path);
    // Non-blocking: a FIFO that appears in between is never waited on.
    int fd = ::open(native.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
      fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ELOOP) {
      ::unlink(native.constData());
      continue;
    }
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) throw os_error(errno, path);
    try {
      struct stat opened {};
      if (::fstat(fd, &opened) != 0) throw os_error(errno, path);
      if (!S_ISREG(opened.st_mode)) {
        ::close(std::exchange(fd, -1));
        continue;
      }
      if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) throw os_error(errno, path);
      const auto deadline = std::chrono::steady_clock::now() + PARTIAL_LOCK_WAIT;
      for (;;) {
        try {
          ModelManager::_lock_download_handle(fd);
          break;
        } catch (const std::system_error& e) {
          if (!ModelManager::_download_lock_is_contended(e) || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      struct stat named {};
      if (::lstat(native.constData(), &named) == 0 && same_inode(named, opened)) return fd;
      ModelManager::_unlock_download_handle(fd);
      ::close(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  throw os_error(EAGAIN, path);
}

// The digest of the bytes kept, read back from the file.
void hash_kept_bytes(int fd, std::int64_t size, digest::Sha256Stream& sha, const std::function<bool()>& cancelled,
                     const QString& path) {
  std::vector<char> block(HASH_BLOCK_BYTES);
  std::int64_t offset = 0;
  while (offset < size) {
    if (cancelled()) throw ModelDownloadError("Model download was cancelled.");
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, HASH_BLOCK_BYTES));
    const ssize_t got = ::pread(fd, block.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw os_error(errno, path);
    if (got == 0) throw os_error(EIO, path);
    sha.update(block.data(), static_cast<std::size_t>(got));
    offset += got;
  }
}

// RFC 9110 Content-Range of a 206 that carries exactly the bytes from first
// to the end of a file of size bytes ("bytes first-last/size", or "/*" for a
// length the host does not give).
bool content_range_is(const std::optional<std::string>& value, std::int64_t first, std::int64_t size) {
  if (!value) return false;
  const QString got = text_utils::lower(QString::fromStdString(*value));
  const QString range = QStringLiteral("bytes %1-%2/").arg(first).arg(size - 1);
  return got == range + QString::number(size) || got == range + QStringLiteral("*");
}

// What one download transaction holds; released on every exit, each step
// ignoring its own failure.
struct DownloadTransaction {
  int transaction_lock = -1;
  QString lock_path;
  int partial = -1;
  QString partial_path;
  QString record_path;
  bool partial_locked = false;
  // Bytes that are still a prefix of the file stay for the next download;
  // a file shown not to be the model, or the user's own cancel, goes.
  bool keep_partial = true;
  std::shared_ptr<std::atomic<bool>> discarded;
  // Unwinding from a failure: the lock file goes too, still under the lock.
  const int exceptions_at_start = std::uncaught_exceptions();

  ~DownloadTransaction() {
    if (partial >= 0) {
      struct stat st {};
      const bool keep = keep_partial && !discarded->load() && ::fstat(partial, &st) == 0 && st.st_size > 0;
      if (keep) {
        ::fsync(partial);
      } else {
        // Under the partial's lock, so a clean-up never finds half of it.
        ::unlink(QFile::encodeName(partial_path).constData());
        ::unlink(QFile::encodeName(record_path).constData());
      }
      if (partial_locked) {
        try {
          ModelManager::_unlock_download_handle(partial);
        } catch (...) {
        }
      }
      ::close(partial);
    }
    if (transaction_lock >= 0) {
      if (std::uncaught_exceptions() > exceptions_at_start) ::unlink(QFile::encodeName(lock_path).constData());
      try {
        ModelManager::_release_model_download_lock(transaction_lock);
      } catch (...) {
      }
    }
  }
};

// A download's place among the running ones, for the user's cancel.
class RunningDownload {
 public:
  RunningDownload(ModelManager::DownloadCancels& cancels, const QString& model_id)
      : _cancels(cancels), _flag(std::make_shared<std::atomic<bool>>(false)) {
    std::lock_guard lock(_cancels.lock);
    _entry = _cancels.running.emplace(model_id, _flag);
  }
  ~RunningDownload() {
    std::lock_guard lock(_cancels.lock);
    _cancels.running.erase(_entry);
  }
  RunningDownload(const RunningDownload&) = delete;
  RunningDownload& operator=(const RunningDownload&) = delete;
  const std::shared_ptr<std::atomic<bool>>& flag() const { return _flag; }

 private:
  ModelManager::DownloadCancels& _cancels;
  std::shared_ptr<std::atomic<bool>> _flag;
  std::multimap<QString, std::shared_ptr<std::atomic<bool>>>::iterator _entry;
};

}  // namespace

void ModelManager::cancel_downloads() { _cancels->quit.store(true); }

bool ModelManager::cancel_download(const QString& model_id) {
  std::lock_guard lock(_cancels->lock);
  const auto [first, last] = _cancels->running.equal_range(model_id);
  for (auto it = first; it != last; ++it) it->second->store(true);
  return first != last;
}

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

  const std::shared_ptr<DownloadCancels> cancels = _cancels;
  const RunningDownload running(*cancels, spec.id);
  const std::shared_ptr<std::atomic<bool>> discarded = running.flag();
  auto cancelled = [cancels, discarded] { return cancels->quit.load() || discarded->load(); };
  DownloadTransaction tx;
  tx.discarded = discarded;
  try {
    if (cancelled()) throw ModelDownloadError("Model download was cancelled.");
    tx.lock_path = _model_download_lock_path(installed_dir, spec);
    tx.transaction_lock =
        _acquire_model_download_lock(installed_dir, spec, MODEL_DOWNLOAD_LOCK_TIMEOUT_SECONDS, cancelled);
    cleanup_stale_model_downloads(auth_manager);
    const QString partial_path = _model_partial_path(installed_dir, spec);
    const QString record_path = partial_record_path(partial_path);
    if (_model_file_available(installed_dir, spec, true)) {
      // Under the model lock nobody resumes it: a partial of a file that is
      // there is of no use.
      ::unlink(QFile::encodeName(partial_path).constData());
      ::unlink(QFile::encodeName(record_path).constData());
      return ModelOperationResult{QStringLiteral("already_installed"), spec.id, destination};
    }

    const QString url = url_safety::normalize_https_url(model_catalog::model_download_url(spec, _model_base_url()));
    if (url.isEmpty()) throw ModelDownloadError("Model download URL is invalid.", "model_download_url_invalid");

    tx.partial_path = partial_path;
    tx.record_path = record_path;
    tx.partial = open_partial(partial_path);
    tx.partial_locked = true;
    struct stat kept_status {};
    if (::fstat(tx.partial, &kept_status) != 0) throw os_error(errno, partial_path);
    std::int64_t downloaded = kept_status.st_size;
    // Bytes of another file, or more than the whole: begin again.
    if (!record_is_for(read_partial_record(record_path), spec, url) || downloaded > spec.size_bytes) {
      if (::ftruncate(tx.partial, 0) != 0) throw os_error(errno, partial_path);
      downloaded = 0;
      // The record is renamed into place, which a folder there would refuse.
      if (!posix_file::clear_planted(record_path)) throw os_error(EEXIST, record_path);
      atomic_file::write_atomic(
          record_path,
          QByteArray::fromStdString(
              Json{{"url", url}, {"size_bytes", spec.size_bytes}, {"sha256", text_utils::lower(spec.sha256)}}
                  .dump()));
    }
    // A partial in use is not stale, however long ago it was begun.
    ::futimens(tx.partial, nullptr);
    // The first report says where the download starts: the bytes already
    // there show from the first moment, and 0 tells a fresh start.
    if (progress_callback) progress_callback(downloaded, spec.size_bytes, spec.id);
    auto sha = std::make_unique<digest::Sha256Stream>();
    hash_kept_bytes(tx.partial, downloaded, *sha, cancelled, partial_path);
    if (::lseek(tx.partial, downloaded, SEEK_SET) < 0) throw os_error(errno, partial_path);

    const std::int64_t chunk_size = std::max<std::int64_t>(1, _options.chunk_size);
    QByteArray pending;
    // downloaded counts only bytes written whole; a cut trims the file back
    // to it.
    auto write_chunk = [&](const char* data, std::int64_t size) {
      const std::int64_t next_downloaded = downloaded + size;
      if (next_downloaded > spec.size_bytes)
        throw ModelDownloadError("Downloaded model exceeds the catalog size.", "model_size_mismatch");
      write_all(tx.partial, data, static_cast<std::size_t>(size), partial_path);
      sha->update(data, static_cast<std::size_t>(size));
      downloaded = next_downloaded;
    };
    const auto now = [this] { return _options.clock ? _options.clock() : std::chrono::steady_clock::now(); };
    auto last_report = now();
    auto report = [&] {
      last_report = now();
      if (progress_callback) progress_callback(downloaded, spec.size_bytes, spec.id);
    };
    auto begin_again = [&] {
      if (::ftruncate(tx.partial, 0) != 0) throw os_error(errno, partial_path);
      if (::lseek(tx.partial, 0, SEEK_SET) < 0) throw os_error(errno, partial_path);
      sha = std::make_unique<digest::Sha256Stream>();
      downloaded = 0;
      report();
    };
    // What arrived before a cut is a prefix of the file all the same.
    auto keep_arrived_bytes = [&]() noexcept {
      try {
        if (::ftruncate(tx.partial, downloaded) != 0 || ::lseek(tx.partial, downloaded, SEEK_SET) < 0) return;
        if (!pending.isEmpty() && downloaded + pending.size() <= spec.size_bytes)
          write_chunk(pending.constData(), pending.size());
      } catch (...) {
        // Best effort: the write it undoes failed already.
        [[maybe_unused]] const int cut = ::ftruncate(tx.partial, downloaded);
      }
      pending.clear();
    };

    // A hook that throws stops the transfer; send() rethrows its exception.
    auto fetch = [&](std::int64_t offset) {
      HttpRequest request;
      request.method = "GET";
      request.url = url.toStdString();
      // Byte offsets are of the file itself, never of an encoded form.
      request.headers = {{"Accept-Encoding", "identity"}};
      if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
      request.connect_timeout = _options.connect_timeout;
      request.read_timeout = _options.read_timeout;
      // Polled through a stall too: what arrived just before it is written
      // and told once the interval is over, so the bar reads what a failure
      // then says was kept.
      request.is_cancelled = [&] {
        if (!pending.isEmpty() && now() - last_report >= _options.progress_interval) {
          write_chunk(pending.constData(), pending.size());
          pending.clear();
          report();
        }
        return cancelled();
      };
      request.on_headers = [&](const HttpResponse& response) {
        const std::string where = response.url.empty() ? request.url : response.url;
        if (offset > 0 && response.status == 416) throw RestartFromFirstByte{};
        if (response.status >= 400) throw Error("http_error_status", status_error_text(response.status, where));
        if (response.status == 206) {
          if (content_range_is(response.header("Content-Range"), offset, spec.size_bytes)) return true;
          if (offset > 0) throw RestartFromFirstByte{};
          throw Error("http_unexpected_range", "206 Partial Content of other bytes than the file for url: " + where);
        }
        // The whole file (a host that ignores ranges) replaces the bytes kept.
        if (offset > 0) begin_again();
        return true;
      };
      request.on_body = [&](const char* data, size_t size) {
        pending.append(data, static_cast<qsizetype>(size));
        while (pending.size() >= chunk_size) {
          write_chunk(pending.constData(), chunk_size);
          pending.remove(0, static_cast<qsizetype>(chunk_size));
          report();
        }
        // A slow line still moves the bar.
        if (!pending.isEmpty() && now() - last_report >= _options.progress_interval) {
          write_chunk(pending.constData(), pending.size());
          pending.clear();
          report();
        }
        return true;
      };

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
      try {
        session->send(request);
      } catch (const RestartFromFirstByte&) {
        throw;
      } catch (...) {
        const std::int64_t reported = downloaded;
        keep_arrived_bytes();
        // What the cut kept is told, so whoever shows the failure can say
        // that the next try goes on from there.
        if (downloaded != reported && !cancelled()) {
          try {
            report();
          } catch (...) {
          }
        }
        throw;
      }
      if (pending.isEmpty()) return;
      write_chunk(pending.constData(), pending.size());
      pending.clear();
      report();
    };

    if (downloaded < spec.size_bytes) {
      try {
        fetch(downloaded);
      } catch (const RestartFromFirstByte&) {
        begin_again();
        fetch(0);
      }
    }

    if (downloaded != spec.size_bytes)
      throw ModelDownloadError("Downloaded model size does not match the catalog.", "model_size_mismatch");
    if (sha->hex_digest() != text_utils::lower(spec.sha256))
      throw ModelDownloadError("Downloaded model checksum does not match the catalog.", "model_checksum_mismatch");

    // Durable before it is trusted: the ready entry records size and time
    // only, so the data must be on disk before the name points at it.
    if (::fsync(tx.partial) != 0) throw os_error(errno, partial_path);
    if (::rename(QFile::encodeName(partial_path).constData(), QFile::encodeName(destination).constData()) != 0)
      throw os_error(errno, destination);
    ::unlink(QFile::encodeName(record_path).constData());
    _unlock_download_handle(tx.partial);
    tx.partial_locked = false;
    const int handle = tx.partial;
    tx.partial = -1;
    if (::close(handle) != 0) throw os_error(errno, destination);
    atomic_file::sync_directory(installed_dir);

    _record_verified_file(installed_dir,
                          Json{{"name", spec.filename}, {"size", spec.size_bytes}, {"sha256", spec.sha256}});
    if (available_model_path(active_model_id(auth_manager), auth_manager).isEmpty())
      _persist_active_model(auth_manager, spec.id);
    return ModelOperationResult{QStringLiteral("downloaded"), spec.id, destination};
  } catch (const ModelDownloadError& e) {
    if (e.reason() == "model_size_mismatch" || e.reason() == "model_checksum_mismatch") tx.keep_partial = false;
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
