// Crash reports kept on disk until the crash service accepts them.
#include "core/crash/diagnostic_transport.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>

#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/common/error.h"
#include "core/common/posix_file.h"
#include "core/diagnostics/desktop_incidents.h"
#include "core/diagnostics/diag_files.h"
#include "core/diagnostics/diag_trace.h"

namespace pv {
namespace {

constexpr const char* PENDING_FOLDER = "sentry-pending";
constexpr const char* ENVELOPE_SUFFIX = ".envelope";

const QRegularExpression& report_name_pattern() {
  // The anchors make the whole name match: 32 lower-case hex digits and the suffix. sweep()
  // neither sends nor deletes files with other names.
  static const QRegularExpression re(QStringLiteral(R"(\A[0-9a-f]{32}\.envelope\z)"));
  return re;
}

// The pending reports, oldest modification first.
QFileInfoList reports_by_age(const QString& dir) {
  // Listed by name first; the stable sort below then keeps name order among files with equal
  // modification times.
  QFileInfoList files = QDir(dir).entryInfoList({QStringLiteral("*.envelope")}, QDir::Files | QDir::Hidden, QDir::Name);
  std::stable_sort(files.begin(), files.end(),
                   [](const QFileInfo& a, const QFileInfo& b) { return a.lastModified() < b.lastModified(); });
  return files;
}

// Deletes a file; a missing one is no error, any other failure throws.
void remove_report(const QString& path) {
  if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
    throw pv::Error("pending_report_delete_failed", "A pending crash report cannot be deleted.",
                    Json{{"errno", errno}});
}

bool is_kept_level(const Json& event) {
  const Json level = event.contains("level") ? event["level"] : Json("error");
  return level == "error" || level == "fatal";
}

}  // namespace

DiagnosticTransport::DiagnosticTransport(const Json& options, const Clock* clock, RequestsProvider requests)
    : EnvelopeTransport(options, std::move(requests)) {
  try {
    // The folder name is the first 16 hex digits of the DSN's hash, so reports stored under one
    // DSN are not sent to another.
    const QString bucket = digest::sha256_hex(QByteArray::fromStdString(dsn())).left(16);
    const QString pending_root = QDir(diag_trace::trace_dir()).filePath(QLatin1String(PENDING_FOLDER));
    // Set before the folder is made: if mkpath() fails, paths are still handed out, and a write
    // that then fails is swallowed in capture_envelope().
    _pending_dir = QDir(pending_root).filePath(bucket);
    if (!QDir().mkpath(*_pending_dir))
      throw pv::Error("pending_dir_unavailable", "The folder of pending crash reports cannot be created.");
    diag_files::narrow_folder(pending_root);
    diag_files::narrow_folder(*_pending_dir);
    sweep(clock ? *clock : Clock::system());
  } catch (...) {
    // No resend this run; later saves fail quietly if the folder is unusable.
  }
}

DiagnosticTransport::~DiagnosticTransport() { close(); }

void DiagnosticTransport::sweep(const Clock& clock) {
  const QFileInfoList files = reports_by_age(*_pending_dir);
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  std::size_t counter = static_cast<std::size_t>(files.size());
  for (const QFileInfo& file : files) {
    if (!report_name_pattern().match(file.fileName()).hasMatch()) continue;
    // A report modified 8 days ago is 691200 seconds old, above 604800, and goes; one dated in the
    // future has a negative age and passes this test.
    const double age_seconds = (now_ms - file.lastModified().toMSecsSinceEpoch()) / 1000.0;
    if (age_seconds > MAX_REPORT_AGE_SECONDS || file.size() > MAX_REPORT_BYTES) {
      remove_report(file.absoluteFilePath());
      continue;
    }
    if (counter > MAX_REPORT_FILES) {
      remove_report(file.absoluteFilePath());
      --counter;
      continue;
    }
    try {
      const std::optional<QByteArray> stored =
          posix_file::read_own(file.absoluteFilePath(), static_cast<std::int64_t>(MAX_REPORT_BYTES)).data;
      if (!stored) throw pv::Error("pending_report_unreadable");
      // The base version only queues. The override would write the file anew, and its fresh
      // modification time would restart the age limit at each construction.
      EnvelopeTransport::capture_envelope(Envelope::parse(*stored));
    } catch (...) {
      // A report that cannot be read or parsed is deleted, or it could fail again at each
      // construction.
      remove_report(file.absoluteFilePath());
    }
  }
}

std::optional<QString> DiagnosticTransport::_pending_path(const Json& event_id) const {
  if (!_pending_dir || !desktop_incidents::is_identifier(event_id)) return std::nullopt;
  return QDir(*_pending_dir).filePath(QString::fromStdString(event_id.get<std::string>()) + ENVELOPE_SUFFIX);
}

// The caller holds _pending_lock and has made sure that _pending_dir is set. With 22 files, i + 20
// < 22 holds for 0 and 1, so the two oldest go; with 20 or fewer, none does.
void DiagnosticTransport::prune_locked() {
  const QFileInfoList files = reports_by_age(*_pending_dir);
  for (qsizetype i = 0; i + static_cast<qsizetype>(MAX_REPORT_FILES) < files.size(); ++i)
    remove_report(files[i].absoluteFilePath());
}

void DiagnosticTransport::capture_envelope(const Envelope& envelope) {
  try {
    const std::optional<Json> event = envelope.event();
    if (event && is_kept_level(*event)) {
      const Json event_id = event->contains("event_id") ? (*event)["event_id"] : Json();
      // The stored copy holds the event alone; other items of the envelope are sent but not kept.
      Envelope kept;
      kept.headers = Json{{"event_id", event_id}};
      kept.add_event(*event);
      const QByteArray bytes = kept.serialize();
      const auto path = _pending_path(event_id);
      if (path && bytes.size() <= MAX_REPORT_BYTES) {
        std::lock_guard guard(_pending_lock);
        atomic_file::write_atomic(*path, bytes, false, diag_files::FILE_MODE);
        prune_locked();
      }
    }
  } catch (...) {
    // Keeping a copy is best effort; the envelope is sent regardless.
  }
  // Queued after the copy is written, so the reply to this envelope, which deletes the file,
  // cannot come before the file exists.
  EnvelopeTransport::capture_envelope(envelope);
}

void DiagnosticTransport::on_response(int status, const Envelope* envelope) {
  EnvelopeTransport::on_response(status, envelope);
  // A status outside 200 to 299 leaves the file in place for a later sweep().
  if (!envelope || status < 200 || status >= 300) return;
  const std::optional<Json> event = envelope->event();
  if (!event) return;
  const Json event_id = event->contains("event_id") ? (*event)["event_id"] : Json();
  const auto path = _pending_path(event_id);
  if (!path) return;
  {
    std::lock_guard guard(_confirmed_lock);
    // Recorded before the unlink below, so an accepted id is already listed when its file
    // disappears. A failed unlink is ignored.
    _confirmed.push_back(event_id.get<std::string>());
    while (_confirmed.size() > CONFIRMED_LIMIT) _confirmed.pop_front();
  }
  ::unlink(QFile::encodeName(*path).constData());
}

// Only the last 20 accepted ids are remembered, and only in memory, so false can also mean a
// delivery that has dropped off the list.
bool DiagnosticTransport::retained_or_delivered(const std::string& event_id) const {
  {
    std::lock_guard guard(_confirmed_lock);
    if (std::find(_confirmed.begin(), _confirmed.end(), event_id) != _confirmed.end()) return true;
  }
  const auto path = _pending_path(Json(event_id));
  return path && QFileInfo(*path).isFile();
}

}  // namespace pv
