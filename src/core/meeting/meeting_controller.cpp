/*
 * Takes recorded or imported audio through transcription, summary, history and compression, one
 * meeting at a time on a single worker thread. Public calls write to the store, queue an id and
 * return; the worker rereads the record under that id and lets its status choose the step, so the
 * store and not the queue holds the truth. The constructor queues what the store reports as
 * unfinished. Once shutdown sets the shared flag _stopping, later steps return without marking a
 * meeting failed. Outside work goes through the Services callbacks, which over_broker and
 * for_account fill.
 */
#include "core/meeting/meeting_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>

#include "core/cloud/assistant_cloud_service.h"
#include "core/cloud/cloud_transcription_service.h"
#include "core/common/atomic_file.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/history/history_errors.h"
#include "core/history/history_service.h"
#include "core/settings/auth_manager.h"

namespace pv {

using namespace meeting_store;

namespace {

// The ".wav" ending matters: _take and _compress_audio act only on paths that end so, which is
// also how a finished compression is recognised.
constexpr const char* CAPTURE_NAME = "capture.wav";
// In a live meeting's folder from just before it is completed until its
// history save is done: a start that finds it owes the save.
constexpr const char* HISTORY_OWED_NAME = "history-owed";

// Gives null for a missing key or a record that is no object, so nested reads such as the
// summary's title need no checks of their own. The result is a copy.
Json member(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) ? record[key] : Json();
}

// Opening read-only is enough for fsync and is what lets the same helper serve a directory as well
// as a file.
bool fsync_path(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// rename(2); across volumes a copy forced to disk, put in place by rename,
// then the source removed.
void move_file(const QString& source, const QString& target) {
  const QByteArray from = QFile::encodeName(source);
  const QByteArray to = QFile::encodeName(target);
  // Within one volume this moves no data and replaces an existing target in one step.
  if (::rename(from.constData(), to.constData()) == 0) return;
  if (errno != EXDEV)
    throw Error("meeting_capture_move_failed", "cannot move the capture to " + target.toStdString(),
                Json{{"errno", errno}});
  // The partial file lies beside the target, so the final rename stays on one volume and cannot
  // fail with EXDEV again.
  const QString partial = target + QStringLiteral(".tmp");
  // QFile::copy refuses to overwrite, so a partial left by an earlier attempt would make the copy
  // fail.
  QFile::remove(partial);
  // The order is copy, sync, rename, and each step runs only if the one before succeeded. The
  // target name therefore appears only once the content has been synced.
  if (!QFile::copy(source, partial) || !fsync_path(partial) ||
      ::rename(QFile::encodeName(partial).constData(), to.constData()) != 0) {
    QFile::remove(partial);
    throw Error("meeting_capture_move_failed", "cannot copy the capture to " + target.toStdString());
  }
  // Syncs the folder entry before the source goes, so that the new name reaches the disk ahead of
  // the removal.
  fsync_path(QFileInfo(target).absolutePath());
  QFile::remove(source);
}

// Swaps only the letters after the last dot: "/m/7/capture.wav" has 16 characters, loses 3 and
// becomes "/m/7/capture.ogg". A path already ending in "ogg" comes back unchanged, a case
// _compress_audio has to check for.
QString ogg_target(const QString& wav_path) {
  const QFileInfo info(wav_path);
  const QString suffix = info.suffix();
  if (suffix.isEmpty()) return wav_path + QStringLiteral(".ogg");
  return wav_path.left(wav_path.size() - suffix.size()) + QStringLiteral("ogg");
}

// Text for the trace only: the failure code if there is one, else the class name of the exception,
// else "unknown" for something thrown that is no std::exception.
QString cause_of(const std::exception_ptr& failure) {
  const std::string code = meeting_pipeline::failure_code_text(failure);
  if (!code.empty()) return QString::fromStdString(code);
  const std::exception* e = held_exception(failure);
  return e ? QString::fromStdString(error_class_name(*e)) : QStringLiteral("unknown");
}

}  // namespace

// Maps a stage's own percentage into that stage's part of the whole bar. If a stage had the share
// 10 to 70, a value of 50 would give 60 * 50 / 100 = 30, hence 40 overall. The value is not
// clamped.
int meeting_controller::overall_progress(const QString& stage, int value) {
  for (const StageShare& share : PROGRESS_STAGES) {
    if (stage != QLatin1String(share.stage)) continue;
    // Widened before multiplying so the product cannot overflow an int. The negative branch rounds
    // down: -50 gives -((50 + 99) / 100) = -1, where plain division would give 0.
    const long long product = static_cast<long long>(share.end - share.start) * value;
    // Floor division of the product, as the stored figure expects.
    const long long q = product >= 0 ? product / 100 : -((-product + 99) / 100);
    return share.start + static_cast<int>(q);
  }
  // A stage without a share passes its value through as it is.
  return value;
}

// ---------------------------------------------------------------- construction

MeetingController::Services MeetingController::over_broker(std::function<CloudTranscriptionService&()> transcription,
                                                           std::shared_ptr<AssistantCloudService> steps) {
  // Leaves quota_exhausted and settings unset, which is why their users test them before the call.
  Services services;
  // The getter runs for each segment, on the worker thread, so the service is looked up when
  // needed and not held from the start.
  services.transcribe_segment = [transcription = std::move(transcription)](const QString& wav_path,
                                                                           const std::function<bool()>& cancelled) {
    CloudTranscriptionRequest request;
    request.wav_path = wav_path;
    request.response_format = QStringLiteral("verbose_json");
    request.language = QStringLiteral("auto");
    request.is_cancelled = cancelled;
    return transcription().transcribe_wav(request);
  };
  // Both lambdas share ownership of the step service, so it lives as long as either does.
  // close_steps is called from the thread that shuts down, possibly while the worker is inside
  // run_step.
  services.run_step = [steps](const QString& task, const QString& text) { return steps->run_meeting_step(task, text); };
  services.close_steps = [steps] { steps->close(); };
  services.encode_ogg = [](const QString& wav_path, const QString& target_path,
                           const std::function<bool()>& cancelled) {
    cloud_transcription_service::encode_wav_file_as_ogg_opus(wav_path, target_path, 0, cancelled);
  };
  return services;
}

// The account manager is captured by reference and the history is a bare pointer, so both must
// outlive the controller. Its destructor waits for the worker, after which nothing here uses them.
MeetingController::Services MeetingController::for_account(AuthManager& auth_manager, HistoryService* history_service) {
  Services services = over_broker(
      [&auth_manager]() -> CloudTranscriptionService& { return auth_manager.cloud_transcription_service(); },
      std::make_shared<AssistantCloudService>(auth_manager));
  services.quota_exhausted = [&auth_manager] { return auth_manager.is_cloud_transcription_quota_exhausted(); };
  // Settings are read at each call, so a change applies from the next read without a new
  // controller.
  services.settings = [&auth_manager] { return auth_manager.settings(); };
  services.history = history_service;
  return services;
}

// A missing completion callback is replaced by one that does nothing, so _save_to_history can call
// it without a test.
MeetingController::MeetingController(MeetingStore& store, Services services, Translate translate,
                                     HistoryCompleted history_operation_completed)
    : _store(store),
      _services(std::move(services)),
      _t(std::move(translate)),
      _history_completed(history_operation_completed ? std::move(history_operation_completed)
                                                     : [](const Json&, std::exception_ptr) {}) {
  const QStringList unfinished = _store.unfinished();
  for (const QString& id : unfinished) _queue.put(id);
  if (!unfinished.isEmpty()) _start_worker();
}

MeetingController::~MeetingController() {
  // shutdown() cuts the worker's requests, so it ends within the bound.
  // One that does not still uses this object: after the trace line it is
  // waited for, and the process entry bounds the whole shut-down.
  shutdown();
  if (!_threads.close(ThreadGroup::Clock::now() + meeting_controller::SHUTDOWN_JOIN_BOUND)) {
    diag_trace::trace_event("meeting", "shutdown_join_timed_out", Json{{"running", _threads.running()}});
    _threads.join_all();
  }
}

// The exchange lets just one caller do the work, even if several threads arrive together. A later
// caller returns at once and does not wait for the first to finish.
void MeetingController::shutdown() {
  if (_stopping.exchange(true)) return;
  // The empty id wakes a worker that may otherwise sleep for hours on an empty queue. It is sent
  // after the flag is set, so the woken worker sees that it must stop.
  _queue.put(QString());
  if (_services.close_steps) {
    // The destructor calls this too, and an exception leaving a destructor would end the program.
    try {
      _services.close_steps();
    } catch (const std::exception& e) {
      diag_trace::trace_event("meeting", "close_failed", Json::object(), &e);
    }
  }
}

// Joining also shuts down, so no worker can be started afterwards.
bool MeetingController::join(std::chrono::milliseconds timeout) {
  shutdown();
  ThreadGroup::Id worker = 0;
  {
    // The lock covers only the reading of the id and is released before the wait, so _start_worker
    // is not blocked for the whole timeout.
    std::lock_guard guard(_worker_lock);
    worker = _worker;
  }
  return _threads.join(worker, ThreadGroup::Clock::now() + timeout);
}

// The worker starts with the first meeting: a program that never takes one
// never runs it.
void MeetingController::_start_worker() {
  // Test and start happen under one lock, so two callers cannot each start a thread. This keeps
  // processing to one meeting at a time.
  std::lock_guard guard(_worker_lock);
  if (_worker != 0 || _stopping) return;
  _worker = _threads.start(QStringLiteral("ParlovanceMeetings"), [this] { _run(); });
}

// ---------------------------------------------------------------- public operations

QString MeetingController::add_recording(const QString& wav_path) {
  // The record comes first because its id decides the folder the capture moves into.
  const QString id = loose_value::member_text(_store.create(QStringLiteral("live"), QString(), QString()), "id");
  const QString target = QDir(_store.folder(id)).filePath(CAPTURE_NAME);
  move_file(wav_path, target);
  try {
    _store.set_audio_path(id, target);
  } catch (...) {
    // The caller keeps (and reports) its capture; give the file back.
    move_file(target, wav_path);
    throw;
  }
  // Queued only after the path is stored: the worker reads the record afresh and would otherwise
  // find no audio.
  return _enqueue(id);
}

// An import is referenced where it lies, neither moved nor copied. Its source "import" also keeps
// it out of the history save and the compression, the step that deletes a WAV, so the user's own
// file stays.
QString MeetingController::add_file(const QString& file_path) {
  const Json record = _store.create(QStringLiteral("import"), QFileInfo(file_path).fileName(), file_path);
  return _enqueue(loose_value::member_text(record, "id"));
}

void MeetingController::retry(const QString& meeting_id) {
  const Json record = _store.get(meeting_id);
  // A ready meeting is done: processing it again would save it to the
  // history twice and hand its Ogg file to the compressor.
  if (loose_value::member_text(record, "status") != QLatin1String(STATUS_FAILED)) return;
  // The record is reset before the id is queued, because _take processes a meeting only while its
  // status reads processing.
  _store.restart(meeting_id);
  _enqueue(meeting_id);
}

// Neither the queue nor a running job is touched. The worker notices by itself: _take returns when
// the record is gone, and _process checks again before it stores a result.
void MeetingController::remove(const QString& meeting_id) {
  _store.remove(meeting_id);
  emit changed();
}

Json MeetingController::list() { return _store.list(); }

// The signal is often emitted on the worker thread. The queued connection runs the slot in the
// context's thread, and Qt drops the connection when the context is destroyed.
QMetaObject::Connection MeetingController::connect_changed(QObject* context, std::function<void()> slot) {
  return connect(this, &MeetingController::changed, context, std::move(slot), Qt::QueuedConnection);
}

QString MeetingController::_enqueue(const QString& meeting_id) {
  _queue.put(meeting_id);
  _start_worker();
  emit changed();
  return meeting_id;
}

// ---------------------------------------------------------------- worker

void MeetingController::_run() {
  while (!_stopping) {
    std::optional<QString> id = _queue.get(std::chrono::hours(24));
    // No value means the wait timed out, and an empty id is the wake-up from shutdown; in both
    // cases the loop condition decides whether to go on.
    if (!id || id->isEmpty() || _stopping) continue;
    try {
      _take(*id);
    } catch (...) {
      // One meeting's trouble never ends the worker.
      _after_failure(*id, std::current_exception());
    }
  }
}

// Called from the worker's catch block, so it has its own handlers: an exception escaping from
// here would end the worker.
void MeetingController::_after_failure(const QString& meeting_id, const std::exception_ptr& failure) {
  try {
    const QString code = meeting_pipeline::failure_code(failure);
    diag_trace::trace_event("meeting", "processing_failed",
                            Json{{"meeting_id", meeting_id}, {"code", code}, {"cause", cause_of(failure)}},
                            held_exception(failure));
    if (_stopping) return;
    // A meeting that already reads "ready" keeps its result; only one still
    // processing is marked failed.
    std::optional<Json> record;
    // A meeting deleted in the meantime leaves the record empty, so there is nothing to mark as
    // failed.
    try {
      record = _store.get(meeting_id);
    } catch (const MeetingNotFoundError&) {
    }
    if (record && loose_value::member_text(*record, "status") == QLatin1String(STATUS_PROCESSING))
      _store.fail(meeting_id, code);
    emit changed();
  } catch (const std::exception& e) {
    diag_trace::trace_event("meeting", "failure_not_recorded", Json{{"meeting_id", meeting_id}}, &e);
  } catch (...) {
    diag_trace::trace_event("meeting", "failure_not_recorded", Json{{"meeting_id", meeting_id}});
  }
}

// An id may have waited while its meeting was removed or finished, so the decision rests on a
// fresh record. A failed meeting matches neither branch and is left alone until retry.
void MeetingController::_take(const QString& meeting_id) {
  Json record;
  try {
    record = _store.get(meeting_id);
  } catch (const MeetingNotFoundError&) {
    return;
  }
  const QString status = loose_value::member_text(record, "status");
  const QString audio_path = loose_value::member_text(record, "audio_path");
  if (status == QLatin1String(STATUS_PROCESSING)) {
    _process(record);
  } else if (status == QLatin1String(STATUS_READY) &&
             loose_value::member_text(record, "source") == QLatin1String("live") &&
             audio_path.endsWith(QLatin1String(".wav"))) {
    // The save comes before the compression, so a debt has its WAV still.
    if (QFileInfo::exists(_history_owed_path(meeting_id)) && !_save_to_history(record, record, true)) return;
    if (_stopping) return;
    _compress_audio(meeting_id, audio_path);
  }
}

// Only "not found" counts as absent; other store errors go on to the caller.
bool MeetingController::_exists(const QString& meeting_id) {
  try {
    _store.get(meeting_id);
    return true;
  } catch (const MeetingNotFoundError&) {
    return false;
  }
}

void MeetingController::_progress(const QString& meeting_id, const QString& stage, int value) {
  if (_stopping) return;
  _store.set_progress(meeting_id, stage, meeting_controller::overall_progress(stage, value));
  emit changed();
}

void MeetingController::_process(const Json& meeting) {
  const QString id = loose_value::member_text(meeting, "id");
  const QString source = loose_value::member_text(meeting, "source");
  const QString audio_path = loose_value::member_text(meeting, "audio_path");
  diag_trace::trace_event("meeting", "processing_started", Json{{"meeting_id", id}, {"source", source}});
  Json result;
  try {
    // Quota and source file are checked before any segment is sent. Throwing sends these cases
    // through the same catch as a pipeline failure, so the code is stored in one place.
    if (_services.quota_exhausted && _services.quota_exhausted()) throw MeetingError("quota_exceeded");
    if (audio_path.isEmpty() || !QFileInfo(audio_path).isFile()) throw MeetingError("source_missing");
    const auto cancelled = [this] { return _stopping.load(); };
    meeting_pipeline::MeetingOptions options;
    options.progress = [&](const QString& stage, int value) { _progress(id, stage, value); };
    options.detailed = _services.settings && _services.settings().meeting_summary_detail == QLatin1String("detailed");
    options.cancelled = cancelled;
    options.wait = _services.wait;
    // The keys are fixed French words; only the labels beside them are translated.
    const meeting_pipeline::Badges badges{{QStringLiteral("constaté"), _t(QStringLiteral("meeting_badge_verified"))},
                                          {QStringLiteral("décidé"), _t(QStringLiteral("meeting_badge_decided"))},
                                          {QStringLiteral("objectif"), _t(QStringLiteral("meeting_badge_target"))}};
    result = meeting_pipeline::process_meeting(
        audio_path, [&](const QString& wav) { return _services.transcribe_segment(wav, cancelled); },
        _services.run_step, _store.folder(id), _t(QStringLiteral("meeting_default_title")), badges, options);
  } catch (const std::exception& e) {
    // Shutdown cuts running requests, which shows up here as an exception. That is no fault of the
    // meeting, so it is not marked failed.
    if (_stopping) return;
    const std::exception_ptr failure = std::current_exception();
    const QString code = meeting_pipeline::failure_code(failure);
    diag_trace::trace_event("meeting", "processing_failed",
                            Json{{"meeting_id", id}, {"code", code}, {"cause", cause_of(failure)}}, &e);
    _store.fail(id, code);
    emit changed();
    return;
  }
  if (_stopping) return;
  if (!_exists(id)) {
    // Deleted while it was processed: drop the folder the charts recreated.
    QDir(_store.folder(id)).removeRecursively();
    emit changed();
    return;
  }
  // Only a real boolean true counts: a missing "ok", a 1 or the string "true" is treated as a
  // failure.
  const bool ok = member(result, "ok").is_boolean() && member(result, "ok").get<bool>();
  if (!ok) {
    // A result without a code is stored as "no_result", and a duration that cannot be read becomes
    // 0.
    QString code = loose_value::member_text(result, "error_code");
    if (code.isEmpty()) code = QStringLiteral("no_result");
    _store.fail(id, code, loose_value::float_reading(member(result, "duration")).value_or(0.0));
  } else {
    const bool live = source == QLatin1String("live");
    // The marker is written before complete. In the other order, a stop between the two would
    // leave a ready meeting with no sign that its history save is missing.
    if (live) _owe_history(id);
    _store.complete(id, result);
    // An unpaid history save keeps the WAV it needs for the next start.
    if (live && _save_to_history(meeting, result, false)) _compress_audio(id, audio_path);
  }
  if (_stopping) return;
  const Json charts = member(result, "charts");
  diag_trace::trace_event(
      "meeting", "processing_finished",
      Json{{"meeting_id", id}, {"ok", ok}, {"charts", charts.is_array() ? static_cast<int>(charts.size()) : 0}});
  emit changed();
  // Sent after changed, and only for a success, when the history save and compression have already
  // been tried.
  if (ok) emit ready(id);
}

// ---------------------------------------------------------------- finishing steps

QString MeetingController::_history_owed_path(const QString& meeting_id) const {
  // Lies in the meeting's own folder, so removing that folder removes the debt too.
  return QDir(_store.folder(meeting_id)).filePath(QLatin1String(HISTORY_OWED_NAME));
}

void MeetingController::_owe_history(const QString& meeting_id) {
  try {
    // The file is empty because its existence alone is the mark. If it cannot be written, the
    // meeting is still completed and the save still tried in this run.
    atomic_file::write_atomic(_history_owed_path(meeting_id), QByteArray());
  } catch (const std::exception& e) {
    diag_trace::trace_event("meeting", "history_debt_not_recorded", Json{{"meeting_id", meeting_id}}, &e);
  }
}

// True means nothing is owed any more, either because the save went through or because none is
// wanted; false keeps the marker. Both callers compress only after true, since the save takes its
// audio from the WAV.
bool MeetingController::_save_to_history(const Json& meeting, const Json& result, bool owed_from_earlier_start) {
  const QString id = loose_value::member_text(meeting, "id");
  // The history item takes the meeting's id, so a save that was done before
  // its debt could be cleared is never repeated.
  const auto settle = [&] {
    QFile::remove(_history_owed_path(id));
    return true;
  };
  HistoryService* history = _services.history;
  // Without a history service or settings, or with history switched off, the debt is cleared, or
  // it would hold back the compression at each start.
  if (!history || !_services.settings) return settle();
  const AppSettings settings = _services.settings();
  if (!settings.history_enabled) return settle();
  // An earlier run may have saved the item and stopped before removing the marker. Finding the id
  // settles the debt, a lookup error means the save is still to be done, and another error leaves
  // the question open, so the debt stays.
  if (owed_from_earlier_start) {
    try {
      history->get(id);
      return settle();
    } catch (const HistoryLookupError&) {
    } catch (const std::exception& e) {
      diag_trace::trace_event("meeting", "history_save_failed", Json{{"meeting_id", id}}, &e);
      return false;
    }
  }

  QString source_name = loose_value::member_text(member(result, "summary"), "title");
  if (source_name.isEmpty()) source_name = _t(QStringLiteral("meeting_default_title"));
  // Blank segments are dropped and the rest trimmed: " Bonjour ", "" and "merci" become "Bonjour
  // merci".
  QStringList texts;
  const Json segments = member(result, "segments");
  if (segments.is_array())
    for (const Json& segment : segments) {
      const QString text = text_utils::trimmed(loose_value::member_text(segment, "text"));
      if (!text.isEmpty()) texts << text;
    }
  const Json language = member(result, "language");
  Json payload{{"ok", true},
               {"_history_record_id", id},
               {"source_type", "system_audio"},
               {"source_name", source_name},
               {"text", texts.join(QLatin1Char(' '))},
               {"segments", segments.is_array() ? segments : Json::array()},
               {"language", language.is_string() ? language : Json("")},
               {"duration_seconds", loose_value::float_reading(member(result, "duration")).value_or(0.0)}};

  Json record;
  std::exception_ptr error;
  try {
    // The audio is staged first and the record written only if that returned true. A false leaves
    // the record null without an error, which counts as settled; only an exception keeps the debt.
    if (history->stage_audio_attachment(payload, loose_value::member_text(meeting, "audio_path")))
      record = history->record_transcription(payload, settings.history_retention_days);
  } catch (const std::exception& e) {
    error = std::current_exception();
    record = Json();
    diag_trace::trace_event("meeting", "history_save_failed", Json{{"meeting_id", id}}, &e);
  }
  // Without a record nothing would refer to the staged audio, so it is discarded, both after an
  // exception and after a refusal.
  if (record.is_null()) history->discard_audio_attachment(payload);
  // A failed save stays owed and is tried again at the next start.
  const bool paid = !error && settle();
  // Told of success and failure alike, on the worker thread, but not when one of the early returns
  // above ended the save.
  _history_completed(record, error);
  return paid;
}

void MeetingController::_compress_audio(const QString& meeting_id, const QString& wav_path) {
  const QString target = ogg_target(wav_path);
  // Only a WAV becomes Ogg; the meeting's only recording is never the target.
  if (!wav_path.endsWith(QLatin1String(".wav")) || target == wav_path || !_services.encode_ogg) return;
  try {
    // Broken off at shutdown: the WAV stays and is compressed at the next start.
    _services.encode_ogg(wav_path, target, [this] { return _stopping.load(); });
  } catch (const std::exception& e) {
    // A break caused by shutdown is expected and leaves no trace entry; the partly written Ogg is
    // removed either way.
    if (!_stopping)
      diag_trace::trace_event("meeting", "audio_compression_failed", Json{{"meeting_id", meeting_id}}, &e);
    if (QFileInfo::exists(target)) QFile::remove(target);
    return;
  }
  // Encoding takes time, so the meeting may have been deleted meanwhile. The new file is then
  // dropped and the record left untouched.
  if (_stopping || !_exists(meeting_id)) {
    QFile::remove(target);
    return;
  }
  // The record points to the Ogg before the WAV is deleted. A stop in between leaves one file too
  // many; the other order could leave a record whose audio is gone.
  _store.set_audio_path(meeting_id, target);
  QFile::remove(wav_path);
}

}  // namespace pv
