// Job snapshots, the selected job, the loaded result and failure reporting.
#include <QSet>
#include <QTimer>

#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine_inference.h"
#include "ui/audio_file/audio_file_job_commands.h"
#include "ui/audio_file/audio_file_jobs_panel_widget.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/audio_file/setup_audio_file_page_widget.h"

namespace pv {

using audio_file_jobs_widget::member;
using audio_file_jobs_widget::text_value;

namespace {

const QStringList& export_format_ids() {
  static const QStringList ids = {"txt", "txt_timed", "srt", "vtt", "json", "docx"};
  return ids;
}

QString error_text_of(const Json& job) {
  QString text = text_value(member(job, "error_message"));
  if (text.isEmpty()) text = text_value(member(job, "error"));
  return text.trimmed();
}

QString raw_error_code(const Json& job) {
  const Json& code = member(job, "error_code");
  return code.is_string() ? QString::fromStdString(code.get<std::string>()) : text_value(code);
}

}  // namespace

void SetupAudioFilePageWidget::_load_audio_file_jobs() {
  if (!audio_file_controller) return;
  Json jobs = Json::array();
  try {
    jobs = audio_file_controller->list_audio_file_jobs();
  } catch (const std::exception& error) {
    diag_trace::trace_exception("setup_window", "audio_file.jobs_list_failed", "audio_file_jobs_unreadable", &error);
    jobs = Json::array();
  }
  on_audio_file_jobs_changed(jobs.is_null() ? Json::array() : jobs);
}

void SetupAudioFilePageWidget::on_audio_file_jobs_changed(const Json& jobs) {
  Json snapshot = Json::array();
  if (jobs.is_array())
    for (const Json& job : jobs) snapshot.push_back(job.is_object() ? job : Json::object());
  _audio_file_jobs = snapshot;

  for (const Json& failure : _new_audio_file_failure_jobs(snapshot)) {
    const QString text = _localized_audio_file_job_error(failure);
    if (!text.isEmpty()) audio_file_jobs_panel_widget->set_local_error(text);
  }
  const auto first_id = [&] { return snapshot.empty() ? QString() : text_value(member(snapshot[0], "id")); };
  if (!snapshot.empty() && _audio_file_selected_job_id.isEmpty()) _audio_file_selected_job_id = first_id();
  QSet<QString> known;
  for (const Json& job : snapshot) known.insert(text_value(member(job, "id")));
  if (!known.contains(_audio_file_selected_job_id)) _audio_file_selected_job_id = first_id();
  if (!_audio_file_loaded_job_id.isEmpty() && !known.contains(_audio_file_loaded_job_id))
    _clear_selected_audio_file_result();

  audio_file_jobs_panel_widget->set_selected_job_id(_audio_file_selected_job_id);
  audio_file_jobs_panel_widget->set_jobs(snapshot);
  _audio_file_selected_job_id = audio_file_jobs_panel_widget->selected_job_id();
  if (!snapshot.empty()) _on_audio_file_job_selected(_audio_file_selected_job_id, false);
  _refresh_audio_file_drop_zone_state();
}

QString SetupAudioFilePageWidget::_audio_file_job_event_signature(const Json& job) {
  QString when = text_value(member(job, "updated_at"));
  if (when.isEmpty()) when = text_value(member(job, "completed_at"));
  const long long retries = audio_file_jobs_widget::integer_value(member(job, "retry_count"));
  return QStringList{text_value(member(job, "status")).trimmed().toLower(), when.trimmed(),
                     text_value(member(job, "error_code")).trimmed().toLower(), QString::number(retries),
                     error_text_of(job)}
      .join(u'|');
}

Json SetupAudioFilePageWidget::_new_audio_file_failure_jobs(const Json& jobs) {
  static const QSet<QString> failure_statuses = {"interrupted", "failed", "canceled"};
  const std::map<QString, QString> previous = _audio_file_job_event_by_id;
  const bool initialized = _audio_file_jobs_snapshot_initialized;
  std::map<QString, QString> signatures;
  Json failures = Json::array();
  if (jobs.is_array()) {
    for (const Json& job : jobs) {
      const QString job_id = text_value(member(job, "id"));
      if (job_id.isEmpty()) continue;
      const QString status = text_value(member(job, "status")).trimmed().toLower();
      const QString signature = _audio_file_job_event_signature(job);
      signatures[job_id] = signature;
      const bool has_error =
          !text_value(member(job, "error_code")).trimmed().isEmpty() || !error_text_of(job).isEmpty();
      const auto before = previous.find(job_id);
      const bool changed = before == previous.end() || before->second != signature;
      if (initialized && changed && failure_statuses.contains(status) && has_error) failures.push_back(job);
    }
  }
  _audio_file_job_event_by_id = std::move(signatures);
  _audio_file_jobs_snapshot_initialized = true;
  return failures;
}

QString SetupAudioFilePageWidget::_localized_audio_file_job_error(const Json& job) const {
  const QString code = raw_error_code(job);
  if (code == QLatin1String("quota_exceeded")) return t(QStringLiteral("audio_file_live_quota_exhausted_message"));
  if (code == QLatin1String("no_result")) return t(QStringLiteral("no_result_message"));
  if (code == QLatin1String("disk_full")) return t(QStringLiteral("audio_file_disk_full"));
  for (const auto& entry : audio_engine_inference::LOCAL_MODEL_ERROR_TRANSLATION_KEYS)
    if (code == QLatin1String(entry.code)) return t(QLatin1String(entry.text_key));
  if (code == QLatin1String("transcription_timeout")) return t(QStringLiteral("audio_file_transcription_timeout"));
  if (code == QLatin1String("local_transcription_model_missing"))
    return t(QStringLiteral("local_transcription_model_missing"));
  const QString status = text_value(member(job, "status")).trimmed().toLower();
  if (status == QLatin1String("interrupted") || status == QLatin1String("failed") || !code.trimmed().isEmpty() ||
      !error_text_of(job).isEmpty())
    return t(QStringLiteral("generic_error"));
  return {};
}

Json SetupAudioFilePageWidget::_audio_file_job_by_id(const QString& job_id) const {
  const QString target = job_id.trimmed();
  for (const Json& job : _audio_file_jobs)
    if (text_value(member(job, "id")) == target) return job;
  return Json::object();
}

Json SetupAudioFilePageWidget::_selected_audio_file_job() const {
  for (const Json& job : _audio_file_jobs)
    if (text_value(member(job, "id")) == _audio_file_selected_job_id) return job;
  return Json::object();
}

QString SetupAudioFilePageWidget::_selected_audio_file_export_format() const {
  QString format = text_value(member(_selected_audio_file_job(), "export_format")).trimmed().toLower();
  return export_format_ids().contains(format) ? format : QStringLiteral("txt");
}

void SetupAudioFilePageWidget::_apply_audio_file_result_payload(const Json& payload) {
  const Json record = payload.is_object() ? payload : Json::object();
  _audio_file_result_text = text_value(member(record, "text")).trimmed();
  const Json& segments = member(record, "segments");
  _audio_file_result_segments = segments.is_array() ? segments : Json::array();
  _audio_file_result_language = text_value(member(record, "language")).trimmed().toLower();
  _audio_file_source_name = text_value(member(record, "source_name")).trimmed();
}

void SetupAudioFilePageWidget::_clear_selected_audio_file_result() {
  _audio_file_result_text.clear();
  _audio_file_result_segments = Json::array();
  _audio_file_result_language.clear();
  _audio_file_source_name.clear();
  _audio_file_loaded_job_id.clear();
  _audio_file_loaded_result_partial = false;
}

Json SetupAudioFilePageWidget::_fetch_job_result(const QString& job_id) {
  if (!audio_file_controller) return Json::object();
  try {
    Json result = audio_file_controller->select_audio_file_job_result(job_id);
    return result.is_object() ? result : Json::object();
  } catch (const std::exception& error) {
    // The job was removed since the snapshot: it has no result any more.
    diag_trace::trace_exception("setup_window", "audio_file.job_result_failed", "audio_file_job_result_missing",
                                &error);
    return Json::object();
  }
}

void SetupAudioFilePageWidget::_on_audio_file_job_selected(const QString& job_id, bool refresh) {
  if (job_id.isEmpty()) return;
  _audio_file_selected_job_id = job_id;
  const Json job = _selected_audio_file_job();
  if (!_audio_file_loaded_job_id.isEmpty() && _audio_file_loaded_job_id != job_id) _clear_selected_audio_file_result();
  const bool loaded_in_full = _audio_file_loaded_job_id == job_id && !_audio_file_loaded_result_partial;
  if (text_value(member(job, "status")) == QLatin1String("completed") && !loaded_in_full) {
    const Json& stored = member(job, "result");
    Json result = stored.is_object() ? stored : Json::object();
    if (result.empty()) result = _fetch_job_result(job_id);
    if (!result.empty()) {
      _apply_audio_file_result_payload(result);
      _audio_file_loaded_job_id = job_id;
      _audio_file_loaded_result_partial = false;
    }
  }
  if (refresh) _refresh_audio_file_drop_zone_state();
}

void SetupAudioFilePageWidget::select_audio_file_job(const QString& job_id) {
  _audio_file_selected_job_id = job_id;
  _load_audio_file_jobs();
  QPointer<AudioFileJobsPanelWidget> panel = audio_file_jobs_panel_widget;
  QTimer::singleShot(0, this, [panel, job_id] {
    if (panel) panel->focus_job(job_id);
  });
}

void SetupAudioFilePageWidget::_remove_audio_file_job(const QString& job_id) {
  if (audio_file_controller) audio_file_controller->remove_audio_file_job(job_id);
}

}  // namespace pv
