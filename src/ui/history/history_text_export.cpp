/*
 * Turns one history record into an exported text, subtitle, JSON or docx file. The writer at the
 * end settles the format, and the small helpers above it read the loosely typed record, giving
 * defaults where members are missing. One builder then fills either a text or a byte buffer, and
 * the matching buffer goes to the file writer. Cancellation and refusals leave as exceptions, so
 * the steps after them do not run.
 */
#include "ui/history/history_text_export.h"

#include "core/common/loose_value.h"
#include "core/crash/monitored_operation.h"
#include "core/export/docx_export.h"
#include "core/export/plain_text_export.h"
#include "core/export/subtitle_export.h"
#include "core/export/transcript_export.h"
#include "core/history/history_errors.h"
#include "core/history/history_export.h"

namespace pv::history_text_export {

namespace {

// A missing or null member gives an empty array; any other value is passed on as it stands,
// without a check that it is an array.
Json segments_of(const Json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return Json::array();
  return *found;
}

// The first non-empty member wins, so "title" counts only when "source_name" yields nothing.
QString source_name(const Json& record, const QString& fallback) {
  for (const char* key : {"source_name", "title"}) {
    const QString value = loose_value::member_text(record, key);
    if (!value.isEmpty()) return value;
  }
  return fallback;
}

// " en " becomes "EN"; a missing or blank language becomes "AUTO".
QString language_label(const Json& record) {
  const QString label = loose_value::member_text(record, "result_language").trimmed().toUpper();
  return label.isEmpty() ? QStringLiteral("AUTO") : label;
}

// Languages go in as stored here, without the upper-casing or "AUTO" of language_label. A missing
// "translated" is read as null before the emptiness test.
ExportTranscript transcript_of(const Json& record, const QString& name) {
  ExportTranscript transcript;
  transcript.source_name = name;
  transcript.text = loose_value::member_text(record, "text");
  transcript.language = loose_value::member_text(record, "result_language");
  transcript.segments = segments_of(record, "segments");
  transcript.original_text = loose_value::member_text(record, "original_text");
  transcript.original_language = loose_value::member_text(record, "source_language");
  transcript.original_segments = segments_of(record, "original_segments");
  transcript.translated = !loose_value::tests_empty(record.value("translated", Json()));
  return transcript;
}

// An empty function means the export cannot be cancelled.
void stop_if_cancelled(const std::function<bool()>& cancelled) {
  if (cancelled && cancelled()) throw HistoryAudioExportCancelled();
}

}  // namespace

// A name added here also needs its own branch in the writer: otherwise it would fall to the last
// else, which fills bytes, and the still empty text would be written.
const QStringList& HISTORY_TEXT_EXPORT_FORMATS() {
  static const QStringList formats = {QStringLiteral("txt"), QStringLiteral("txt_timed"), QStringLiteral("srt"),
                                      QStringLiteral("vtt"), QStringLiteral("json"),      QStringLiteral("docx")};
  return formats;
}

void _write_history_text_export(const Json& record_value, const QString& destination_path, const QString& export_format,
                                const QMap<QString, QString>& labels, const std::function<bool()>& cancelled,
                                const QString& generator_version) {
  monitored_operation::run("desktop.history_text_export", "history", Json::object(), [&] {
    stop_if_cancelled(cancelled);
    // Anything but an object is treated as an empty record, so the lookups below meet an object
    // and fall back to their defaults.
    const Json record = record_value.is_object() ? record_value : Json::object();
    // " SRT " is taken as "srt" and a blank format as "txt"; "pdf" throws before anything is
    // built.
    QString format = export_format.trimmed().toLower();
    if (format.isEmpty()) format = QStringLiteral("txt");
    if (!HISTORY_TEXT_EXPORT_FORMATS().contains(format)) throw HistoryValueError("history_text_export_format_invalid");

    const QString named = source_name(record, QStringLiteral("transcription"));
    QString text;
    QByteArray bytes;
    if (format == QLatin1String("txt")) {
      text = plain_text_export::build_plain_transcript_export(loose_value::member_text(record, "text"), named,
                                                              language_label(record));
    } else if (format == QLatin1String("txt_timed")) {
      text = plain_text_export::build_timed_transcript_export(
          loose_value::member_text(record, "text"), segments_of(record, "segments"), named, language_label(record));
    } else if (format == QLatin1String("srt")) {
      text = subtitle_export::build_srt(segments_of(record, "segments"));
    } else if (format == QLatin1String("vtt")) {
      text = subtitle_export::build_webvtt(segments_of(record, "segments"));
    } else if (format == QLatin1String("json")) {
      QString source_type = loose_value::member_text(record, "source_type");
      if (source_type.isEmpty()) source_type = QStringLiteral("file");
      // The empty fallback leaves a nameless record nameless here, where the other formats would
      // get "transcription".
      text = transcript_export::build_structured_transcript_json(transcript_of(record, source_name(record, {})),
                                                                 generator_version, source_type);
    } else {
      bytes = docx_export::build_transcript_docx(transcript_of(record, named), labels);
    }
    const bool timed =
        format == QLatin1String("srt") || format == QLatin1String("vtt") || format == QLatin1String("txt_timed");
    // An empty plain "txt" passes this test and is still written.
    if (timed && text.isEmpty()) throw HistoryValueError("history_subtitle_timestamps_missing");

    // Building may have taken a while, so cancellation is asked about again before the destination
    // is touched.
    stop_if_cancelled(cancelled);
    // Holds cancelled by reference, so it must not be kept beyond this call.
    const auto before_replace = [&cancelled] { stop_if_cancelled(cancelled); };
    if (format == QLatin1String("docx"))
      transcript_export::write_export_file(destination_path, bytes, before_replace);
    else
      transcript_export::write_export_file(destination_path, text, before_replace);
  });
}

}  // namespace pv::history_text_export
