// Local recognition that cannot run or would be too slow: the preflight,
// the failed live transcription, the choice in the overlay, the CPU trial,
// and the retry of the interrupted dictation or file job.
#include <QFile>
#include <QFileInfo>

#include "core/catalog/model_catalog.h"
#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"
#include "core/engine/audio_engine_inference.h"
#include "core/glossary/glossary.h"
#include "core/history/history_media.h"
#include "core/input/input_manager.h"
#include "core/jobs/audio_file_controller.h"
#include "core/jobs/audio_file_jobs.h"
#include "core/recording/recording_controller.h"
#include "core/settings/auth_manager.h"
#include "main/app_controller.h"
#include "ui/overlay/overlay.h"
#include "ui/setup/setup_settings_page.h"
#include "ui/setup/setup_window.h"

namespace pv {

using diag_trace::trace_event;
using loose_value::member_text;
using namespace app_controller;

namespace {

const char* COMPONENT = "main";

bool truth_of(const Json& record, const char* key) { return !loose_value::tests_empty(json::member(record, key)); }

// Finds the catalogue entry by file name alone, so the folder a model lies in doesn't matter. The
// result is null for an empty path, and callers must also expect null for a name the catalogue
// doesn't have.
const TranscriptionModelSpec* spec_for_path(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  return name.isEmpty() ? nullptr : model_catalog::get_transcription_model_spec(name);
}

}  // namespace

// Keeps a bounded list with the oldest entry first. A signature already present stays at its place
// instead of moving to the end; a new one is appended, and entries are dropped from the front
// until the limit holds. The processor answers use it as well.
QStringList app_controller::remember_slow_configuration(QStringList list, const QString& signature) {
  if (!list.contains(signature)) list << signature;
  while (list.size() > LOCAL_SLOW_CONFIGURATIONS_LIMIT) list.removeFirst();
  return list;
}

// Picks the largest model that is both smaller and faster than the current one, so as little size
// as possible is given up. From 1500 bytes at speed 2, with rows of 900 at speed 2, 800 at speed 3
// and 500 at speed 4, it takes the 800 one: the first is not faster. Null means that no row
// qualifies.
const TranscriptionModelSpec* app_controller::suggested_smaller_model(const TranscriptionModelSpec& current) {
  const TranscriptionModelSpec* best = nullptr;
  for (const TranscriptionModelSpec& row : model_catalog::TRANSCRIPTION_MODELS())
    if (row.size_bytes < current.size_bytes && row.speed_rating > current.speed_rating &&
        (!best || row.size_bytes > best->size_bytes))
      best = &row;
  return best;
}

QString AppController::_engine_signature(const QString& mode) const {
  return audio_engine->local_transcription_signature(mode);
}

void AppController::_resume_local_paused_jobs() {
  // The pause is lifted before the worker is ensured, so a worker started here already finds the
  // queue released.
  audio_file_controller->set_local_choice_paused(false);
  audio_file_controller->_ensure_job_worker();
}

// Looks up the remembered answer for the present configuration: "cpu", "refused", or empty if it
// was not asked yet. The search runs from the newest entry back.
QString AppController::_processor_answer() const {
  const QString configuration = audio_engine->local_processor_configuration();
  const QStringList answers = auth_manager->settings().local_processor_answers;
  for (qsizetype i = answers.size() - 1; i >= 0; --i) {
    const QString& entry = answers[i];
    // Entries read "answer:configuration", and only the first colon separates. "cpu:a:b" yields
    // the configuration "a:b" and the answer "cpu", so colons inside a configuration do no harm.
    if (entry.section(u':', 1) == configuration) return entry.section(u':', 0, 0);
  }
  return {};
}

void AppController::_remember_processor_answer(bool accepted) {
  const QString configuration = audio_engine->local_processor_configuration();
  const QString entry = (accepted ? QStringLiteral("cpu:") : QStringLiteral("refused:")) + configuration;
  auth_manager->update_settings([&](AppSettings& s) {
    // Earlier answers for this configuration are removed first, so a changed mind leaves one entry
    // and not two that contradict each other. The new entry goes to the end, where it is the last
    // to be dropped by the limit.
    QStringList kept;
    for (const QString& old : s.local_processor_answers)
      if (old.section(u':', 1) != configuration) kept << old;
    s.local_processor_answers = remember_slow_configuration(kept, entry);
  });
  // If saving fails, the answer still holds in the settings in memory for the rest of this run.
  if (!auth_manager->save_settings()) trace_event(COMPONENT, "local_compute.answer_save_failed");
}

// Switches to the processor without asking in two cases: the server can't use a GPU at all, or the
// user has accepted the processor for this configuration before. A refusal or a missing answer
// changes nothing.
void AppController::_use_processor_where_answered() {
  if (!audio_engine || audio_engine->local_compute_mode.get() == QLatin1String("cpu")) return;
  const bool processor_only = audio_engine->server_cannot_use_gpu();
  if (!processor_only && _processor_answer() != QLatin1String("cpu")) return;
  audio_engine->local_compute_mode.set(QStringLiteral("cpu"));
  trace_event(COMPONENT, "local_compute.processor_without_question",
              Json{{"reason", processor_only ? "no_usable_gpu" : "answered"}});
}

// ---- voice-engine state, busy test, preflight ----

void AppController::_on_voice_engine_state_changed(const QString& state) {
  trace_event(COMPONENT, "voice_engine.state", Json{{"state", state}});
  _boot(QStringLiteral("voice_engine.") + state.trimmed());
  // Only a failed engine leads to a question, and only when nothing else is going on. While a job
  // or a recording is busy, its own failure path brings the choice up.
  if (state != QLatin1String("voice_engine_failed") || !audio_engine || _local_choice_busy()) return;
  const Json choice = audio_engine->pending_local_transcription_choice();
  if (choice.is_object() && !choice.empty()) _offer_local_transcription_choice(choice);
}

// True as soon as one piece of local work is under way. Parts that don't exist yet count as idle,
// so it can be asked early. It decides when a waiting choice may be shown and whether an accepted
// answer can be acted on at once.
bool AppController::_local_choice_busy() {
  if (_local_cpu_trial_running || _model_activation_running || _local_model_operation_running) return true;
  if (audio_engine && audio_engine->recording_active()) return true;
  if (recording_controller && recording_controller->pending_session_id() != 0) return true;
  if (audio_file_controller && audio_file_controller->job_worker_running()) return true;
  return audio_engine && !audio_engine->active_inference_mode().isEmpty();
}

// Returns true if local transcription may go ahead, and false if it is held back because of a
// choice or a running trial. An empty job id stands for a live press, which must get a visible
// answer; a file job is simply held.
bool AppController::_local_transcription_preflight(const QString& job_id) {
  if (!_model_source_is_local()) return true;
  // While a choice waits or a trial runs, no second choice is built. The pending one also keeps
  // its own context, such as the job it was made for.
  if (!_pending_local_choice.empty() || _local_cpu_trial_running) {
    if (job_id.isEmpty()) _answer_held_back_press(_pending_local_choice);
    return false;
  }
  // Only models from the catalogue are checked; any other file goes straight through.
  if (!spec_for_path(audio_engine->transcription_model_path.get())) return true;
  Json choice = audio_engine->pending_local_transcription_choice();
  // A processor answer given earlier is applied before the signature is read, so that the
  // signature is taken with the compute mode that will really be used.
  if (!choice.is_object() || choice.empty()) _use_processor_where_answered();
  const QString signature = _engine_signature();
  if ((!choice.is_object() || choice.empty()) && !signature.isEmpty() &&
      auth_manager->settings().local_slow_configurations.contains(signature)) {
    // This set-up has already proved too slow, so the question comes before another slow run. The
    // kind "model" makes the card lead to a different model instead of a processor trial.
    choice = audio_engine->local_transcription_choice(QStringLiteral("local_model_too_slow"));
    choice["kind"] = "model";
  }
  if (!choice.is_object() || choice.empty()) return true;
  if (!job_id.isEmpty() && audio_file_job_repository) {
    const Json job = audio_file_job_repository->get(job_id);
    choice["job_id"] = job_id;
    const QString source = member_text(job, "source_value");
    // Saved is true only if the job's source file exists right now, as the card will promise the
    // user that the audio is kept.
    choice["saved"] = !source.isEmpty() && QFileInfo(source).isFile();
  }
  // The offer may still be waiting for a busy engine after this call, so a live press is answered
  // separately below.
  _offer_local_transcription_choice(choice);
  if (job_id.isEmpty()) _answer_held_back_press(choice);
  return false;
}

// The choice may wait for a busy engine, belong to another set-up, or a
// processor trial may be running: the press still gets its card.
void AppController::_answer_held_back_press(const Json& choice) {
  if (_quitting) return;
  // Passing true skips the wait for an idle engine, because the user has just pressed a key and
  // expects a reply. If the card is then visible, nothing more is said.
  if (!_pending_local_choice.empty() && !_local_cpu_trial_running) _present_local_transcription_choice(true);
  if (_local_choice_visible) return;
  const QString code = member_text(choice, "code");
  const bool named = !audio_engine_inference::local_model_error_translation_key(code).isEmpty();
  // A running trial comes first, then a code that has its own translated message, and the general
  // failure text is used for the rest.
  const QString told = _local_cpu_trial_running ? QStringLiteral("model_check_running")
                       : named                  ? code
                                                : QStringLiteral("transcription_failed");
  trace_event(COMPONENT, "recording.held_back_press_told", Json{{"code", told}});
  recording_controller->show_capture_recovery(told);
}

// ---- a failed local live transcription ----

void AppController::_on_local_transcription_failed(qint64 session_id, const Json& payload) {
  // Settles a failed live session in three ways: an offer to install missing models, a plain
  // notice that the capture was not processed, or the choice card. First it completes the retry
  // record, which _resume_local_live_capture reads later.
  Json data = payload.is_object() ? payload : Json::object();
  std::optional<std::pair<QString, QStringList>> requirement;
  if (data.contains("live_retry") && data["live_retry"].is_object()) {
    Json& live_retry = data["live_retry"];
    if (live_retry.contains("capture") && live_retry["capture"].is_object()) {
      Json& capture = live_retry["capture"];
      // The requirement is copied out before the erase, which would leave a reference dangling,
      // and it doesn't stay in the record for a retry. It is used only in the form of a pair: the
      // message code and the list of components.
      const Json value = capture.value("local_model_requirement", Json());
      capture.erase("local_model_requirement");
      if (value.is_array() && value.size() == 2) {
        QStringList components;
        for (const Json& name : value[1]) components << loose_value::text_form(name);
        requirement = std::make_pair(loose_value::text_form(value[0]), components);
      }
    }
    // Origin and dictation mode are stored now, while the session is still there; a retry starts a
    // new session and needs both to behave like the first one.
    live_retry["origin"] = recording_controller->record_origin;
    const std::optional<Json> mode = recording_controller->session_dictation_mode(session_id);
    live_retry["dictation_mode"] = mode ? *mode : Json();
  }
  // This session was itself a retry of a stored job, so that job is marked as failed too. The
  // entry is removed first, so a later delivery for the same session can't complete the job.
  if (const auto it = _local_live_retry_jobs.find(session_id); it != _local_live_retry_jobs.end()) {
    const QString job_id = it->second;
    _local_live_retry_jobs.erase(it);
    try {
      const QString code =
          data.contains("code") ? member_text(data, "code") : QStringLiteral("local_transcription_failed");
      audio_file_job_repository->fail(job_id, code);
      audio_file_controller->_publish_jobs_snapshot();
    } catch (const std::exception& error) {
      // If the job's state couldn't be saved, clearing the kind keeps the choice card away: the
      // test on the kind below then takes the plain notice.
      data["kind"] = "";
      trace_event(COMPONENT, "local_compute.retry_state_save_failed", Json::object(), &error);
    }
  }
  const QString code = member_text(data, "code");
  // The missing models' own message says what the overlay offers to fix.
  if (requirement && recording_controller->finish_local_transcription_failure(session_id, code, requirement->first)) {
    // Installing is offered only if the audio is saved, since otherwise there would be nothing to
    // transcribe afterwards.
    if (truth_of(data, "saved"))
      _offer_local_model_install(requirement->second, requirement->first, data);
    else
      recording_controller->show_capture_recovery(QStringLiteral("transcription_failed"), {}, false);
    return;
  }
  // Without a kind there is nothing to choose, and a session that is no longer the pending one
  // must not bring up a card over newer work. The job id is passed on only if the audio is saved.
  if (member_text(data, "kind").isEmpty() || session_id != recording_controller->pending_session_id()) {
    const QString job_id = truth_of(data, "saved") ? member_text(data, "job_id") : QString();
    const QString unprocessed = code.isEmpty() ? QStringLiteral("transcription_failed") : code;
    if (recording_controller->on_live_capture_unprocessed(session_id, unprocessed, job_id))
      recording_controller->on_text_recognized(session_id, QString());
    return;
  }
  if (recording_controller->finish_local_transcription_failure(session_id, code))
    _offer_local_transcription_choice(data);
}

// ---- recording and presenting a choice ----

void AppController::_offer_local_transcription_choice(const Json& payload) {
  Json choice = payload.is_object() ? payload : Json::object();
  // Accepts a choice only if it fits the set-up of this moment. Its signature must be text and
  // equal the engine's, so a late failure of a model the user has since replaced is dropped.
  if (_quitting || !_model_source_is_local()) return;
  // A record without a signature belongs to no set-up.
  const Json& signature_value = json::member(choice, "signature");
  if (!signature_value.is_string() || QString::fromStdString(signature_value.get<std::string>()) != _engine_signature())
    return;
  // A visible card is never swapped for another, because the user's answer would then apply to a
  // question they didn't read.
  if (_local_choice_visible) return;
  _pending_local_choice = choice;
  // File jobs are paused as soon as the choice is recorded, not when it appears, so the queue
  // doesn't run on into the same failure while the card waits.
  audio_file_controller->set_local_choice_paused(true);
  const QString signature = member_text(choice, "signature");
  if (member_text(choice, "code") == QLatin1String("local_model_too_slow") && !signature.isEmpty()) {
    // The measured signature is remembered so that the next preflight asks before running this
    // set-up again. A failed save loses this only after a restart.
    auth_manager->update_settings([&](AppSettings& s) {
      s.local_slow_configurations = remember_slow_configuration(s.local_slow_configurations, signature);
    });
    if (!auth_manager->save_settings()) trace_event(COMPONENT, "local_compute.measurement_save_failed");
  }
  _present_local_transcription_choice();
}

void AppController::_present_local_transcription_choice(bool now) {
  if (_pending_local_choice.empty() || _quitting || _local_choice_visible) return;
  // The set-up is compared again because it may have changed while the choice was waiting. A
  // choice that no longer fits is dropped, and the jobs paused for it must be released with it.
  if (!_model_source_is_local() || member_text(_pending_local_choice, "signature") != _engine_signature()) {
    _pending_local_choice = Json::object();
    _resume_local_paused_jobs();
    return;
  }
  if (!now && _local_choice_busy()) {
    // Polls until the engine is idle. The chain ends by itself once the choice is gone, the card
    // is visible or the program quits, as the first test returns then.
    defer(LOCAL_CHOICE_REPOLL_MS, [this] { _present_local_transcription_choice(); });
    return;
  }
  _local_choice_visible = true;
  // A processor trial is pointless if the processor is already known to be too slow, so the
  // question becomes one about the model. This runs before the test for a refusal: with a slow and
  // refused processor the kind is already "model" and the question is still asked.
  if (member_text(_pending_local_choice, "kind") == QLatin1String("cpu") &&
      auth_manager->settings().local_slow_configurations.contains(_engine_signature(QStringLiteral("cpu"))))
    _pending_local_choice["kind"] = "model";
  // Asked once per configuration: a refused processor run is not offered again.
  if (member_text(_pending_local_choice, "kind") == QLatin1String("cpu") &&
      _processor_answer() == QLatin1String("refused"))
    _pending_local_choice["kind"] = "";
  const Json& choice = _pending_local_choice;
  const Json saved = json::member(choice, "saved");
  const QString kind = member_text(choice, "kind");
  // Audio known to be lost, or a kind that was emptied, leaves nothing to ask, so a recovery
  // notice replaces the card and the file jobs go on. Only an explicit false counts as lost; with
  // no flag at all the card still appears.
  if (saved == Json(false) || kind.isEmpty()) {
    const bool saved_true = saved == Json(true);
    const QString job_id = saved_true ? member_text(choice, "job_id") : QString();
    const std::optional<bool> saved_flag = saved.is_boolean() ? std::optional<bool>(saved.get<bool>()) : std::nullopt;
    _pending_local_choice = Json::object();
    _local_choice_visible = false;
    // A failure the server named is told in its own words.
    const QString code = member_text(choice, "code");
    const bool named = !audio_engine_inference::local_model_error_translation_key(code).isEmpty();
    recording_controller->show_capture_recovery(named ? code : QStringLiteral("transcription_failed"), job_id,
                                                saved_flag);
    _resume_local_paused_jobs();
    return;
  }
  const QString ending = audio_engine_inference::local_choice_text_ending(kind, member_text(choice, "code"));
  QString text = _t(QStringLiteral("local_choice_") + ending);
  QStringList bold_texts;
  if (kind == QLatin1String("model")) {
    // A smaller model is suggested only if the current one is in the catalogue and a smaller,
    // faster one exists; otherwise the card keeps its general text.
    if (const TranscriptionModelSpec* current = spec_for_path(member_text(choice, "model_path")))
      if (const TranscriptionModelSpec* suggestion = suggested_smaller_model(*current)) {
        const QString name = suggestion->title;
        text += QLatin1Char('\n') +
                _t(QStringLiteral("local_choice_model_suggestion")).replace(QStringLiteral("{model}"), name);
        bold_texts << name;
      }
  }
  if (truth_of(choice, "saved")) text += QLatin1Char('\n') + _t(QStringLiteral("local_choice_audio_saved"));
  // The label of the accepting button depends on the kind, for example "local_choice_accept_cpu".
  // The answer comes back through the callback, which reads the choice from _pending_local_choice
  // and not from the card.
  overlay->show_choice(
      text, [this](bool accepted) { _answer_local_transcription_choice(accepted); },
      _t(QStringLiteral("local_choice_accept_") + kind), QString(), bold_texts);
}

void AppController::_answer_local_transcription_choice(bool accepted) {
  // The choice is copied and the shared state cleared before anything else, because the offer
  // further down refuses to work while a card counts as visible.
  const Json choice = _pending_local_choice;
  _pending_local_choice = Json::object();
  _local_choice_visible = false;
  if (!choice.empty() && !_quitting) recording_controller->on_overlay_result_closed();
  // The source or the model may have changed while the card was open. The answer then belongs to a
  // set-up that is gone, so it is ignored and the paused jobs go on.
  if (choice.empty() || _quitting || !_model_source_is_local() ||
      member_text(choice, "signature") != _engine_signature()) {
    if (!_quitting) _resume_local_paused_jobs();
    return;
  }
  // Work began while the card was open, so the acceptance can't be carried out now. The choice is
  // put back and asked again when the engine is idle, and the answer is not remembered yet.
  if (accepted && _local_choice_busy()) {
    _offer_local_transcription_choice(choice);
    return;
  }
  const QString kind = member_text(choice, "kind");
  // Only the processor question is remembered per configuration; a question about the model may be
  // asked again.
  if (kind == QLatin1String("cpu")) _remember_processor_answer(accepted);
  const QString previous = member_text(choice, "previous_model_path");
  // The model used before is put back unless a processor run was accepted, as that trial is about
  // the very model that failed.
  if (!previous.isEmpty() && (!accepted || kind != QLatin1String("cpu")))
    audio_engine->set_transcription_model(previous, false);
  if (!accepted) {
    trace_event(COMPONENT, "local_compute.choice_refused", Json{{"outcome", "rejected"}});
    return;
  }
  if (kind != QLatin1String("cpu")) {
    commands().show_setup();
    if (setup_window) {
      setup_window->show_page(QStringLiteral("model"));
      if (SetupSettingsPage* page = setup_window->settings_page()) {
        page->_browse_model_source(QStringLiteral("local"));
        page->_select_model_catalog(QStringLiteral("transcription"));
      }
    }
    return;
  }
  // The flag is set before the thread starts, so a press or a job arriving in between is already
  // held back by the preflight.
  _local_cpu_trial_running = true;
  overlay->set_active(true);
  overlay->set_loading(true);
  // If no thread could be started, a failed result is queued in its place. Otherwise nothing would
  // ever clear the running flag.
  if (_threads.start(QStringLiteral("ParlovanceCpuTrial"), [this, choice] { _run_local_cpu_trial(choice); }) == 0)
    _put(QStringLiteral("local_cpu_trial"), Json{{"context", choice}, {"result", Json{{"ok", false}}}});
}

// ---- the CPU trial ----

void AppController::_run_local_cpu_trial(const Json& data) {
  // Runs on its own thread. The result starts as a failure, so a trial that is skipped because of
  // quitting, a changed source or an unknown model reports as not ok.
  Json result{{"ok", false}};
  try {
    // The server is stopped before the compute mode changes, so none started for the old mode
    // keeps running. Quitting and the source are tested after that, since both may have changed in
    // the meantime.
    audio_engine->_stop_server();
    if (!_quitting && _model_source_is_local()) {
      audio_engine->local_compute_mode.set(QStringLiteral("cpu"));
      audio_engine->_local_compute_failure.set(Json::object());
      if (const TranscriptionModelSpec* spec = spec_for_path(member_text(data, "model_path"))) {
        result = commands()._activate_transcription_model(spec->id, false);
        if (json::member(result, "ok") == Json(true)) commands()._commit_transcription_model_activation(result);
      }
    }
  } catch (const std::exception& error) {
    trace_event(COMPONENT, "local_compute.cpu_trial_failed", Json::object(), &error);
  } catch (...) {
    // A failed trial all the same: the pump clears the running flag.
    result = Json{{"ok", false}};
    trace_event(COMPONENT, "local_compute.cpu_trial_failed");
  }
  // The original choice travels with the result, because it holds the job or live capture that has
  // to be retried.
  _put(QStringLiteral("local_cpu_trial"), Json{{"context", data}, {"result", result}});
}

void AppController::_finish_local_cpu_trial(const Json& payload) {
  // The flag is cleared before any early return; if it stayed set, _local_choice_busy would remain
  // true and each live press would be held back.
  _local_cpu_trial_running = false;
  if (_quitting) return;
  const Json& raw_context = json::member(payload, "context");
  Json context = raw_context.is_object() ? raw_context : Json::object();
  if (!_model_source_is_local()) {
    _stop_local_cpu_loading();
    _resume_local_paused_jobs();
    return;
  }
  if (json::member(json::member(payload, "result"), "ok") != Json(true)) {
    // The new failure's fields replace those in the old context, while keys it doesn't bring are
    // kept. So the card shows the current reason, and the job id and the retry record stay
    // available for the next attempt.
    const Json fresh = audio_engine->local_transcription_choice(QStringLiteral("local_transcription_unavailable"));
    for (auto it = fresh.begin(); it != fresh.end(); ++it) context[it.key()] = it.value();
    _offer_local_transcription_choice(context);
    return;
  }
  _retry_after_local_recovery(context);
}

void AppController::_retry_after_local_recovery(const Json& data) {
  // The live record is tested first because such a choice can carry a job id as well; as a plain
  // file job it would lose its session, origin and dictation mode.
  if (truth_of(data, "live_retry")) {
    _resume_local_live_capture(data);
  } else if (truth_of(data, "job_id")) {
    _local_retry_job_id = member_text(data, "job_id");
    if (!audio_file_controller->launch_audio_file_job(_local_retry_job_id)) {
      _local_retry_job_id.clear();
      // If the launch left a new choice pending, that card tells the user what is wrong, so the
      // general failure message is shown only without one.
      if (_pending_local_choice.empty())
        recording_controller->show_capture_recovery(QStringLiteral("transcription_failed"));
    }
  } else {
    _stop_local_cpu_loading();
  }
  // The queue goes on only if the retry has not led to another choice, which needs the pause for
  // itself.
  if (audio_file_controller->local_choice_paused() && _pending_local_choice.empty()) _resume_local_paused_jobs();
}

// Ends the loading display of the trial, but leaves the overlay alone if a recording, a pending
// session or a shown result is using it by now.
void AppController::_stop_local_cpu_loading() {
  if ((audio_engine && audio_engine->recording_active()) ||
      (recording_controller && recording_controller->pending_session_id() != 0) || overlay->result_mode())
    return;
  overlay->set_loading(false);
  overlay->set_active(false);
}

// ---- live capture retry ----

void AppController::_resume_local_live_capture(const Json& data) {
  // Restarts a stored live capture as a new session tied to its job. The locals record how far it
  // got, so the catch block undoes just the steps that were taken.
  const QString job_id = member_text(data, "job_id");
  QString new_path;
  QString source_path;
  std::int64_t session_id = 0;
  bool job_started = false;
  try {
    if (!audio_file_job_repository) throw Error("audio_file_jobs_unavailable", "No job database");
    const Json job = audio_file_job_repository->get(job_id);
    source_path = member_text(job, "source_value");
    const Json& live_retry = json::member(data, "live_retry");
    Json capture_record = json::member(live_retry, "capture");
    // The retry works on a copy, since the live worker takes over the file it is given; the stored
    // original remains for a further attempt.
    new_path = history_media::create_live_capture_wav_path();
    // QFile::copy doesn't overwrite, so a file already present at the new path would make the copy
    // fail.
    QFile::remove(new_path);
    if (!QFile::copy(source_path, new_path))
      throw Error("local_live_retry_copy_failed", "The stored capture could not be copied");
    capture_record["wav_path"] = new_path;
    capture_record["recovery_job_id"] = job_id;
    // A job that is still "ready" is queued directly; one in another state goes through retry.
    // Both are then marked as started.
    if (member_text(job, "status") == QLatin1String("ready")) {
      if (!audio_file_job_repository->queue_ready_job(job_id))
        throw Error("local_live_retry_not_queued", "local_live_retry_not_queued");
    } else {
      audio_file_job_repository->retry(job_id);
    }
    audio_file_job_repository->mark_started(job_id, QStringLiteral("transcribe"));
    job_started = true;
    recording_controller->record_origin = member_text(live_retry, "origin");
    const Json& mode = json::member(live_retry, "dictation_mode");
    session_id =
        recording_controller->begin_record_session(mode.is_object() ? std::optional<Json>(mode) : std::nullopt);
    // The link to the job is entered before the capture is queued, so an outcome that arrives at
    // once finds its job.
    _local_live_retry_jobs[session_id] = job_id;
    recording_controller->_begin_pending_transcription(session_id);
    const Json& translation = json::member(live_retry, "translation_allowed");
    // Translation counts as allowed if the record doesn't say so or holds something other than a
    // boolean.
    if (!audio_engine->enqueue_live_transcription(
            LiveCapture::from_dict(capture_record), session_id,
            translation.is_boolean() ? translation.get<bool>() : true,
            GlossarySnapshot::from_dict(json::member(live_retry, "glossary_snapshot"))))
      throw Error("local_live_retry_not_queued", "local_live_retry_not_queued");
    // The empty path tells the catch block that the copy is no longer its to delete.
    new_path.clear();  // the live worker owns the copy now
    audio_file_controller->_publish_jobs_snapshot();
  } catch (const std::exception& error) {
    if (!new_path.isEmpty()) history_media::delete_live_capture_wav(new_path);
    // A job is marked as failed only if it was started here. This has its own try block, so a
    // database error doesn't keep the session below from being closed.
    if (job_started) {
      try {
        audio_file_job_repository->fail(job_id, QStringLiteral("local_live_retry_failed"));
        audio_file_controller->_publish_jobs_snapshot();
      } catch (const std::exception& inner) {
        trace_event(COMPONENT, "local_compute.retry_state_save_failed", Json::object(), &inner);
      }
    }
    // Zero means that no session was begun. Otherwise the link goes and the session is finished,
    // or it would stay pending and count as busy.
    if (session_id) {
      _local_live_retry_jobs.erase(session_id);
      recording_controller->finish_local_transcription_failure(session_id, QStringLiteral("transcription_failed"));
    }
    trace_event(COMPONENT, "local_compute.live_retry_failed", Json::object(), &error);
    // The user is told that the audio is kept, with its job id, only if the stored file is really
    // there.
    if (!source_path.isEmpty() && QFileInfo(source_path).isFile())
      recording_controller->show_capture_recovery(QStringLiteral("transcription_failed"), job_id, true);
    else
      recording_controller->show_capture_recovery(QStringLiteral("transcription_failed"));
  }
}

// Closes the job behind a retried session. Sessions that are not in the map were ordinary
// dictations and are left alone.
void AppController::_on_local_retry_delivered(std::int64_t session_id, const QString& text) {
  const auto it = _local_live_retry_jobs.find(session_id);
  if (it == _local_live_retry_jobs.end()) return;
  const QString job_id = it->second;
  // Removed before saving, so a second report for the same session finds nothing and can't change
  // the job again.
  _local_live_retry_jobs.erase(it);
  try {
    // Empty text means that the retry brought no result, so the job is marked as failed instead of
    // complete with nothing in it.
    if (!text.isEmpty())
      audio_file_job_repository->complete(job_id, Json{{"ok", true}, {"text", text}});
    else
      audio_file_job_repository->fail(job_id, QStringLiteral("local_retry_interrupted"));
    audio_file_controller->_publish_jobs_snapshot();
  } catch (const std::exception& error) {
    trace_event(COMPONENT, "local_compute.retry_result_save_failed", Json::object(), &error);
  }
}

}  // namespace pv
