// File transcription through the audio-file job queue, result files next to
// the source, and the dictation toggle of the console.
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <map>

#include "core/common/loose_value.h"
#include "core/export/plain_text_export.h"
#include "core/export/subtitle_export.h"
#include "core/export/transcript_export.h"
#include "core/jobs/audio_file_jobs.h"
#include "core/mcp/mcp_actions.h"
#include "core/mcp/mcp_request_values.h"
#include "core/media/audio_file_support.h"

namespace pv::mcp_actions {
namespace {

using mcp_request_values::is_true;
using mcp_request_values::member;

using namespace audio_file_jobs;
using audio_file_support::SUPPORTED_MEDIA_EXTENSIONS;

using Exporter = QString (*)(const Json& result, const QString& source_name);

QString export_txt(const Json& result, const QString& source_name) {
  const Json language = member(result, "language");
  const QString label = is_true(language) ? loose_value::display_text(language).toUpper() : QStringLiteral("AUTO");
  return plain_text_export::build_plain_transcript_export(loose_value::text_form(member(result, "text")), source_name,
                                                          label);
}

Json segments_of(const Json& result) {
  const Json segments = member(result, "segments");
  return is_true(segments) ? segments : Json::array();
}

QString export_srt(const Json& result, const QString&) { return subtitle_export::build_srt(segments_of(result)); }
QString export_vtt(const Json& result, const QString&) { return subtitle_export::build_webvtt(segments_of(result)); }

const std::vector<std::pair<QString, Exporter>>& EXPORTERS() {
  static const std::vector<std::pair<QString, Exporter>> table = {
      {"txt", export_txt}, {"srt", export_srt}, {"vtt", export_vtt}};
  return table;
}

Exporter exporter(const QString& id) {
  for (const auto& [name, writer] : EXPORTERS())
    if (name == id) return writer;
  return nullptr;
}

// Job id to the result file written for it; UI thread only, never stored.
std::map<QString, QString>& exported_files() {
  static std::map<QString, QString> files;
  return files;
}

// Where the extension of the last path component starts, or -1: from its
// last dot, leading dots of the name excepted.
qsizetype extension_start(const QString& path) {
  const qsizetype name_start = path.lastIndexOf('/') + 1;
  const qsizetype dot = path.lastIndexOf('.');
  for (qsizetype i = name_start; i < dot; ++i)
    if (path.at(i) != '.') return dot;
  return -1;
}

McpAudioFiles& audio_files(McpApp& app) {
  McpAudioFiles* controller = app.audio_file_controller();
  if (!controller) throw McpServiceMissingError("audio_file_controller_missing", "no audio-file controller");
  return *controller;
}

// Why a file job stopped, in words, by its stop code; then by its status.
const std::map<QString, const char*>& STOP_REASONS() {
  static const std::map<QString, const char*> reasons = {
      {"unsupported_media", "This file format is not supported."},
      {"invalid_media", "The file is damaged, or it is not an audio or video file."},
      {"audio_track_missing", "The file has no audio track."},
      {"media_prepare_failed", "The file could not be prepared for transcription."},
      {"media_converter_missing", "The media converter is missing from this installation."},
      {"source_missing", "The file can no longer be found."},
      {"disk_full", "The disk is full. Free some space first."},
      {"queue_storage", "The job could not be saved."},
      {"transcription_engine_unavailable", "The recognition engine is not available."},
      {"empty_transcription", "The recognition returned no text."},
      {"transcription_interrupted", "The transcription was interrupted."},
      {"transcription_failed", "The transcription failed."},
      {"transcription_segment_failed", "A part of the file could not be transcribed."},
      {"transcription_timeout", "The transcription took too long."},
      {"quota_exceeded", "Your Cloud credits for this month are used up."},
      {"provider_busy", "The transcription service is busy."},
      {"local_model_too_slow", "This model is too slow on this computer."},
      {"gpu_out_of_memory", "The graphics processor ran out of memory."},
      {"out_of_memory", "The computer ran out of memory."},
      {"local_audio_processing_failed", "The recognition server could not process this recording."},
      {"local_audio_unreadable", "The recognition server could not read this recording."},
      {"local_transcription_model_missing", "The transcription model is missing."},
      {"openai_key_missing", "No OpenAI API key is set."},
      {"openai_key_invalid", "The OpenAI API key was refused."},
      {"openai_access_denied", "OpenAI refused access."},
      {"openai_rate_limited", "OpenAI is limiting requests for now."},
      {"openai_insufficient_credits", "The OpenAI account has no credits left."},
      {"recording_active", "A dictation is being recorded. Add the file once it has ended."},
      {"runtime_busy", "Parlovance is finishing a dictation or loading a model. Try again in a moment."},
      {"update_required", "Parlovance must be updated before it can transcribe files. Open Parlovance to update it."},
      {"empty_source", "No file was named."},
      {"interrupted", "The transcription was interrupted."},
      {"canceled", "The transcription was canceled."},
      {"failed", "The transcription failed."},
  };
  return reasons;
}

// A known code's words, else the job's own message, else its status's words.
QString stop_reason(const Json& job, const QString& status) {
  const auto& reasons = STOP_REASONS();
  const QString code = loose_value::text_form(member(job, "error_code")).trimmed().toLower();
  if (auto it = reasons.find(code); it != reasons.end()) return QString::fromUtf8(it->second);
  const QString message = loose_value::text_form(member(job, "error_message")).trimmed();
  if (!message.isEmpty()) return message.endsWith(u'.') ? message : message + u'.';
  if (auto it = reasons.find(status); it != reasons.end()) return QString::fromUtf8(it->second);
  return QString::fromUtf8(reasons.at("failed"));
}

// A job held back for the user's answer; the bubble's question goes with
// it, so that a caller can say what it asks without the window.
Json waiting(const McpApp& app, const Json& job_id) {
  Json reply{{"job_id", job_id}, {"status", WAITING_FOR_USER}, {"hint", WAITING_HINT}};
  if (const QString question = app.bubble_question(); !question.isEmpty()) reply["question"] = question;
  return reply;
}

// The newest ready job of this source, or null.
Json ready_row(McpAudioFiles& controller, const QString& source) {
  const Json jobs = controller.list_audio_file_jobs();
  if (!jobs.is_array()) return nullptr;
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
    const Json value = member(*it, "source_value");
    if (value.is_string() && QString::fromStdString(value.get<std::string>()) == source &&
        member(*it, "status") == STATUS_READY)
      return *it;
  }
  return nullptr;
}

[[noreturn]] void refuse_unchanged(const QString& why) {
  throw McpRequestError("dictation_unchanged", ("Parlovance could not change the dictation: " + why).toStdString());
}

// An unchanged dictation, told with its cause, so the command line never
// points at a window that says nothing. held_before: what the bubble showed
// before the request; a question that was already up held the start back
// (any other card gives way), one that came up now is the start's own
// failure.
[[noreturn]] void refuse_dictation_change(const McpRecording& recording, const QString& held_before) {
  if (!held_before.isEmpty()) {
    // One line of the card: its question, which waits for an answer and
    // never closes by itself, else its first line.
    const QStringList lines = held_before.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const auto question = std::find_if(lines.begin(), lines.end(),
                                       [](const QString& line) { return line.trimmed().endsWith(QLatin1Char('?')); });
    if (question != lines.end())
      throw McpRequestError("dictation_held_back",
                            (QString::fromUtf8("A new dictation cannot start while the bubble asks \u201c") +
                             question->trimmed() + QString::fromUtf8("\u201d Answer it there first."))
                                .toStdString());
    const QString line = lines.value(0).trimmed();
    const bool ends_sentence = line.endsWith('.') || line.endsWith('!');
    throw McpRequestError(
        "dictation_held_back",
        (QString::fromUtf8("A new dictation cannot start while the bubble shows \u201c") + line +
         QString::fromUtf8(ends_sentence ? "\u201d" : "\u201d.") + " Answer it there first, with one of its buttons.")
            .toStdString());
  }
  const QString shown = recording.shown_in_bubble();
  if (!shown.isEmpty()) refuse_unchanged(shown);
  if (recording.dictation_ending())
    throw McpRequestError("dictation_ending", "The last dictation is still being finished. Try again once it is done.");
  throw McpRequestError("dictation_unchanged", "Parlovance could not change the dictation. Try again in a moment.");
}

// A capture a toggle started goes on whatever a hold says: tell how it ends.
[[noreturn]] void refuse_hold_over_toggle(const QString& origin) {
  if (origin == QLatin1String("meeting"))
    throw McpRequestError("meeting_recording", "Parlovance is recording a meeting. Stop it in its window first.");
  if (origin == QLatin1String("system_audio"))
    throw McpRequestError("system_audio_recording",
                          "Parlovance is recording the computer's sound. Stop that recording first.");
  throw McpRequestError("dictation_toggled",
                        "The running dictation was started without a held key: run parlovance dictate to stop it.");
}

}  // namespace

void _reset_exported_files() { exported_files().clear(); }

QString _free_path(const QString& base, const QString& extension) {
  QString candidate = base + "." + extension;
  for (int number = 2; QFileInfo::exists(candidate); ++number)
    candidate = base + " (" + QString::number(number) + ")." + extension;
  return candidate;
}

std::optional<std::pair<std::string, std::string>> file_refusal(const QString& source) {
  if (!QFileInfo(source).isFile()) return std::pair{std::string("file_not_found"), "File not found: " + source.toStdString()};
  const qsizetype dot = extension_start(source);
  const QString extension = dot < 0 ? QString() : source.mid(dot).toLower();
  if (extension.isEmpty() || !SUPPORTED_MEDIA_EXTENSIONS.contains(extension))
    return std::pair{std::string("unsupported_file_type"),
                     std::string("This file type is not supported. Use an audio or video file such as wav, mp3, m4a "
                                 "or mp4.")};
  return std::nullopt;
}

Json transcribe_file(McpApp& app, const Json& path, const Json& output_format) {
  const QString source = absolute_path(loose_value::text_form(path));
  if (const auto refusal = file_refusal(source)) throw McpRequestError(refusal->first, refusal->second);
  const QString format = output_format.is_string() ? QString::fromStdString(output_format.get<std::string>()) : "";
  if (!output_format.is_string() || !exporter(format))
    throw McpRequestError("unsupported_output_format", "The output format must be txt, srt or vtt.");

  McpAudioFiles& controller = audio_files(app);
  Json job = ready_row(controller, source);
  if (!job.is_null()) {
    controller.update_audio_file_job_options(loose_value::text_form(member(job, "id")), format);
  } else if (controller.stage_audio_file_jobs({source}, format)) {
    job = ready_row(controller, source);
  }
  if (job.is_null()) {
    // The cause is said here: the window may not be open to say it.
    const QString code = controller.last_start_error_code();
    if (code == QLatin1String("disk_full")) throw McpRequestError("disk_full", STOP_REASONS().at("disk_full"));
    if (const auto it = STOP_REASONS().find(code); it != STOP_REASONS().end())
      throw McpRequestError("file_not_added", std::string("Parlovance could not add this file. ") + it->second);
    // No cause was given: nothing on screen would say more.
    throw McpRequestError("file_not_added", "Parlovance could not add this file.");
  }
  if (controller.live_quota_is_exhausted())
    throw McpRequestError("cloud_quota_exhausted",
                          "Your Cloud credits for this month are used up. Switch to Local in Parlovance > Model, or "
                          "wait for the monthly reset.");
  const Json job_id = member(job, "id");
  if (controller.launch_audio_file_job(loose_value::text_form(job_id)))
    return Json{{"job_id", job_id}, {"status", "queued"}};
  // A launch held back with a cause asks the user nothing: say the cause
  // rather than wait on a window. The job stays ready.
  if (const auto it = STOP_REASONS().find(controller.last_start_error_code()); it != STOP_REASONS().end())
    throw McpRequestError("file_not_started", std::string("Parlovance could not start this transcription. ") + it->second);
  return waiting(app, job_id);
}

Json get_transcription(McpApp& app, const Json& job_id) {
  McpAudioFiles& controller = audio_files(app);
  const QString id = loose_value::display_text(job_id);
  Json job;
  try {
    job = controller.get_job(id);
  } catch (const AudioFileJobNotFoundError&) {
    throw McpRequestError("transcription_not_found", "No transcription has this id.");
  }
  const QString status = loose_value::text_form(member(job, "status"));
  if (status == STATUS_FAILED || status == STATUS_INTERRUPTED || status == STATUS_CANCELED) {
    // Silence is an outcome to tell in words, not a stop to retry.
    if (loose_value::text_form(member(job, "error_code")) == QLatin1String("no_result"))
      throw McpRequestError("no_speech", "No speech was recognised in this file.");
    throw McpRequestError("transcription_stopped", ("The transcription stopped: " + stop_reason(job, status) +
                                                    " It can be retried from Parlovance.")
                                                       .toStdString());
  }
  if (status == STATUS_READY) return waiting(app, job_id);
  if (status != STATUS_COMPLETED)
    return Json{{"job_id", job_id},
                {"status", member(job, "status")},
                {"progress", member(job, "progress")},
                {"eta_seconds", member(job, "eta_seconds")},
                {"hint", "Call get_transcription again in about 15 seconds."}};

  const Json result = controller.select_audio_file_job_result(id);
  const QString stored_format = loose_value::text_form(member(job, "export_format"));
  const QString format = exporter(stored_format) ? stored_format : QStringLiteral("txt");
  auto known = exported_files().find(id);
  QString exported = known == exported_files().end() ? QString() : known->second;
  QString export_error;
  if (exported.isEmpty() || !QFileInfo::exists(exported)) {
    const QString source = loose_value::text_form(member(job, "source_value"));
    const qsizetype dot = extension_start(source);
    exported = _free_path(dot < 0 ? source : source.left(dot), format);
    const QString content = exporter(format)(result, loose_value::text_form(member(job, "source_name")));
    try {
      transcript_export::write_export_file(exported, content);
      exported_files()[id] = exported;
    } catch (const Error& e) {
      if (e.code() != "atomic_write_failed") throw;
      const int err = e.attributes().value("errno", 0);
      exported.clear();
      export_error = "The " + format + " file could not be written next to the source (" +
                     QString::fromLocal8Bit(std::strerror(err)) + ").";
    }
  }
  const auto [text, truncated] = mcp_request_values::cut_text(loose_value::text_form(member(result, "text")));
  Json data{{"job_id", job_id},
            {"status", "completed"},
            {"language", is_true(member(result, "language")) ? member(result, "language") : Json("")},
            {"duration_seconds", member(job, "duration_seconds")},
            {"engine", app.selected_model_source()},
            {"exported_file", exported},
            {"text", text},
            {"truncated", truncated}};
  if (!export_error.isEmpty()) data["export_error"] = export_error;
  return data;
}

Json dictate(McpApp& app) {
  McpRecording* recording = app.recording_controller();
  if (!recording) throw McpServiceMissingError("recording_controller_missing", "no recording controller");
  const bool before = app.is_recording();
  const bool toggled_before = before && !recording->toggled_capture().isEmpty();
  const QString held_before = recording->start_held_back_by();
  recording->toggle_recording();
  const bool after = app.is_recording();
  // A held dictation the toggle took over goes on until the next toggle.
  if (before && after && !toggled_before && recording->toggled_capture() == QLatin1String("record"))
    return Json{{"state", "listening"}};
  if (after == before) {
    const QString origin = before ? recording->toggled_capture() : QString();
    if (origin == QLatin1String("meeting")) refuse_hold_over_toggle(origin);
    refuse_dictation_change(*recording, before ? QString() : held_before);
  }
  return Json{{"state", after ? "listening" : "stopped"}};
}

Json dictate(McpApp& app, const Json& hold) {
  using HoldChange = DictationInput::HoldChange;
  const std::string word = hold.is_string() ? hold.get<std::string>() : std::string();
  const bool press = word == "press";
  if (!press && word != "release") return dictate(app);
  McpRecording* recording = app.recording_controller();
  if (!recording) throw McpServiceMissingError("recording_controller_missing", "no recording controller");
  // Read before the event: the press itself may begin a capture.
  const bool ending = recording->dictation_ending();
  const bool before = app.is_recording();
  const QString toggled = before ? recording->toggled_capture() : QString();
  const QString held_before = recording->start_held_back_by();
  // A repeated press (key repeat) or a release after the hold ended changes
  // nothing, but the input layer hears of it: a release may come first.
  const HoldChange change = recording->hold(press);
  const bool after = app.is_recording();
  // Neither the press nor the release of a key ends a toggled capture.
  if (!toggled.isEmpty() && after) refuse_hold_over_toggle(toggled);
  if (press ? after : (before || change == HoldChange::ended_by_key) && !after)
    return Json{{"state", press ? "listening" : "stopped"}};
  // Each refusal says its own cause: the window shows nothing for these.
  if (!press && !before)
    throw McpRequestError("dictation_not_held", NOTHING_HELD_MESSAGE);
  // What holds every start back is the cause, as the toggle says it: the
  // key's own state comes after it.
  if (press && (!held_before.isEmpty() || !recording->start_held_back_by().isEmpty()))
    refuse_dictation_change(*recording, held_before);
  if (change == HoldChange::tap_over) {
    // A release just before may have been a command's of its own, not this
    // key's: what would refuse any start is the truer cause.
    if (const QString refused = recording->start_refused_by(); !refused.isEmpty()) refuse_unchanged(refused);
    throw McpRequestError("dictation_tap_over", "The key was released before the dictation could start.");
  }
  if (change == HoldChange::not_held)
    throw McpRequestError("dictation_not_held", NOTHING_HELD_MESSAGE);
  // While the last dictation is finished the key is off for that reason: say it.
  if (press && ending)
    throw McpRequestError("dictation_ending",
                          "The last dictation is still being finished. Press again once it is done.");
  if (change == HoldChange::off)
    throw McpRequestError("dictation_hold_off", "Parlovance is not taking its dictation key right now.");
  refuse_dictation_change(*recording, held_before);
}

}  // namespace pv::mcp_actions
