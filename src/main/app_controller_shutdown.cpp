// Quit and restart in their fixed order, the external shutdown request, the
// update tick, and the three engine error slots.
#include <QCoreApplication>
#include <cstdio>

#include "core/assistant/assistant_model_manager.h"
#include "core/cloud/assistant_cloud_service.h"
#include "core/cloud/openai_byok_service.h"
#include "core/common/error.h"
#include "core/common/json_writer.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/engine/audio_engine_inference.h"
#include "core/history/history_service.h"
#include "core/input/input_manager.h"
#include "core/jobs/audio_file_controller.h"
#include "core/meeting/meeting_controller.h"
#include "core/models/model_manager.h"
#include "core/recording/recording_controller.h"
#include "core/runtime/runtime_access.h"
#include "core/settings/auth_manager.h"
#include "core/updates/update_controller.h"
#include "main/app_controller_commands.h"
#include "main/startup_diagnostics.h"
#include "main/startup_failure.h"
#include "ui/overlay/overlay.h"
#include "ui/setup/setup_history_page.h"
#include "ui/setup/setup_window.h"
#include "ui/tray/tray_icon.h"

namespace pv {

using diag_trace::trace_event;
using namespace app_controller;

namespace {

const char* COMPONENT = "main";

// A null error stands for a thrown value that is not a std::exception. With
// "app.quit.audio_stop_failed" and null the line is "app.quit.audio_stop_failed UnknownError: ",
// with nothing after the colon.
QString failure_text(const char* event, const std::exception* error) {
  const QString type = error ? QString::fromStdString(error_class_name(*error)) : QStringLiteral("UnknownError");
  const QString message = error ? QString::fromUtf8(error->what()) : QString();
  return QString::fromLatin1(event) + ' ' + type + QStringLiteral(": ") + message;
}

}  // namespace

QString app_controller::console_error_line(const QString& message, const QString& record_origin) {
  // Characters, not UTF-16 units: a pair beyond the BMP counts once.
  const QList<uint> code_points = message.toUcs4();
  // The cut comes before the JSON is written, so escapes and the record origin do not count toward
  // the limit, and a shorter message passes whole.
  const QList<uint> kept = code_points.mid(0, CONSOLE_ERROR_MESSAGE_CHARS);
  const QString cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size());
  json_writer::Options options = json_writer::python_default();
  // Sorted keys put "message" before "record_origin" in each line, and ASCII escapes keep the text
  // independent of the console's encoding. A line break inside the message is escaped too, so one
  // error stays one line.
  options.sort_keys = true;
  options.ensure_ascii = true;
  return QString::fromLatin1(CONSOLE_ERROR_PREFIX) +
         QString::fromStdString(json_writer::dump(Json{{"message", cut}, {"record_origin", record_origin}}, options));
}

// Turns an engine message into the key that on_error_occurred translates for the overlay. The
// first match wins: whole-message matches come before the loose microphone search, and the generic
// key at the end means the result is never empty.
QString app_controller::error_text_key(const QString& message) {
  // Everything below compares with lower-case text, so " Audio stream error. " still matches
  // "audio stream error.".
  const QString normalized = message.trimmed().toLower();
  if (const QString key = audio_engine_inference::local_model_error_translation_key(normalized); !key.isEmpty())
    return key;
  if (normalized == QLatin1String("local_capture_timeout")) return normalized;
  // A missing server or one that never got ready: another try alone fails too.
  if (normalized == QLatin1String("transcription_engine_unavailable")) return QStringLiteral("local_engine_unavailable");
  if (normalized == QLatin1String("audio stream error.")) return QStringLiteral("audio_stream_error");
  if (normalized == QLatin1String("sound system not responding")) return QStringLiteral("sound_system_unresponsive");
  if (normalized == QLatin1String("recording disk full")) return QStringLiteral("disk_full_running");
  const auto& openai = openai_byok_service::OPENAI_ERROR_TRANSLATION_KEYS();
  if (const auto it = openai.find(normalized.toStdString()); it != openai.end())
    return QString::fromStdString(it->second);
  // A substring match, for messages with varying text around the words: "Microphone is
  // unavailable" gives the microphone key, while "microphone" alone falls through to the generic
  // one.
  if (normalized.contains(QLatin1String("microphone")) &&
      (normalized.contains(QLatin1String("inaccessible")) || normalized.contains(QLatin1String("unavailable"))))
    return QStringLiteral("microphone_unavailable_error");
  return QStringLiteral("generic_error");
}

void AppControllerCommands::_boot(const QString& line) {
  if (_c.services.boot_trace)
    _c.services.boot_trace(line);
  else
    entry::_boot_trace(line);
}

// Runs one part of the quit and turns whatever it throws into a boot line, so the parts after it
// still run. A throw ends its own step: calls behind it in the same lambda are skipped. Work that
// must run regardless belongs in a separate step.
template <typename Step>
void AppControllerCommands::_quit_step(const char* event, Step step) {
  try {
    step();
  } catch (const std::exception& error) {
    _boot(failure_text(event, &error));
  } catch (...) {
    _boot(failure_text(event, nullptr));
  }
}

// ---- quit and restart ----

void AppControllerCommands::quit_app(int exit_code) {
  // The exchange lets one caller through, even when two arrive together. Later calls return at
  // once, so the first call's exit code stands.
  if (_c._quitting.exchange(true)) return;
  std::vector<std::int64_t> retries;
  // The ids are copied first, so that the delivery calls do not run while the map is being
  // iterated and may change it.
  for (const auto& [session_id, job_id] : _c._local_live_retry_jobs) retries.push_back(session_id);
  for (std::int64_t session_id : retries) _c._on_local_retry_delivered(session_id, QString());

  _quit_step("app.quit.input_hooks_stop_failed", [&] {
    if (_c.input_manager) _c.input_manager->shutdown();
  });
  _c._storage_maintenance_timer.stop();
  _c._installation_timer.stop();
  _c._update_check_timer.stop();
  {
    // The flag and the dropped request change under one lock, so code holding it never sees the
    // shutdown flag set with the old request still pending.
    std::lock_guard lock(_c._model_activation_lock);
    _c._model_activation_shutdown = true;
    _c._model_activation_pending_request.reset();
  }
  _quit_step("app.quit.history_export_stop_failed", [&] {
    if (SetupHistoryPage* page = _c.setup_window ? _c.setup_window->history_page() : nullptr) page->prepare_shutdown();
  });
  _quit_step("app.quit.meetings_stop_failed", [&] {
    if (_c.meeting_controller) _c.meeting_controller->shutdown();
  });
  _quit_step("app.quit.audio_jobs_stop_failed", [&] {
    if (_c.audio_file_controller) _c.audio_file_controller->prepare_shutdown();
  });
  _quit_step("app.quit.assistant_stop_failed", [&] {
    if (_c.assistant_cloud_service) _c.assistant_cloud_service->close();
    if (_c.openai_byok_service) _c.openai_byok_service->close();
    if (_c.assistant_model_manager) _c.assistant_model_manager->close();
  });
  _quit_step("app.quit.model_downloads_stop_failed", [&] {
    if (_c.model_manager) _c.model_manager->cancel_downloads();
    if (_c.update_controller) _c.update_controller->cut_downloads();
  });
  _quit_step("app.quit.audio_stop_failed", [&] {
    if (_c.audio_engine) _c.audio_engine->stop_engine();
  });
  // The closes above cut the requests and downloads the controller's
  // workers wait on.
  if (!_c._threads.close(ThreadGroup::Clock::now() + WORKER_JOIN_BOUND))
    _boot(QStringLiteral("app.quit.workers_join_timed_out"));
  // Comes after the join, so that workers which ended in time have made their last history writes.
  // A close that returns false has run out of time: this is logged and the quit goes on. A throw
  // is logged under the step's own name.
  _quit_step("app.quit.history_stop_failed", [&] {
    if (_c.history_service && !_c.history_service->close(HISTORY_CLOSE_TIMEOUT_SECONDS))
      _boot(QStringLiteral("app.quit.history_writes_drain_timed_out"));
  });
  _quit_step("app.quit.network_close_failed", [&] {
    if (_c.auth_manager) _c.auth_manager->close();
  });
  try {
    if (_c.tray_icon) _c.tray_icon->hide();
  } catch (...) {
  }
  // Negative codes become 0, so -1 ends as 0 while 1 stays 1. The code is stored before the event
  // loop is told to leave, since exit itself has no effect when no loop is running.
  _exit_code = std::max(0, exit_code);
  QCoreApplication::exit(*_exit_code);
}

void AppControllerCommands::restart_app() {
  // A restart asked for during a quit is dropped before the flag is set, otherwise a plain quit
  // under way would turn into a restart. The flag in turn must be set before quit_app, which does
  // the whole teardown before it returns.
  if (_c._quitting) return;
  _c._restart_requested = true;
  quit_app(0);
}

void AppControllerCommands::_on_external_shutdown_requested() {
  _boot(QStringLiteral("app.external_shutdown"));
  // Until the start is complete the request is only noted, and nothing is torn down here.
  if (!_c._startup_complete) {
    _c._pending_external_shutdown = true;
    return;
  }
  quit_app(0);
}

void AppControllerCommands::_on_update_check_tick() {
  // Skips this tick while quitting, recording or holding a pending session (id 0 means none). The
  // quit check comes first, so the engine and recorder are not asked during teardown.
  if (_c._quitting || _c.audio_engine->recording_active() || _c.recording_controller->pending_session_id() != 0) return;
  _c.update_controller->check_updates_if_due();
}

// ---- engine error slots ----

void AppControllerCommands::on_fatal_error_occurred(std::exception_ptr error) {
  // One fatal error is reported per run; repeats do not abort, report or quit again.
  if (_c._fatal_error_reported) return;
  _c._fatal_error_reported = true;
  const std::exception* held = held_exception(error);
  // Stands in when the pointer holds no std::exception. It is a named local because the reference
  // below may bind to it and is used until the end of the function.
  const std::runtime_error replacement("Fatal runtime error");
  const std::exception& reported = held ? *held : replacement;
  QString reason;
  if (const auto* access = dynamic_cast<const RuntimeAccessError*>(&reported))
    reason = QString::fromStdString(access->reason());
  // Covers both an error of another type and an access error whose own reason is empty.
  if (reason.isEmpty()) reason = QStringLiteral("runtime_integrity_violation");
  trace_event(COMPONENT, "runtime_integrity.fatal",
              Json{{"reason", reason}, {"error_type", error_class_name(reported)}});
  _c.recording_controller->abort_active_recording_session();
  entry::_report_startup_failure(reported, {}, QStringLiteral("runtime"), QStringLiteral("runtime_integrity_fatal"),
                                 reason);
  // Last, after the failure has been reported. If a quit is already running, this returns at once
  // and that quit's exit code remains.
  quit_app(1);
}

void AppControllerCommands::_on_live_transcription_error(std::int64_t session_id, const QString& message) {
  // Drops errors from a session that is no longer the pending one: with 8 pending, an error for 7
  // is ignored. The test for positive ids is needed because 0 means no pending session, and an
  // error with id 0 would otherwise match it.
  if (session_id <= 0 || session_id != _c.recording_controller->pending_session_id()) return;
  on_error_occurred(message);
}

void AppControllerCommands::on_error_occurred(const QString& message) {
  RecordingController& rec = *_c.recording_controller;
  AudioEngine& engine = *_c.audio_engine;
  // With local transcription, this message is swallowed while a session is pending or a
  // transcription choice is waiting: no console line, no abort, no overlay. With remote
  // transcription, or with neither present, it is handled like other errors.
  if (message == QLatin1String("transcription_engine_unavailable") && !engine.uses_remote_transcription()) {
    const Json choice = engine.pending_local_transcription_choice();
    if (rec.pending_session_id() != 0 || (choice.is_object() && !choice.empty())) return;
  }
  // Read before the abort below, which ends the session this state belongs to; the last call needs
  // the value from before it.
  const bool sound_pending = rec.dictation_sound_pending();
  const QString line = console_error_line(message, rec.record_origin);
  if (_c.services.write_console_line) {
    _c.services.write_console_line(line);
  } else {
    // The newline joins the same buffer, so text and line end go out in one write. The flush is
    // skipped when nothing could be written.
    const QByteArray bytes = line.toUtf8() + '\n';
    if (std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout) > 0) std::fflush(stdout);
  }
  // The trace gets the whole message, unlike the console line, which is cut.
  trace_event(COMPONENT, "audio_engine.error", Json{{"message", message}, {"record_origin", rec.record_origin}});
  rec.abort_active_recording_session();
  _c.overlay->show_result(_c._t(error_text_key(message)), true, false, true);
  rec.finish_dictation_result_sound(sound_pending);
}

}  // namespace pv
