/*
 * Turns events and exceptions into redacted JSON lines in a size-limited log, and rewrites a
 * separate crash log on request. trace_exception adds its fields and passes through trace_event,
 * which merges the exception's facts, cleans the payload, writes the record and then gives the
 * same cleaned payload to the forward hook. Those stages have separate try blocks, so one that
 * fails does not stop the next. The remembered log folder, rotation and appends belong to
 * trace_lock; the forward hook has its own lock and runs with neither held.
 */
#include "core/diagnostics/diag_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>

#include "core/catalog/assistant_catalog.h"
#include "core/common/error.h"
#include "core/common/failure_report.h"
#include "core/common/json_writer.h"
#include "core/common/posix_file.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_files.h"
#include "core/diagnostics/diag_text.h"

namespace pv::diag_trace {
namespace {

constexpr const char* DEFAULT_ERROR_CODE = "UNEXPECTED_ERROR";
constexpr const char* MISSING_NAME = "unknown";

// Orders rotation and appends; nothing under it traces again.
std::mutex& trace_lock() {
  static std::mutex m;
  return m;
}

// Guards hook_slot alone. Kept apart from trace_lock, so that installing or copying a hook does
// not wait for a log write.
std::mutex& hook_lock() {
  static std::mutex m;
  return m;
}
// Shared ownership lets trace_event copy the pointer under the lock and call the hook after
// releasing it; a replaced hook lives until the last such call ends.
std::shared_ptr<const ForwardHook>& hook_slot() {
  static std::shared_ptr<const ForwardHook> hook;
  return hook;
}

std::atomic<ExceptionFieldsHook>& exception_fields_hook() {
  static std::atomic<ExceptionFieldsHook> hook{nullptr};
  return hook;
}

QString name_or_unknown(std::string_view text) {
  const QString trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  return trimmed.isEmpty() ? QString::fromLatin1(MISSING_NAME) : trimmed;
}

// "~" and %NAME%, ${NAME}, $NAME references; an undefined one stays as written.
QString expand_user_and_vars(QString path) {
  // mid(1) keeps the slash: with the home folder "/home/u", "~/logs" becomes "/home/u/logs".
  // "~name" is left alone.
  if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) path = QDir::homePath() + path.mid(1);
  // Every reference starts with one of these.
  if (!path.contains('%') && !path.contains('$')) return path;
  static const QRegularExpression ref(QStringLiteral(R"(%([^%]+)%|\$\{([^}]+)\}|\$([A-Za-z0-9_]+))"));
  return diag_text::replace_each_match(path, ref, [](const QRegularExpressionMatch& m) {
    // One of the three alternatives matched, so the groups of the other two are empty.
    QString name = m.captured(1);
    if (name.isEmpty()) name = m.captured(2);
    if (name.isEmpty()) name = m.captured(3);
    const QByteArray key = name.toLocal8Bit();
    // A variable that is set but empty is replaced by nothing; only an unset one keeps its written
    // form.
    return qEnvironmentVariableIsSet(key.constData()) ? qEnvironmentVariable(key.constData()) : m.captured();
  });
}

std::int64_t msecs_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

json_writer::Options record_format() {
  json_writer::Options o = json_writer::python_default();
  o.ensure_ascii = false;
  o.allow_nan = true;
  return o;
}

QString resolved_trace_dir() {
  const QString configured = qEnvironmentVariable(_TRACE_DIR_ENV).trimmed();
  // The variable is read for every record, so a change takes effect at the next one. A blank value
  // counts as unset, and a relative one is resolved against the working directory.
  if (configured.isEmpty()) return runtime_settings::get_user_data_dir(true);
  return QDir::cleanPath(QFileInfo(expand_user_and_vars(configured)).absoluteFilePath());
}

// The folder last made for the log and the log's path in it, under
// trace_lock: the folder is made once, and again only when the log's open
// finds it gone.
struct LogFolder {
  QString dir;
  QString file;
};
LogFolder& made_folder() {
  static LogFolder folder;
  return folder;
}

int open_log(const QString& file, struct stat& st) {
  return diag_files::open_file(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, &st);
}

// Moves the log to "<log>.1", in place of an older one.
void rotate_log(const QString& target) {
  const QString rotated = target + QStringLiteral(".1");
  // When the older copy cannot be removed, the log stays in place and later records go on being
  // added to it beyond the limit.
  if (QFileInfo::exists(rotated) && !QFile::remove(rotated)) return;
  std::rename(QFile::encodeName(target).constData(), QFile::encodeName(rotated).constData());
}

// Takes over fd and closes it on every path. Short writes are continued and interrupted ones
// repeated; another failure drops the rest of the line without a report.
void write_all_and_close(int fd, const std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Opens the log for one append, rotated first when it has reached the limit.
// -1 when it cannot be opened.
int open_log_for_append(LogFolder& folder) {
  struct stat st {};
  int fd = open_log(folder.file, st);
  // The open creates the file but not its folder, so ENOENT means that the folder has gone. It is
  // made again and the open repeated once.
  if (fd < 0 && errno == ENOENT && QDir().mkpath(folder.dir)) fd = open_log(folder.file, st);
  if (fd < 0) {
    // A full log that cannot be opened may still be moved aside.
    _rotate_trace_if_needed(folder.file);
    return open_log(folder.file, st);
  }
  // The size is taken before the write, so the last record may pass the limit: at 2097151 bytes a
  // 500-byte line is still appended, giving 2097651, and the next record rotates.
  if (st.st_size < _TRACE_MAX_BYTES) return fd;
  ::close(fd);
  rotate_log(folder.file);
  // If the rename failed, this opens the full log again and the record is still appended to it.
  return open_log(folder.file, st);
}

void write_record(std::string_view component, std::string_view event, const Json& clean) {
  Json record = Json::object();
  // Stamped before trace_lock is taken, so lines from different threads may stand slightly out of
  // time order.
  record["ts"] = _local_timestamp(msecs_now());
  record["component"] = name_or_unknown(component);
  record["event"] = name_or_unknown(event);
  record["payload"] = clean;
  const std::string line = json_writer::dump(record, record_format()) + "\r\n";
  const QString dir = resolved_trace_dir();
  std::lock_guard guard(trace_lock());
  LogFolder& folder = made_folder();
  // The new folder is remembered only after it has been made. On failure this record is dropped
  // and the next one tries again.
  if (folder.dir != dir) {
    if (!QDir().mkpath(dir)) return;
    folder = {dir, QDir(dir).filePath(QLatin1String(_TRACE_FILENAME))};
  }
  const int fd = open_log_for_append(folder);
  if (fd >= 0) write_all_and_close(fd, line);
}

}  // namespace

QString trace_dir() {
  const QString dir = resolved_trace_dir();
  if (!QDir().mkpath(dir)) throw pv::Error("trace_dir_unavailable", "The diagnostics folder cannot be created.");
  return dir;
}

QString crash_log_path() { return QDir(trace_dir()).filePath(QLatin1String(CRASH_LOG_FILENAME)); }

// An empty function stops forwarding. A trace_event that already copied the old hook may still
// call it after this returns, so what the hook uses must outlive such calls.
void set_forward_hook(ForwardHook hook) {
  auto shared = hook ? std::make_shared<const ForwardHook>(std::move(hook)) : nullptr;
  std::lock_guard guard(hook_lock());
  hook_slot() = std::move(shared);
}

void set_exception_fields_hook(ExceptionFieldsHook hook) { exception_fields_hook().store(hook); }

void install_failure_report_hook() { failure_report::set_hook(&trace_exception); }

std::string _local_timestamp(std::int64_t msecs_since_epoch) {
  const std::int64_t secs = msecs_since_epoch / 1000;
  const std::int64_t msecs = msecs_since_epoch % 1000;
  // localtime_r reads the zone once; tzset reads it again, which costs a
  // stat of the zone file, so once a minute is enough to follow a change.
  static std::atomic<std::int64_t> zone_minute{std::numeric_limits<std::int64_t>::min()};
  const std::int64_t minute = secs / 60;
  // The exchange lets the first caller in a new minute refresh the zone while others in that
  // minute skip it: 119999 ms is minute 1, 120000 ms is minute 2. The starting value matches no
  // real minute, so the first call refreshes too.
  if (zone_minute.exchange(minute, std::memory_order_relaxed) != minute) ::tzset();
  const time_t when = static_cast<time_t>(secs);
  struct tm local {};
  if (!::localtime_r(&when, &local)) return {};
  char text[64];
  const int n =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(msecs));
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Takes no lock itself: open_log_for_append calls it with trace_lock held, and locking that mutex
// again on the same thread would deadlock.
void _rotate_trace_if_needed(const QString& target) noexcept {
  try {
    const QFileInfo info(target);
    if (!info.exists() || info.size() < _TRACE_MAX_BYTES) return;
    rotate_log(target);
  } catch (...) {
  }
}

std::string bare_function_name(const char* function_name) {
  if (!function_name) return {};
  std::string name(function_name);
  // The parameter list goes first, as an argument type may hold "::" too. "void
  // pv::Store::load(std::string)" becomes "void pv::Store::load", then "load"; for "int main()",
  // which has no scope, the cut at the space leaves "main".
  const auto paren = name.find('(');
  if (paren != std::string::npos) name.resize(paren);
  const auto scope = name.rfind("::");
  if (scope != std::string::npos) name = name.substr(scope + 2);
  const auto space = name.rfind(' ');
  if (space != std::string::npos) name = name.substr(space + 1);
  return name;
}

Json exception_frames(const std::exception& exc) {
  Json frames = Json::array();
  const auto* error = dynamic_cast<const pv::Error*>(&exc);
  if (!error) return frames;
  // An error carries the one frame that threw it.
  const auto& where = error->where();
  // Only the file's name is kept, so the folders of the build machine stay out of the log.
  frames.push_back({{"module", QFileInfo(QString::fromUtf8(where.file_name())).fileName()},
                    {"function", bare_function_name(where.function_name())},
                    {"line", where.line()}});
  if (frames.size() > EXCEPTION_FRAME_LIMIT) frames.erase(frames.begin() + EXCEPTION_FRAME_LIMIT, frames.end());
  return frames;
}

void trace_event(std::string_view component, std::string_view event, const Json& payload,
                 const std::exception* exc) noexcept {
  Json built = Json::object();
  Json clean = Json::object();
  try {
    if (exc) {
      // Kept as a fallback: if the fields hook throws, the record still carries the caller's
      // payload.
      if (payload.is_object()) built = payload;
      const ExceptionFieldsHook fields = exception_fields_hook().load();
      Json with_fields = fields ? fields(exc) : Json::object();
      // The caller's fields replace the hook's of the same name: "code" "A" from the hook and "B"
      // from the payload give "B". The frames are set afterwards and replace both.
      for (auto it = payload.begin(); payload.is_object() && it != payload.end(); ++it)
        with_fields[it.key()] = it.value();
      built = std::move(with_fields);
      built["exception_frames"] = exception_frames(*exc);
    }
  } catch (...) {
  }
  try {
    // Without an exception the payload is cleaned as it stands.
    clean = sanitize_trace_payload(exc || !payload.is_object() ? built : payload);
    if (!clean.is_object()) clean = Json::object();
  } catch (...) {
    // A payload that could not be cleaned is replaced by an empty object, so the event is still
    // recorded but none of its raw text is.
    clean = Json::object();
  }
  try {
    write_record(component, event, clean);
  } catch (...) {
  }
  try {
    std::shared_ptr<const ForwardHook> hook;
    {
      std::lock_guard guard(hook_lock());
      hook = hook_slot();
    }
    // Called outside hook_lock, so a hook may install another one. A hook that calls trace_event
    // is called again for that event and needs its own way to stop. exc is the caller's object as
    // it stands, not a cleaned copy.
    if (hook && *hook) (*hook)(component, event, clean, exc);
  } catch (...) {
  }
}

void trace_exception(std::string_view component, std::string_view event, std::string_view code,
                     const std::exception* exc, const Json& payload) noexcept {
  try {
    Json p = payload.is_object() ? payload : Json::object();
    QString clean_code = QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size())).trimmed();
    if (clean_code.isEmpty()) clean_code = QString::fromLatin1(DEFAULT_ERROR_CODE);
    // Replaces a "code" already in the payload, and through the merge in trace_event also one
    // supplied by the fields hook.
    p["code"] = clean_code;
    if (exc) p["error_type"] = pv::error_class_name(*exc);
    trace_event(component, event, p, exc);
  } catch (...) {
  }
}

QString write_crash_log(const std::exception& exc, const QString& target_path, const QString& traceback_text) {
  QString target = target_path.trimmed();
  // The default path creates the trace folder; the folder of a given target_path must already
  // exist.
  if (target.isEmpty()) target = crash_log_path();
  QString message = QString::fromUtf8(exc.what()).trimmed();
  if (message.isEmpty()) message = QString::fromStdString(pv::error_class_name(exc));
  // Message and traceback are cleaned separately, so a failure in one leaves the placeholder there
  // and keeps the other.
  QString text = QStringLiteral("FATAL ERROR:\n") + sanitize_log_text_or_placeholder(message) + QStringLiteral("\n\n") +
                 sanitize_log_text_or_placeholder(traceback_text);
  // Line feeds that already follow a carriage return are skipped, so "a\nb\r\nc" becomes
  // "a\r\nb\r\nc" without a doubled return.
  static const QRegularExpression bare_line_feed(QStringLiteral("(?<!\r)\n"));
  text.replace(bare_line_feed, QStringLiteral("\r\n"));

  // O_TRUNC empties the previous crash log here, so the text is put together first: a failure
  // before this point leaves the old log untouched.
  const int fd = diag_files::open_file(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw pv::Error("crash_log_write_failed", "The crash log cannot be opened.", Json{{"errno", errno}});
  const QByteArray bytes = text.toUtf8();
  try {
    posix_file::write_all(fd, bytes, target);
  } catch (const std::system_error& e) {
    ::close(fd);
    throw pv::Error("crash_log_write_failed", "The crash log cannot be written.", Json{{"errno", e.code().value()}});
  }
  ::close(fd);
  return target;
}

namespace {

// Entries refused from the user's own assistant model record are traced.
[[maybe_unused]] const bool user_record_refusals_traced = [] {
  // Runs during static initialisation. The locks and hook slots above are function-local statics
  // made on first use, so a trace that arrives early finds them ready.
  assistant_catalog::set_user_record_trace(
      [](const char* event, const Json& payload) { trace_event("assistant_catalog", event, payload); });
  return true;
}();

}  // namespace

}  // namespace pv::diag_trace
