// Row actions, finished transcriptions and the download of the loaded
// transcript in the selected job's export format.
#include "core/diagnostics/diag_trace.h"
#include "core/export/docx_export.h"
#include "core/export/plain_text_export.h"
#include "core/export/subtitle_export.h"
#include "core/export/transcript_export.h"
#include "core/media/audio_file_segments.h"
#include "ui/audio_file/audio_file_job_commands.h"
#include "ui/audio_file/audio_file_jobs_panel_widget.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/audio_file/setup_audio_file_page_widget.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

using audio_file_jobs_widget::member;
using audio_file_jobs_widget::text_value;

namespace {

struct FormatFile {
  const char* extension;
  const char* filter_key;
};

FormatFile format_file(const QString& format) {
  if (format == QLatin1String("srt")) return {".srt", "audio_file_export_filter_srt"};
  if (format == QLatin1String("vtt")) return {".vtt", "audio_file_export_filter_vtt"};
  if (format == QLatin1String("json")) return {".json", "audio_file_export_filter_json"};
  if (format == QLatin1String("docx")) return {".docx", "audio_file_export_filter_docx"};
  return {".txt", "audio_file_export_filter_txt"};
}

bool is_empty_content(const std::variant<QString, QByteArray>& content) {
  return std::visit([](const auto& value) { return value.isEmpty(); }, content);
}

}  // namespace

void SetupAudioFilePageWidget::_handle_audio_file_job_action(const QString& job_id, const QString& action) {
  const QString id = job_id.trimmed();
  const QString word = action.trimmed().toLower();
  if (id.isEmpty() || !audio_file_controller) return;
  _on_audio_file_job_selected(id, true);
  if (word == QLatin1String("download")) {
    const QString status = text_value(member(_selected_audio_file_job(), "status"));
    const bool canceled = status == QLatin1String("canceled");
    // Only this job's own result is ever written: a canceled job's partial
    // one, or a completed job's result that selection could not load.
    if (canceled || _audio_file_loaded_job_id != id) {
      const Json result = _fetch_job_result(id);
      if (!result.empty() || canceled) {
        _apply_audio_file_result_payload(result);
        _audio_file_loaded_job_id = id;
        _audio_file_loaded_result_partial = canceled;
      }
      if (_audio_file_loaded_job_id != id || _audio_file_result_text.isEmpty()) {
        _show_audio_file_export_message(
            t(canceled ? QStringLiteral("audio_file_partial_empty") : QStringLiteral("generic_error")), id);
        return;
      }
    }
    _download_audio_file_result();
  } else if (word == QLatin1String("pause")) {
    audio_file_controller->cancel_audio_file_transcription(id);
  } else if (word == QLatin1String("play")) {
    if (audio_file_controller->launch_audio_file_job(id)) audio_file_jobs_panel_widget->mark_job_queued(id);
  }
}

void SetupAudioFilePageWidget::on_audio_file_transcription_finished(const Json& payload) {
  const Json record = payload.is_object() ? payload : Json::object();
  const QString job_id = text_value(member(record, "job_id")).trimmed();
  if (job_id.isEmpty()) {
    const QString error = text_value(member(record, "error")).trimmed();
    if (!error.isEmpty()) audio_file_jobs_panel_widget->set_local_error(error);
    return;
  }
  if (_audio_file_selected_job_id.isEmpty()) _audio_file_selected_job_id = job_id;
  const Json& partial = member(record, "partial_until_seconds");
  if (!partial.is_null()) {
    QString notice = t(QStringLiteral("transcription_partial_saved"));
    notice.replace(QStringLiteral("{time}"), audio_file_segments::format_clock(partial));
    _show_audio_file_error(notice);
  }
  const Json& ok = member(record, "ok");
  if (ok.is_boolean() && ok.get<bool>() && job_id == _audio_file_selected_job_id) {
    _apply_audio_file_result_payload(record);
    _audio_file_loaded_job_id = job_id;
    _audio_file_loaded_result_partial = false;
  }
  _refresh_audio_file_drop_zone_state();
}

QString SetupAudioFilePageWidget::_display_language_code(const QString& code) { return code.trimmed().toUpper(); }

QString SetupAudioFilePageWidget::_build_combined_audio_file_export_text(bool timed) const {
  QString source_name = _audio_file_source_name.trimmed();
  if (source_name.isEmpty()) source_name = QStringLiteral("audio.wav");
  QString language = _display_language_code(_audio_file_result_language);
  if (language.isEmpty()) language = QStringLiteral("AUTO");
  if (timed)
    return plain_text_export::build_timed_transcript_export(_audio_file_result_text, _audio_file_result_segments,
                                                            source_name, language);
  return plain_text_export::build_plain_transcript_export(_audio_file_result_text, source_name, language);
}

QString SetupAudioFilePageWidget::_build_structured_audio_file_export() const {
  ExportTranscript transcript;
  transcript.source_name = _audio_file_source_name.trimmed();
  if (transcript.source_name.isEmpty()) transcript.source_name = QStringLiteral("audio.wav");
  transcript.text = _audio_file_result_text;
  transcript.language = _audio_file_result_language;
  transcript.segments = _audio_file_result_segments;
  return transcript_export::build_structured_transcript_json(transcript, generator_version);
}

std::variant<QString, QByteArray> SetupAudioFilePageWidget::_build_selected_audio_file_export(
    const QString& format_name) const {
  QString format = format_name.trimmed().toLower();
  if (format.isEmpty()) format = QStringLiteral("txt");
  if (format == QLatin1String("srt")) return subtitle_export::build_srt(_audio_file_result_segments);
  if (format == QLatin1String("vtt")) return subtitle_export::build_webvtt(_audio_file_result_segments);
  if (format == QLatin1String("json")) return _build_structured_audio_file_export();
  if (format == QLatin1String("docx")) {
    ExportTranscript transcript;
    transcript.source_name = _audio_file_source_name.trimmed();
    if (transcript.source_name.isEmpty()) transcript.source_name = QStringLiteral("transcription");
    transcript.text = _audio_file_result_text;
    transcript.language = _audio_file_result_language;
    transcript.segments = _audio_file_result_segments;
    const docx_export::DocxLabels labels = {{"source", t(QStringLiteral("docx_export_source"))},
                                            {"exported", t(QStringLiteral("docx_export_date"))},
                                            {"transcription", t(QStringLiteral("docx_export_transcription"))}};
    return docx_export::build_transcript_docx(transcript, labels);
  }
  return _build_combined_audio_file_export_text(format == QLatin1String("txt_timed"));
}

bool SetupAudioFilePageWidget::_download_audio_file_result() {
  if (_audio_file_result_text.trimmed().isEmpty()) return false;
  const QString source_name = _audio_file_source_name.trimmed();
  const QString stem =
      setup_widgets::_split_extension(source_name.isEmpty() ? QStringLiteral("transcription") : source_name).first;
  const QString format = _selected_audio_file_export_format();
  const FormatFile file = format_file(format);
  // Built before the dialog: the file holds the result as it was loaded now.
  const std::variant<QString, QByteArray> content = _build_selected_audio_file_export(format);
  if (is_empty_content(content)) {
    _show_audio_file_export_message(t(QStringLiteral("audio_file_export_timestamps_required")),
                                    _audio_file_loaded_job_id);
    return false;
  }
  setup_widgets::ExportPathRequest request;
  request.title = t(QStringLiteral("audio_file_download_title"));
  request.stem = stem;
  request.extension = QLatin1String(file.extension);
  request.name_filter = t(QLatin1String(file.filter_key));
  request.fallback_stem = QStringLiteral("transcription");
  request.overwrite_question = t(QStringLiteral("export_overwrite_confirm"));
  const QString path = setup_widgets::ask_export_path(this, request);
  if (path.isEmpty()) return false;
  try {
    std::visit([&](const auto& value) { transcript_export::write_export_file(path, value); }, content);
  } catch (const std::exception& error) {
    // The user chose a place and expects a file: say that none was written.
    diag_trace::trace_exception("setup_window", "audio_file.export_write_failed", "audio_file_export_failed", &error,
                                Json{{"format", format.toStdString()}});
    _show_audio_file_export_message(t(QStringLiteral("generic_error")), _audio_file_loaded_job_id);
    return false;
  }
  return true;
}

void SetupAudioFilePageWidget::_show_audio_file_export_message(const QString& message, const QString& job_id) {
  audio_file_jobs_panel_widget->set_job_error(
      job_id, message.trimmed().isEmpty() ? t(QStringLiteral("generic_error")) : message.trimmed());
}

}  // namespace pv
