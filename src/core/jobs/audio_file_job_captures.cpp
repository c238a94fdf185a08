// Live captures kept beside the job database as the source of a file job.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/history/history_media.h"
#include "core/history/history_media_store.h"
#include "core/jobs/audio_file_jobs.h"

namespace pv {

namespace {

// Keeps live recordings in a folder beside the job database, each named after its job's id.
// preserve_capture copies the recording and then creates the job; capture_source_path tells
// whether a job's source is such a copy, and discard_capture_source deletes nothing else.
QString field_text(const Json& job, const char* key) {
  return loose_value::text_form(job.is_object() && job.contains(key) ? job[key] : Json());
}

}  // namespace

QString AudioFileJobRepository::capture_sources_dir() const {
  const QFileInfo info(_path);
  const QString name = info.fileName();
  const qsizetype dot = name.lastIndexOf('.');
  // "jobs.dev.db" gives "jobs.dev-captures"; a name whose only dot comes first is kept whole.
  const QString stem = dot > 0 ? name.left(dot) : name;
  return QDir(info.absolutePath()).filePath(stem + QStringLiteral("-captures"));
}

QString AudioFileJobRepository::capture_source_path(const Json& job) const {
  static const QRegularExpression job_id(QStringLiteral("^[0-9a-f]{32}$"));
  const QString id = field_text(job, "id");
  const QString source = field_text(job, "source_value");
  // Only ids in the form preserve_capture makes, 32 lowercase hex digits, can own a capture. This
  // also keeps separators and dots out of the path built below.
  if (!job_id.match(id).hasMatch() || source.isEmpty()) return {};
  const QString expected = QDir::cleanPath(QDir(capture_sources_dir()).filePath(id + QStringLiteral(".wav")));
  // Linux names are case-sensitive: the paths must agree exactly.
  const QString actual = QDir::cleanPath(QFileInfo(source).absoluteFilePath());
  return actual == expected ? expected : QString();
}

void AudioFileJobRepository::discard_capture_source(const Json& job) const {
  const QString path = capture_source_path(job);
  if (path.isEmpty()) return;
  // A file already gone counts as deleted, so a repeated call does no harm.
  if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT) return;
  const std::system_error error(errno, std::generic_category(), "cannot remove the preserved capture");
  // Logged and not thrown: pruning calls this after the rows are deleted, and one stuck file must
  // not stop the rest.
  diag_trace::trace_event("storage", "audio_jobs.capture_cleanup_failed", Json{{"job_id", field_text(job, "id")}},
                          &error);
}

Json AudioFileJobRepository::preserve_capture(const QString& wav_path, const QString& source_name) {
  const QString source = history_media::managed_live_capture_path(wav_path);
  if (source.isEmpty()) throw AudioFileJobRequestError("invalid_live_capture_source");
  const QString id = QUuid::createUuid().toString(QUuid::Id128);
  const HistoryMediaStore store(capture_sources_dir());
  // The copy is complete on disk before the job's row exists.
  const HistoryMediaStore::Saved saved = store.save_path(id, source);
  try {
    // Created as ready, not queued, so the worker leaves it alone until queue_ready_job moves it.
    return create(Json{{"id", id},
                       {"source_value", store.resolve(saved.filename)},
                       {"source_name", source_name},
                       {"initial_status", audio_file_jobs::STATUS_READY},
                       {"duration_seconds", saved.duration_seconds}});
  } catch (...) {
    // Without a row nothing would lead to the copy again, so it goes too.
    store.delete_file(saved.filename);
    throw;
  }
}

}  // namespace pv
