// HistoryService: construction, tracked workers, closing, recording deletion,
// and the recording of one transcription.
#include "core/history/history_service.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "core/common/atomic_file.h"
#include "core/common/disk_space.h"
#include "core/common/loose_value.h"
#include "core/common/posix_file.h"
#include "core/common/text_utils.h"
#include "core/crash/monitored_operation.h"
#include "core/diagnostics/diag_trace.h"
#include "core/history/history_errors.h"
#include "core/history/history_media.h"
#include "core/history/history_text.h"

namespace pv {
namespace {

using namespace pv::history;

// How long recordings a doubtful sweep held wait before they go.
constexpr int HELD_RECORDING_DAYS = 30;
constexpr std::int64_t NAMED_RECORD_MAX_BYTES = 64;

double positive_seconds(const Json& value) {
  if (loose_value::tests_empty(value)) return 0.0;
  const std::optional<double> real = loose_value::float_reading(value);
  if (!real || !std::isfinite(*real)) return 0.0;
  return std::max(0.0, *real);
}

// Copies a recording into the media folder. One that is refused or cannot be
// copied goes to failed, called while its error is being handled, instead.
std::optional<HistoryMediaStore::Saved> save_recording(const HistoryMediaStore& store, const QString& item_id,
                                                       const QString& wav_path,
                                                       const std::function<void(const Error&)>& failed) {
  try {
    return store.save_path(item_id, wav_path);
  } catch (const HistoryFileError& e) {
    failed(e);
  } catch (const HistoryValueError& e) {
    failed(e);
  }
  return std::nullopt;
}

}  // namespace

HistoryService::HistoryService(std::unique_ptr<HistoryRepository> repository,
                               std::unique_ptr<HistoryMediaStore> media_store)
    : _repository(std::move(repository)),
      _media_store(std::move(media_store)),
      _workers([](const QString& name, const std::exception* error) {
        diag_trace::trace_event("history", "worker.failed", Json{{"thread", name}}, error);
      }) {
  if (!_media_store)
    _media_store = std::make_unique<HistoryMediaStore>(HistoryMediaStore::default_root(_repository->path()));
  // A failed sweep of the shared scratch folder must not cost the session its
  // history: it is traced and the next start tries again.
  try {
    history_media::cleanup_stale_live_capture_wavs();
  } catch (const std::exception& e) {
    diag_trace::trace_event("history", "live_capture_cleanup.failed", Json::object(), &e);
  }
  // While a salvage runs, the recordings of the items it has not copied yet
  // wait in a folder of their own, where no sweep of unreferenced files
  // reaches them (an earlier version's start included, should the user go
  // back one after a quit cut the salvage short); each comes back with its
  // item, and what is left goes aside once the salvage has ended.
  _repository->set_salvage_media_listener(
      {[this] { _guard_media("media.park_failed", [&] { _media_store->park_unsalvaged(_referenced_media()); }); },
       [this](const QStringList& recordings) {
         _guard_media("media.take_back_failed",
                      [&] { _media_store->take_back(_media_store->unsalvaged_dir(), recordings); });
       }});
  _guard_media("media.take_back_failed", [&] { _bring_back_parked(_repository->media_filenames()); });
  if (_repository->integrity_check_pending() || _repository->salvage_pending()) {
    _check_running = true;
    if (!_start_worker([this] { _check_in_background(); }, QStringLiteral("ParlovanceHistoryCheck"))) {
      _check_running = false;
      _repository->interrupt_integrity_check();
      _repository->run_salvage();
      if (_repository->recovered_from_corruption()) _tell_damage_found();
    }
  } else if (_repository->recovered_from_corruption()) {
    _tell_damage_found();
  } else {
    _sweep_orphans();
  }
}

void HistoryService::_bring_back_parked(const QStringList& named) {
  // An earlier version moves the media folder aside with a salvage's park
  // inside it: the recordings items name come back from any such park.
  const QFileInfo root(_media_store->root_dir());
  const QDir parent(root.absolutePath());
  for (const QString& folder : parent.entryList({root.fileName() + '*'}, QDir::Dirs | QDir::NoSymLinks)) {
    const QFileInfo parked(parent.filePath(folder) + QStringLiteral("/salvage-pending"));
    if (parked.isDir() && !parked.isSymLink()) _media_store->take_back(parked.filePath(), named);
  }
}

void HistoryService::_sweep_orphans() {
  const QStringList named = _repository->media_filenames();
  // A history that names fewer recordings than at the last clean close may
  // not be the one that named them: what it leaves out is held, not deleted.
  const posix_file::OwnRead read = posix_file::read_own(_named_record_path(), NAMED_RECORD_MAX_BYTES);
  bool counted = false;
  const qint64 before = read.data ? read.data->trimmed().toLongLong(&counted) : 0;
  const bool hold = counted && named.size() < before;
  const int moved = _media_store->cleanup_orphans(named, hold);
  if (hold)
    diag_trace::trace_event("history", "media.orphans_held",
                            Json{{"named", named.size()}, {"named_at_close", before}, {"held", moved}});
  _media_store->expire_held(HELD_RECORDING_DAYS);
}

QString HistoryService::_named_record_path() const { return _repository->path() + QStringLiteral(".recordings"); }

void HistoryService::_record_named_recordings() {
  // Only a history known sound vouches for its count.
  if (_repository->integrity_check_pending() || _repository->salvage_pending()) return;
  try {
    atomic_file::write_atomic(_named_record_path(), QByteArray::number(_repository->media_filenames().size()) + '\n',
                              false, 0600);
  } catch (const std::exception& e) {
    diag_trace::trace_event("history", "media.count_record_failed", Json::object(), &e);
  }
}

void HistoryService::_tell_damage_found() {
  Json report = _set_damaged_media_aside();
  std::lock_guard guard(_check_state_lock);
  _damage_report = std::move(report);
  _check_failed = true;
}

Json HistoryService::_set_damaged_media_aside() {
  const std::optional<HistoryRepository::Salvage> salvage = _repository->salvage();
  Json report{{"kept_items", salvage ? salvage->kept_items : 0},
              {"damaged_copy", salvage ? salvage->damaged_copy : QString()},
              {"damaged_media", ""}};
  try {
    // The recordings of the kept items stay with them, and those saved for
    // items still on their way; the rest go aside.
    std::lock_guard media(_media_lock);
    _media_store->unpark_unsalvaged();
    report["damaged_media"] = _media_store->set_aside(_referenced_media());
  } catch (const std::exception& e) {
    diag_trace::trace_event("history", "media.set_aside_failed", Json::object(), &e);
  }
  return report;
}

QStringList HistoryService::_referenced_media() {
  QStringList names = _repository->media_filenames();
  names += QStringList(_unstored_media.begin(), _unstored_media.end());
  return names;
}

void HistoryService::_guard_media(const char* failure, const std::function<void()>& move) {
  try {
    std::lock_guard media(_media_lock);
    move();
  } catch (const std::exception& e) {
    diag_trace::trace_event("history", failure, Json::object(), &e);
  } catch (...) {
    diag_trace::trace_event("history", failure);
  }
}

void HistoryService::_check_in_background() {
  auto outcome = _repository->run_integrity_check();
  std::function<void(const Json&)> listener;
  Json report;
  try {
    // Damage found as the file opened: what reads of it is copied in now.
    if (_repository->salvage_pending()) {
      _repository->run_salvage();
      outcome = HistoryRepository::CheckOutcome::RECOVERED;
    }
    // Cut short by a quit: nothing goes aside, and the next start goes on.
    if (_repository->salvage_pending()) outcome = HistoryRepository::CheckOutcome::INTERRUPTED;
    if (outcome == HistoryRepository::CheckOutcome::RECOVERED) {
      report = _set_damaged_media_aside();
    } else if (outcome == HistoryRepository::CheckOutcome::PASSED && _repository->recovered_from_corruption()) {
      // A stray log set aside as the file opened: the file alone passed.
      outcome = HistoryRepository::CheckOutcome::RECOVERED;
      report = _set_damaged_media_aside();
    } else if (outcome == HistoryRepository::CheckOutcome::PASSED) {
      _sweep_orphans();
    }
  } catch (const std::exception& e) {
    diag_trace::trace_event("history", "startup_housekeeping.failed", Json::object(), &e);
  }
  {
    std::lock_guard guard(_check_state_lock);
    // Only damage is told: a check cut short by a quit or a locked file
    // leaves the file as it was, to be checked at the next start.
    _check_failed = outcome == HistoryRepository::CheckOutcome::RECOVERED;
    if (_check_failed) {
      _damage_report = report;
      listener = _integrity_failure_listener;
    }
  }
  // Told before the check counts as ended, so that whoever waited for its
  // end finds the damage already told.
  try {
    if (listener) listener(report);
  } catch (const std::exception& e) {
    diag_trace::trace_event("history", "integrity_failure_listener.failed", Json::object(), &e);
  }
  {
    std::lock_guard guard(_check_state_lock);
    _check_running = false;
  }
  _check_state_changed.notify_all();
}

void HistoryService::set_integrity_failure_listener(std::function<void(const Json& report)> listener) {
  bool failed = false;
  Json report;
  {
    std::lock_guard guard(_check_state_lock);
    _integrity_failure_listener = listener;
    failed = _check_failed;
    report = _damage_report;
  }
  if (failed && listener) listener(report);
}

bool HistoryService::wait_for_integrity_check(std::chrono::milliseconds bound) {
  std::unique_lock guard(_check_state_lock);
  return _check_state_changed.wait_for(guard, bound, [&] { return !_check_running; });
}

HistoryService::~HistoryService() {
  {
    // Pending deletion retries give up at once; the orphan sweep of a later
    // start removes what they leave.
    std::lock_guard guard(_destroying_lock);
    _destroying = true;
    _destroying_changed.notify_all();
  }
  close(DEFAULT_CLOSE_TIMEOUT_SECONDS);
  // Every worker uses this object: none may outlive it.
  _workers.join_all();
  _record_named_recordings();
}

std::unique_ptr<HistoryService> HistoryService::from_environment(const QString& app_env) {
  return std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(
      QString(), app_env, Clock::system(), HistoryRepository::IntegrityCheck::DEFERRED));
}

bool HistoryService::_start_worker(std::function<void()> target, const QString& name) {
  return _workers.start(name, std::move(target)) != 0;
}

bool HistoryService::close(double timeout) {
  // Writes held back by the check go on now: the file is checked again at
  // the next start.
  _repository->interrupt_integrity_check();
  _repository->stop_salvage();
  // Capped at a day, which keeps the deadline inside the clock's range.
  const auto wait = std::chrono::duration<double>(std::min(std::max(0.0, timeout), 86400.0));
  return _workers.close(ThreadGroup::Clock::now() + std::chrono::duration_cast<ThreadGroup::Clock::duration>(wait));
}

bool HistoryService::pause_unless_destroying(int ms) {
  std::unique_lock guard(_destroying_lock);
  return !_destroying_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return _destroying; });
}

void HistoryService::_delete_media(const QStringList& filenames) {
  QStringList pending;
  QSet<QString> seen;
  for (const QString& name : filenames) {
    if (name.isEmpty() || seen.contains(name)) continue;
    seen.insert(name);
    if (!_media_store->delete_file(name)) pending << name;
  }
  if (pending.isEmpty()) return;
  _start_worker(
      [this, pending]() mutable {
        for (int round = 0; round < MEDIA_DELETE_RETRY_ROUNDS && !pending.isEmpty(); ++round) {
          if (!pause_unless_destroying(MEDIA_DELETE_RETRY_WAIT_MS)) return;
          QStringList still;
          for (const QString& name : pending)
            if (!_media_store->delete_file(name)) still << name;
          pending = still;
        }
      },
      QStringLiteral("ParlovanceHistoryMediaDelete"));
}

Json HistoryService::_record_from_payload(const Json& payload) {
  const Json copy = payload.is_object() ? payload : Json::object();
  const Json& ok = field(copy, "ok");
  if (!(ok.is_boolean() && ok.get<bool>())) throw HistoryValueError("unsuccessful_transcription");
  const QString text = _clean_text(field(copy, "text"));
  if (text.isEmpty()) throw HistoryValueError("empty_transcription");

  const QString source_type = history_source_type(field(copy, "source_type"));
  QString source_name = _clean_text(field(copy, "source_name"));
  if (source_name.isEmpty() && source_type == QLatin1String("file"))
    source_name = QFileInfo(loose_value::text_form(field(copy, "file_path"))).fileName();
  const QString title = source_name.isEmpty() ? QString::fromLatin1(TRANSCRIPTION_TITLE) : source_name;
  const bool translated = !loose_value::tests_empty(field(copy, "translated_to_target"));
  const QString original_text = _clean_text(field(copy, "original_text"));
  const bool keep_original = !original_text.isEmpty() && (translated || original_text != text);
  const Json& language = field(copy, "language");

  Json entry = Json::object();
  entry["title"] = title;
  entry["source_type"] = source_type;
  entry["source_name"] = source_name;
  entry["duration_seconds"] = copy.contains("duration_seconds") ? copy["duration_seconds"] : Json(0.0);
  entry["result_language"] = language.is_null() ? Json("") : language;
  entry["source_language"] = translated ? (copy.contains("source_language") ? copy["source_language"] : Json(""))
                                        : (language.is_null() ? Json("") : language);
  entry["translation_target_language"] =
      translated && copy.contains("translation_target_language") ? copy["translation_target_language"] : Json("");
  entry["translated"] = translated;
  entry["glossary_id"] = copy.contains("glossary_id") ? copy["glossary_id"] : Json("");
  entry["glossary_name"] = copy.contains("glossary_name") ? copy["glossary_name"] : Json("");
  entry["text"] = text;
  entry["segments"] = copy.contains("segments") ? copy["segments"] : Json::array();
  entry["original_text"] = keep_original ? original_text : QString();
  entry["original_segments"] =
      keep_original && copy.contains("original_segments") ? copy["original_segments"] : Json::array();
  return entry;
}

Json HistoryService::record_transcription(const Json& payload, const Json& retention_days) {
  return monitored_operation::run("desktop.history_write", "history", Json{{"retention_days", retention_days}}, [&] {
    const Json copy = payload.is_object() ? payload : Json::object();
    const QString live_path =
        history_media::managed_live_capture_path(loose_value::text_form(field(copy, "_history_audio_path")));
    Json entry;
    try {
      entry = _record_from_payload(copy);
    } catch (const HistoryValueError&) {
      history_media::delete_live_capture_wav(live_path);
      return Json();
    }
    const QString item_id = id_or_new(field(copy, "_history_record_id"));
    entry["id"] = item_id;

    QString audio_name = loose_value::text_form(field(copy, "_history_audio_filename"));
    bool recording_lost_for_space = false;
    if (!audio_name.isEmpty()) {
      entry["audio_filename"] = audio_name;
      const Json& bars = field(copy, "_history_audio_waveform");
      entry["waveform"] = bars.is_array() ? bars : Json::array();
      const double staged_seconds = positive_seconds(field(copy, "_history_audio_duration"));
      if (staged_seconds > 0) entry["duration_seconds"] = staged_seconds;
    } else if (!live_path.isEmpty()) {
      // A recording that cannot be copied must not cost the transcription:
      // the item is stored without it and the failure traced.
      std::lock_guard media(_media_lock);
      const auto saved = save_recording(*_media_store, item_id, live_path, [&](const Error& e) {
        const HistoryFileError failure("history_audio_save_failed", "history_audio_save_failed", Json::object(),
                                       std::current_exception());
        recording_lost_for_space = disk_space::is_disk_full(e);
        diag_trace::trace_event("history", "audio_save.failed",
                                Json{{"code", e.code()}, {"disk_full", recording_lost_for_space}}, &failure);
      });
      if (saved) {
        entry["audio_filename"] = saved->filename;
        entry["waveform"] = history_media::bars_json(saved->waveform);
        if (saved->duration_seconds > 0) entry["duration_seconds"] = saved->duration_seconds;
        audio_name = saved->filename;
        _unstored_media.insert(audio_name);
      }
    }

    Json stored;
    try {
      stored = _repository->add(entry);
    } catch (...) {
      if (!audio_name.isEmpty()) _media_store->delete_file(audio_name);
      _media_stored(audio_name);
      throw;
    }
    _media_stored(audio_name);
    history_media::delete_live_capture_wav(live_path);
    // Told to the user, who would otherwise find the item without its sound.
    if (recording_lost_for_space && stored.is_object()) stored["recording_lost_for_space"] = true;
    // The item is stored: a failed prune is traced, never reported as a
    // failed write (which would make callers discard the stored recording).
    try {
      prune(retention_days);
    } catch (const std::exception& e) {
      diag_trace::trace_event("history", "prune.failed", Json::object(), &e);
    }
    return stored;
  });
}

bool HistoryService::stage_audio_attachment(Json& payload, const QString& wav_path) {
  if (!payload.is_object() || wav_path.isEmpty()) return false;
  const QString source = QFileInfo(wav_path).absoluteFilePath();
  const QString item_id = id_or_new(field(payload, "_history_record_id"));
  std::lock_guard media(_media_lock);
  const auto saved = save_recording(*_media_store, item_id, source, [](const Error& e) {
    diag_trace::trace_event("history", "audio_attachment.failed", Json::object(), &e);
  });
  if (!saved) return false;
  _unstored_media.insert(saved->filename);
  payload["_history_record_id"] = item_id;
  payload["_history_audio_filename"] = saved->filename;
  payload["_history_audio_duration"] = saved->duration_seconds;
  payload["_history_audio_waveform"] = history_media::bars_json(saved->waveform);
  return true;
}

void HistoryService::discard_audio_attachment(const Json& payload) {
  const QString name = loose_value::text_form(field(payload, "_history_audio_filename"));
  if (!name.isEmpty()) _delete_media({name});
  _media_stored(name);
}

void HistoryService::_media_stored(const QString& name) {
  if (name.isEmpty()) return;
  std::lock_guard media(_media_lock);
  _unstored_media.remove(name);
}

std::int64_t HistoryService::prune(const Json& retention_days) {
  const auto [count, names] = _repository->prune_with_media(retention_days);
  _delete_media(names);
  return count;
}

}  // namespace pv
