/*
 * Fetches an installer over HTTPS, accepts it only if its SHA-256 matches the expected one, and
 * starts it detached with silent switches. install_silent_update runs the whole path:
 * prepare_silent_update_installer reuses a matching file or has _download_installer stream a new
 * one through PartWriter into a ".part" file, and launch_silent_installer hashes the result again
 * before starting it. File names derive from the digest, which is how a later run finds an earlier
 * download. Most failures leave as SilentUpdateError with a reason code, while folder and file
 * replacement problems leave as std::system_error.
 */
#include "core/updates/silent_updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/catalog/model_catalog.h"
#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/config/runtime_settings.h"
#include "core/crash/monitored_operation.h"
#include "core/diagnostics/diag_trace.h"
#include "core/net/http_sessions.h"
#include "core/net/url_safety.h"
#include "core/updates/installer_download_bounds.h"
#include "platform/executables.h"
#include "platform/process.h"
#include "platform/user_temp_dir.h"

namespace pv {

namespace {
// A blank reason, such as "" or spaces only, becomes "silent_update_failed". The constructor below
// uses the result as the error code and, when no message is given, as the message too.
std::string reason_or_default(const std::string& reason) {
  const QString trimmed = QString::fromStdString(reason).trimmed();
  return trimmed.isEmpty() ? std::string("silent_update_failed") : trimmed.toStdString();
}
}  // namespace

SilentUpdateError::SilentUpdateError(const std::string& reason, const std::string& message, std::exception_ptr cause,
                                     std::source_location where)
    : Error(reason_or_default(reason), message.empty() ? reason_or_default(reason) : message, Json::object(),
            std::move(cause), where) {}

}  // namespace pv

namespace pv::silent_updater {

namespace {

constexpr int MAX_REDIRECTS = 10;

std::atomic<qint64> g_max_installer_bytes_override{0};

// Only a positive override counts, so setting zero or a negative number brings back
// MAX_INSTALLER_BYTES.
qint64 max_installer_bytes() {
  const qint64 bytes = g_max_installer_bytes_override.load();
  return bytes > 0 ? bytes : MAX_INSTALLER_BYTES;
}

[[noreturn]] void fail(const char* reason, const std::string& message, std::exception_ptr cause = nullptr) {
  throw SilentUpdateError(reason, message, std::move(cause));
}

// A steady clock, so that a change of the system time neither ends a download early nor extends
// it. The values are only good for differences.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void make_private_dir(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  // An existing folder is normal on a second run, so EEXIST passes. mkdir reports EEXIST for a
  // file or a link too, and leaves the mode of an existing folder alone, which is why the check
  // below follows in both cases.
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + path.toStdString());
  // Only a real folder of ours with no access for others may hold an
  // installer that is launched later.
  if (!user_temp_dir::is_own_folder(path, true))
    throw std::system_error(EPERM, std::generic_category(), path.toStdString() + " is not a private folder");
}

// The result is ignored on purpose: callers are already reporting another failure or only tidying
// up, and a missing file is fine.
void remove_quietly(const QString& path) { QFile::remove(path); }

// A status outside 2xx, as the HTTP client would report it.
[[noreturn]] void fail_status(int status, const std::string& url) {
  const std::string message = "HTTP error " + std::to_string(status) + " for url: " + url;
  // 404 gives "installer_unavailable", 503 gives "download_failed", and so does a 3xx that arrived
  // without a Location header. The status itself travels in the attributes.
  SilentUpdateError error(status >= 400 && status < 500 ? "installer_unavailable" : "download_failed", message);
  error.attributes()["status"] = status;
  throw error;
}

// Zero stands for an unknown length: header missing, not a number, or not positive. PartWriter
// then reports no progress per block.
qint64 content_length(const HttpResponse& response) {
  const auto value = response.header("Content-Length");
  if (!value) return 0;
  bool ok = false;
  const qint64 length = QString::fromStdString(*value).trimmed().toLongLong(&ok);
  return ok && length > 0 ? length : 0;
}

// One transfer into the part file: the body is hashed and written in whole
// blocks so that progress moves once per block.
class PartWriter {
 public:
  // _last_block_at is set by calling _clock, so _clock must stay declared before it. The stall
  // timer therefore starts at construction, and time spent on redirects and waiting for headers
  // counts towards it. The progress callback is kept by reference and must outlive the writer.
  PartWriter(QString part_path, const ProgressCallback& progress, std::optional<double> deadline,
             std::optional<double> stall_seconds, std::function<double()> clock)
      : _path(std::move(part_path)),
        _progress(progress),
        _deadline(deadline),
        _stall_seconds(stall_seconds),
        _clock(std::move(clock)),
        _last_block_at(_clock()) {}
  ~PartWriter() { close(); }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  void open(qint64 expected_length) {
    _expected = expected_length;
    try {
      // Mode 0600 leaves the part file without execute permission while its content is still
      // unchecked.
      _fd = posix_file::create_fresh(_path, 0600);
    } catch (const std::system_error& e) {
      fail("download_write_failed", e.what(), std::current_exception());
    }
  }
  bool is_open() const { return _fd >= 0; }

  void feed(const char* data, size_t size) {
    while (size > 0) {
      // The limits are checked at the start of each block, not for each chunk. A chunk of two and
      // a half blocks arriving on an empty buffer is checked three times, flushed twice, and
      // leaves half a block waiting for the next call or for finish().
      if (_block.isEmpty()) check_deadline();
      const size_t take = std::min(size, static_cast<size_t>(DOWNLOAD_BLOCK_BYTES - _block.size()));
      _block.append(data, static_cast<qsizetype>(take));
      data += take;
      size -= take;
      if (_block.size() == DOWNLOAD_BLOCK_BYTES) flush_block();
    }
  }

  // The end of the body: the last partial block, then the final empty read.
  // The bytes reach the disk before the part file may be renamed.
  void finish() {
    if (!_block.isEmpty()) flush_block();
    // A body that arrived in full still fails if the deadline passed before this point.
    check_deadline();
    // The descriptor is given up before sync_and_close takes it, so that a later close(), from an
    // error handler or the destructor, cannot close the same number twice.
    const int fd = std::exchange(_fd, -1);
    try {
      atomic_file::sync_and_close(fd, _path);
    } catch (const std::system_error& e) {
      fail("download_write_failed", e.what(), std::current_exception());
    }
  }

  // May be called repeatedly; after finish() or a first close() it does nothing.
  void close() {
    if (_fd >= 0) ::close(std::exchange(_fd, -1));
  }
  qint64 bytes() const { return _bytes; }
  QString hex_digest() { return _digest.hex_digest(); }

  bool past_deadline() const {
    // With neither limit set, the clock is not read and the transfer may take as long as it likes.
    // Both limits are strict: a deadline of 620 is not yet past at exactly 620.
    if (!_deadline && !_stall_seconds) return false;
    const double now = _clock();
    return (_deadline && now > *_deadline) || stalled(now);
  }
  const char* timeout_message() const {
    // Meant for use once past_deadline() was true. If both limits have run out, the stall is the
    // one named.
    return stalled(_clock()) ? "Installer download stalled." : "Installer download exceeded its time limit.";
  }

 private:
  // Only a flushed block resets the timer, so bytes that trickle in without filling a block still
  // count as a stall. With a limit of 30 and the last block at 100, 130 is still in time and 130.5
  // is not.
  bool stalled(double now) const { return _stall_seconds && now - _last_block_at > *_stall_seconds; }

  void check_deadline() {
    if (past_deadline()) fail("download_timeout", timeout_message());
  }

  void flush_block() {
    // Hashing the same buffer that is written makes the digest cover the file's bytes in order,
    // with no second read of the file.
    _digest.update(_block);
    try {
      posix_file::write_all(_fd, _block, _path);
    } catch (const std::system_error& e) {
      fail("download_write_failed", e.what(), std::current_exception());
    }
    _bytes += _block.size();
    _block.clear();
    _last_block_at = _clock();
    // Held at 99 because 100 is reported only after the launch. With 5 MB of 20 MB written this
    // gives 25; a body longer than announced stays at 99. The test for zero also guards the
    // division.
    if (_expected != 0) _report_progress(_progress, std::min<qint64>(99, _bytes * 100 / _expected));
  }

  const QString _path;
  int _fd = -1;
  const ProgressCallback& _progress;
  std::optional<double> _deadline;
  std::optional<double> _stall_seconds;
  std::function<double()> _clock;
  double _last_block_at = 0;
  digest::Sha256Stream _digest;
  QByteArray _block;
  qint64 _expected = 0;
  qint64 _bytes = 0;
};

// Sorts a transport failure: connection-level ones and a time-out while
// connecting are download failures, a stalled response is a write failure.
[[noreturn]] void fail_transport(const HttpTransportError& e) {
  // current_exception() is only set while an exception is being handled, so this has to be called
  // from inside a catch block.
  const std::exception_ptr cause = std::current_exception();
  if (e.kind() == HttpTransportError::Kind::ResponseTooLarge)
    fail("installer_too_large", "Installer download exceeded its size limit.", cause);
  if (e.kind() == HttpTransportError::Kind::Timeout && !e.while_connecting())
    fail("download_write_failed", e.what(), cause);
  fail("download_failed", e.what(), cause);
}

}  // namespace

void set_max_installer_bytes_for_testing(qint64 bytes) { g_max_installer_bytes_override = bytes; }

QString normalize_sha256(const Json& value) {
  // Lower case matters: digests are later compared as plain strings with the hex form computed
  // here. A wrong length or a character outside 0-9 and a-f gives an empty string, which callers
  // treat as no digest.
  const QString text = loose_value::text_form(value).trimmed().toLower();
  if (text.size() != 64) return {};
  for (const QChar c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return {};
  return text;
}

// Only works out the path and creates nothing, unlike _ensure_update_dir, so cleaning up does not
// leave a new folder behind.
QString _update_dir() { return QDir(user_temp_dir::path()).filePath(QStringLiteral("Parlovance/updates")); }

QString _ensure_update_dir() {
  const QString base = user_temp_dir::path();
  const QString product = QDir(base).filePath(QStringLiteral("Parlovance"));
  // mkdir creates one level at a time, so the parent comes first, and each level is checked to be
  // private.
  make_private_dir(product);
  const QString updates = QDir(product).filePath(QStringLiteral("updates"));
  make_private_dir(updates);
  return updates;
}

QString _installer_file_name(const QString& normalized_sha256) {
  // The name holds only the first 12 of the 64 digits, so it merely finds a candidate;
  // _is_verified_installer decides on the full digest.
  return executables::executable_name(QLatin1String(INSTALLER_PREFIX) + normalized_sha256.left(12) +
                                      QStringLiteral(".exe"));
}

QString _sha256_file(const QString& path) { return digest::sha256_file_hex(path); }

// The expected digest must already be normalised. A file that cannot be read counts as not
// verified, which leads to a new download instead of an error.
bool _is_verified_installer(const QString& path, const QString& expected_sha256) {
  if (!QFileInfo::exists(path)) return false;
  try {
    return _sha256_file(path) == expected_sha256;
  } catch (const std::system_error&) {
    return false;
  }
}

void _remove_stale_installers(const QString& update_dir, const QString& keep) {
  const QDir dir(update_dir);
  // The pattern fixes only the start of the name, so a leftover with a longer ending such as
  // ".part" matches too. Hidden and System widen the listing to hidden files and broken links.
  const QStringList names =
      dir.entryList({QLatin1String(INSTALLER_PREFIX) + u'*'}, QDir::AllEntries | QDir::Hidden | QDir::System);
  for (const QString& name : names) {
    const QString path = dir.filePath(name);
    // Absolute paths are compared so that a relative and a full spelling of the same file agree.
    // An empty keep spares nothing.
    if (!keep.isEmpty() && QFileInfo(path).absoluteFilePath() == QFileInfo(keep).absoluteFilePath()) continue;
    remove_quietly(path);
  }
}

// Progress is a side matter: whatever the callback throws is swallowed here, so it cannot abort a
// download.
void _report_progress(const ProgressCallback& progress_callback, double value) noexcept {
  if (!progress_callback) return;
  try {
    // NaN would pass through the clamp, and converting it to int is undefined. Other values are
    // cut and bounded: 42.9 gives 42, -3 gives 0, 150 gives 100.
    if (std::isnan(value)) return;
    const double clamped = std::clamp(std::trunc(value), 0.0, 100.0);
    progress_callback(static_cast<int>(clamped));
  } catch (...) {
  }
}

// Expects a normalised digest and returns the number of bytes written. The target name is only
// filled by a rename after the digest has matched, so a partial download never appears under it.
qint64 _download_installer(const QString& url, const QString& target_path, const QString& expected_sha256,
                           const ProgressCallback& progress_callback, std::optional<double> deadline,
                           const DownloadOptions& options) {
  const QString part_path = target_path + QStringLiteral(".part");
  if (QFileInfo::exists(part_path) && !QFile::remove(part_path))
    throw std::system_error(EACCES, std::generic_category(), "cannot remove " + part_path.toStdString());

  std::shared_ptr<HttpSession> session = options.session;
  // A session created here is closed on each way out of the transfer; one passed in by the caller
  // stays open.
  const bool own_session = !session;
  if (own_session) session = http_sessions::default_requests()->create_session();
  const std::function<double()> clock = options.monotonic_clock ? options.monotonic_clock : steady_seconds;

  _report_progress(progress_callback, 0);
  PartWriter writer(part_path, progress_callback, deadline, options.stall_seconds, clock);

  try {
    // Redirects are followed here rather than by the client, so that every
    // address is checked before anything of its body is written.
    QString current = url;
    for (int hop = 0;; ++hop) {
      HttpRequest request;
      request.url = current.toStdString();
      // "identity" keeps the client from asking for a content coding: the
      // digest is of the body exactly as the server holds it.
      request.headers = {{"User-Agent", "Parlovance-Updater"},
                         {"Accept", "application/octet-stream,*/*"},
                         {"Accept-Encoding", "identity"}};
      request.connect_timeout = options.connect_timeout;
      request.read_timeout = options.read_timeout;
      request.follow_redirects = false;
      // An announced length above the bound fails before the part file
      // exists; an endless body stops at the bound.
      request.max_body_bytes = max_installer_bytes();
      // Polled during waits too, so a trickling server cannot outlast the deadline.
      request.is_cancelled = [&] { return writer.past_deadline(); };
      // These two record why on_headers refused the response. send() then ends with a Cancelled
      // error, the same kind a passed deadline causes, and they tell the cases apart.
      int refused_status = 0;
      std::string location;
      request.on_headers = [&](const HttpResponse& response) {
        if (response.status >= 300 && response.status < 400) {
          if (const auto to = response.header("Location")) {
            location = *to;
            return false;
          }
        }
        if (response.status < 200 || response.status > 299) {
          refused_status = response.status;
          return false;
        }
        // Reached only for a 2xx status, so the body of a redirect or an error page never gets
        // into the part file.
        writer.open(content_length(response));
        return true;
      };
      request.on_body = [&](const char* data, size_t size) {
        writer.feed(data, size);
        return true;
      };
      try {
        session->send(request);
      } catch (const HttpTransportError& e) {
        // A Cancelled error is expected when the hook stopped the exchange for a redirect or a
        // refused status. Without either it came from elsewhere, such as the deadline poll, and
        // goes on to the outer handlers.
        if (e.kind() != HttpTransportError::Kind::Cancelled || (location.empty() && refused_status == 0)) throw;
      }
      if (!location.empty()) {
        // Location may be relative: "b.exe" received for /files/a.exe becomes /files/b.exe on the
        // same host. The result must pass the same HTTPS check as the first address before it is
        // requested.
        const QString next = QUrl(current).resolved(QUrl(QString::fromStdString(location))).toString();
        current = url_safety::normalize_https_url(next);
        if (current.isEmpty()) fail("unsafe_redirect", "Installer download did not resolve to a safe HTTPS URL.");
        // At most ten requests are sent: hop counts from 0, so a redirect answered at hop 9 makes
        // 9 + 1 reach the limit.
        if (hop + 1 >= MAX_REDIRECTS)
          fail("download_failed", "Exceeded " + std::to_string(MAX_REDIRECTS) + " redirects.");
        continue;
      }
      if (refused_status != 0) fail_status(refused_status, current.toStdString());
      if (!writer.is_open()) writer.open(0);  // an empty body never reached the hook
      writer.finish();
      break;
    }
  } catch (const SilentUpdateError&) {
    // Already carries its final reason, so it is passed on unchanged after the cleanup. This
    // handler has to come before the general ones.
    writer.close();
    remove_quietly(part_path);
    if (own_session) ThreadLocalRequestsSessionPool::_close_client(session);
    throw;
  } catch (const HttpTransportError& e) {
    writer.close();
    remove_quietly(part_path);
    if (own_session) ThreadLocalRequestsSessionPool::_close_client(session);
    // The transport only knows that it was cancelled; asking the writer again turns that into a
    // time-out with the message for the limit that ran out.
    if (e.kind() == HttpTransportError::Kind::Cancelled && writer.past_deadline())
      fail("download_timeout", writer.timeout_message(), std::current_exception());
    fail_transport(e);
  } catch (...) {
    writer.close();
    remove_quietly(part_path);
    if (own_session) ThreadLocalRequestsSessionPool::_close_client(session);
    throw;
  }
  if (own_session) ThreadLocalRequestsSessionPool::_close_client(session);

  // Covers the bytes as received, so a body cut short or altered on the way ends here and its part
  // file is deleted.
  if (writer.hex_digest() != expected_sha256) {
    remove_quietly(part_path);
    fail("sha256_mismatch", "Downloaded installer hash does not match release metadata.");
  }
  // Any old file under this name is removed only now, when its verified replacement is ready on
  // disk.
  if (QFileInfo::exists(target_path) && !QFile::remove(target_path))
    throw std::system_error(EACCES, std::generic_category(), "cannot remove " + target_path.toStdString());
  atomic_file::rename_into_place(part_path, target_path);
  // Executable only once its digest has matched.
  ::chmod(QFile::encodeName(target_path).constData(), 0700);
  // Brings the display to 99 even when the length was unknown and no block reported anything.
  _report_progress(progress_callback, 99);
  return writer.bytes();
}

QString prepare_silent_update_installer(const QString& url, const QString& expected_sha256,
                                        const ProgressCallback& progress_callback,
                                        std::optional<double> deadline_seconds, const DownloadOptions& options) {
  // Address and digest are both checked before a folder is created or a request is sent.
  const QString safe_url = url_safety::normalize_https_url(url);
  if (safe_url.isEmpty()) fail("invalid_url", "Update URL is not a safe HTTPS URL.");
  const QString digest = normalize_sha256(Json(expected_sha256.toStdString()));
  if (digest.isEmpty()) fail("missing_installer_sha256", "Installer SHA256 is missing from update metadata.");
  const QString dir = _ensure_update_dir();
  const QString installer = QDir(dir).filePath(_installer_file_name(digest));
  // A matching file from an earlier run is used without any request, so a repeated attempt costs
  // only the hashing.
  if (_is_verified_installer(installer, digest)) {
    _remove_stale_installers(dir, installer);
    ::chmod(QFile::encodeName(installer).constData(), 0700);
    _report_progress(progress_callback, 99);
    return installer;
  }
  std::optional<double> deadline;
  // The caller gives a duration, PartWriter needs a point in time on the same clock: at 500 with
  // 120 seconds allowed the deadline is 620, and a negative duration counts as zero. Time spent
  // hashing an existing file is not included.
  if (deadline_seconds) {
    const double now = options.monotonic_clock ? options.monotonic_clock() : steady_seconds();
    deadline = now + std::max(0.0, *deadline_seconds);
  }
  const qint64 bytes = _download_installer(safe_url, installer, digest, progress_callback, deadline, options);
  // Older installers go only after the new one is in place; a failed download leaves them where
  // they are.
  _remove_stale_installers(dir, installer);
  diag_trace::trace_event("update", "installer.downloaded",
                          Json{{"bytes", bytes}, {"installer_sha256", digest.toStdString()}});
  return installer;
}

void remove_downloaded_installers() {
  QString dir;
  try {
    dir = _update_dir();
  } catch (const std::system_error&) {
    return;  // no private temporary folder: nothing of ours to remove
  }
  QFileInfo info(dir);
  // A missing folder needs no work, and a link is not followed, so that nothing is deleted in the
  // place it points to.
  if (!info.isDir() || info.isSymLink()) return;
  _remove_stale_installers(dir);
}

// ---- launch ----

QString _installer_language(const QString& ui_lang) {
  // Only the bare two-letter codes match, in any case and with spaces around them: " DE " gives
  // german, while "de-AT" falls back to english like any unknown code.
  const QString code = ui_lang.trimmed().toLower();
  if (code == u"de") return QStringLiteral("german");
  if (code == u"es") return QStringLiteral("spanish");
  if (code == u"fr") return QStringLiteral("french");
  if (code == u"it") return QStringLiteral("italian");
  return QStringLiteral("english");
}

QString _installer_model_id(const QString& model_id) {
  if (model_id.trimmed().isEmpty()) return {};
  // The id is taken from the catalogue entry, not from the caller's text. An unknown model gives
  // an empty string, and the installer then gets no model switch.
  const TranscriptionModelSpec* spec = model_catalog::get_transcription_model_spec(Json(model_id.toStdString()));
  return spec ? spec->id : QString();
}

QString _current_install_dir() {
  // Outside a packaged build there is no installation to update, so the result is empty and the
  // /DIR switch is left out.
  if (!runtime_settings::is_packaged_runtime()) return {};
  const QString dir = runtime_settings::get_runtime_base_dir();
  const QString canonical = QFileInfo(dir).canonicalFilePath();
  return canonical.isEmpty() ? dir : canonical;
}

QStringList _installer_arguments(const QString& installer_path, const QString& ui_lang, const QString& model_id,
                                 const QString& install_dir) {
  // The program path comes first, as the argument list of a new process expects. The standard
  // switches are those of Inno Setup: they hide its windows and prompts, prevent a restart and let
  // it close programs that hold its files. Each argument is a separate list entry, so spaces in a
  // path need no quoting here.
  QStringList args{installer_path,
                   QStringLiteral("/VERYSILENT"),
                   QStringLiteral("/SUPPRESSMSGBOXES"),
                   QStringLiteral("/NORESTART"),
                   QStringLiteral("/CLOSEAPPLICATIONS"),
                   QStringLiteral("/FORCECLOSEAPPLICATIONS"),
                   QStringLiteral("/SP-"),
                   QStringLiteral("/LANG=") + _installer_language(ui_lang),
                   QStringLiteral("/PARLOVANCEUPDATE=1")};
  const QString model = _installer_model_id(model_id);
  if (!model.isEmpty()) args << QStringLiteral("/PARLOVANCEMODEL=") + model;
  const QString dir = install_dir.trimmed();
  if (!dir.isEmpty()) {
    const QString absolute = QFileInfo(dir).absoluteFilePath();
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    // canonicalFilePath() is empty for a folder that does not exist; the absolute path is then
    // only tidied as text, so /opt/x/../app becomes /opt/app.
    args << QStringLiteral("/DIR=") + (canonical.isEmpty() ? QDir::cleanPath(absolute) : canonical);
  }
  return args;
}

LaunchedInstaller launch_silent_installer(const QString& installer_path, const QString& ui_lang,
                                          const QString& model_id, const QString& install_dir,
                                          const QString& expected_sha256) {
  if (!QFileInfo::exists(installer_path)) fail("installer_not_found", "Downloaded installer was not found.");
  // An empty digest skips the second check. One that is given but malformed counts as a mismatch,
  // and the file is deleted in that case as well.
  if (!expected_sha256.isEmpty()) {
    // The file could have changed since it was verified: hash it once more.
    const QString expected = normalize_sha256(Json(expected_sha256.toStdString()));
    if (expected.isEmpty() || !_is_verified_installer(installer_path, expected)) {
      remove_quietly(installer_path);
      fail("sha256_mismatch", "Downloaded installer hash does not match release metadata.");
    }
  }
  const QStringList args = _installer_arguments(installer_path, ui_lang, model_id, install_dir);
  pid_t pid = -1;
  try {
    // The file stays in place if the start fails, so another attempt can reuse it without
    // downloading.
    pid = ChildProcess::start_detached(args, QDir::currentPath());
  } catch (const std::system_error& e) {
    fail("installer_launch_failed", e.code().message(), std::current_exception());
  }
  diag_trace::trace_event("update", "installer.launched", Json{{"pid", static_cast<int>(pid)}, {"silent", true}});
  return {installer_path, pid};
}

LaunchedInstaller install_silent_update(const QString& url, const QString& expected_sha256, const QString& ui_lang,
                                        const QString& model_id, const std::optional<QString>& install_dir,
                                        const ProgressCallback& progress_callback, const DownloadOptions& options) {
  const Json context{{"url", url.toStdString()},
                     {"expected_sha256", expected_sha256.toStdString()},
                     {"ui_lang", ui_lang.toStdString()},
                     {"model_id", model_id.toStdString()},
                     {"install_dir", install_dir ? Json(install_dir->toStdString()) : Json(nullptr)}};
  return monitored_operation::run("desktop.update_install", "silent_updater", context, [&] {
    DownloadOptions bounded = options;
    // No overall deadline is passed below, so a slow but steady download may finish; the stall
    // limit is what ends a dead one. A limit set by the caller is kept.
    if (!bounded.stall_seconds) bounded.stall_seconds = INSTALL_DOWNLOAD_STALL_SECONDS;
    const QString installer =
        prepare_silent_update_installer(url, expected_sha256, progress_callback, std::nullopt, bounded);
    // Only an absent value looks up the running installation. An empty string is taken as given
    // and leads to no /DIR switch.
    const QString dir = install_dir ? *install_dir : _current_install_dir();
    LaunchedInstaller launched = launch_silent_installer(installer, ui_lang, model_id, dir, expected_sha256);
    // 100 means that the installer was started, not that it has finished.
    _report_progress(progress_callback, 100);
    return launched;
  });
}

}  // namespace pv::silent_updater
