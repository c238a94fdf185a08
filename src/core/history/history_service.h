#pragma once
// HistoryService: the one object through which the application reaches the
// history. It sits over the database (HistoryRepository) and the folder of
// recordings (HistoryMediaStore), turns transcription payloads into stored
// items and usage events, and runs its background writes on tracked worker
// threads that close() waits for and the destructor joins.
#include <QDate>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/common/json.h"
#include "core/common/thread_group.h"
#include "core/history/history_media_store.h"
#include "core/history/history_repository.h"

namespace pv {

class HistoryService {
 public:
  // Completion of a background operation, called on the worker thread:
  // (result, error). The result is null when absent; error is null on success.
  using Callback = std::function<void(const Json& result, std::exception_ptr error)>;

  static constexpr double DEFAULT_CLOSE_TIMEOUT_SECONDS = 3.0;
  static constexpr int MEDIA_DELETE_RETRY_ROUNDS = 40;
  static constexpr int MEDIA_DELETE_RETRY_WAIT_MS = 50;

  // Start-up housekeeping: sweeps stale live-capture files, then sets the
  // media folder aside (database replaced) or removes orphaned recordings.
  explicit HistoryService(std::unique_ptr<HistoryRepository> repository,
                          std::unique_ptr<HistoryMediaStore> media_store = nullptr);
  HistoryService(const HistoryService&) = delete;
  HistoryService& operator=(const HistoryService&) = delete;
  // Closes and joins every worker thread.
  ~HistoryService();

  // The program's history: a file not closed cleanly is checked in the
  // background, and readable at once.
  static std::unique_ptr<HistoryService> from_environment(const QString& app_env = QStringLiteral("prod"));

  // Called once, on the check's thread, when the background check found the
  // file damaged and replaced it; at once when that already happened. The
  // report holds "kept_items" (what still read and was kept, with its
  // recordings), "damaged_copy" and "damaged_media" (where the rest is).
  void set_integrity_failure_listener(std::function<void(const Json& report)> listener);
  // Waits for the background check and salvage; true once none is
  // pending. For tests and for callers that must not read an unchecked file.
  bool wait_for_integrity_check(std::chrono::milliseconds bound);

  // While what reads of a damaged history is being copied in.
  bool repairing() { return _repository->salvage_pending(); }

  HistoryRepository& repository() { return *_repository; }
  HistoryMediaStore& media_store() { return *_media_store; }

  // Refuses new workers and waits for running ones against one deadline;
  // true when none is alive afterwards. A check or salvage under way stops
  // and goes on at the next start.
  bool close(double timeout = DEFAULT_CLOSE_TIMEOUT_SECONDS);

  // ---- recording ----
  // A history entry from a payload; HistoryValueError "unsuccessful_transcription"
  // or "empty_transcription".
  static Json _record_from_payload(const Json& payload);
  // Stores one transcription with its staged or live recording, then prunes.
  // Returns the history record, or null when the payload was refused.
  Json record_transcription(const Json& payload, const Json& retention_days = 0);
  // Copies wav_path into the media folder ahead of the write and adds the
  // private "_history_*" keys to payload; false (payload unchanged) on failure.
  bool stage_audio_attachment(Json& payload, const QString& wav_path);
  // Deletes the staged recording named by the payload.
  void discard_audio_attachment(const Json& payload);
  // Deletes items older than the retention and their recordings.
  std::int64_t prune(const Json& retention_days);

  // ---- background operations: false once closing (callback never called) ----
  bool record_transcription_async(const Json& payload, const Json& retention_days = 0, Callback callback = {});
  bool record_usage_saving_async(const Json& payload, Callback callback = {});
  bool prune_async(const Json& retention_days, Callback callback = {});
  // Whether the dictation stored as item_id was typed, and a short code of
  // why not. While the item's write (queued with "_history_record_id") is
  // under way, its worker marks the item once it is stored; otherwise a
  // worker marks the stored item. False once closing.
  bool record_delivery_async(const QString& item_id, bool typed, const QString& reason);

  // ---- usage statistics ----
  // The stored usage event, or null when nothing is counted.
  Json record_usage_saving(const Json& payload);
  Json usage_savings_summary(const QString& since = {});
  int first_usage_year();
  Json daily_usage_savings_between(const QDate& start_day, const QDate& end_day);

  // ---- queries ----
  Json list(const QString& query = {});
  Json get(const QString& item_id);
  Json rename(const QString& item_id, const QString& title);
  bool delete_item(const QString& item_id);
  std::int64_t clear();
  // Path of the item's existing recording, or "".
  QString audio_path(const QString& item_id);
  std::int64_t count();

  // Deletes recordings now and retries the ones that stay on a worker.
  void _delete_media(const QStringList& filenames);
  bool _start_worker(std::function<void()> target, const QString& name);

 private:
  struct Delivery {
    bool typed = false;
    QString reason;
  };
  // Ends the watch on a write; the delivery told while it ran.
  std::optional<Delivery> _end_write(const QString& item_id);
  void _store_delivery(const QString& item_id, const Delivery& delivery, Json& stored);

  // Waits up to ms unless the service is being destroyed; false then.
  bool pause_unless_destroying(int ms);

  // The background check of a file not closed cleanly, then the start-up
  // housekeeping it held back.
  void _check_in_background();
  // The recording's item is stored, or it was given up: no longer kept
  // for an item on its way.
  void _media_stored(const QString& name);
  // After damage: the recordings of the kept items and of those still to
  // be stored stay, the rest go aside with the old folder; returns what the
  // listener is told.
  Json _set_damaged_media_aside();
  // The recordings of the stored items and of those still on their way;
  // under _media_lock.
  QStringList _referenced_media();
  // Runs a move of recordings under _media_lock; a failure is traced.
  void _guard_media(const char* failure, const std::function<void()>& move);
  // The same at a start that found the damage itself; told to the listener.
  void _tell_damage_found();
  // Moves the recordings named back from the salvage parks of this media
  // folder and of its set-aside copies; under _media_lock.
  void _bring_back_parked(const QStringList& named);
  // Removes the recordings no item names, or holds them for a while when
  // the history names fewer than at the last clean close.
  void _sweep_orphans();
  // How many recordings the history named at its last clean close.
  QString _named_record_path() const;
  void _record_named_recordings();

  std::unique_ptr<HistoryRepository> _repository;
  std::unique_ptr<HistoryMediaStore> _media_store;

  std::mutex _destroying_lock;  // guards _destroying
  std::condition_variable _destroying_changed;
  bool _destroying = false;
  // Guards _writes_in_flight: queued item writes by id, from the queueing
  // until the item is stored or refused.
  std::mutex _delivery_lock;
  std::unordered_map<QString, std::optional<Delivery>> _writes_in_flight;
  // Serialises saving a recording into the media folder with setting the
  // folder aside, and guards _unstored_media: the recordings saved whose
  // item is not stored yet, which a set-aside after damage keeps.
  std::mutex _media_lock;
  QSet<QString> _unstored_media;
  // Guards the four fields below.
  std::mutex _check_state_lock;
  std::condition_variable _check_state_changed;
  bool _check_running = false;
  bool _check_failed = false;
  Json _damage_report;
  std::function<void(const Json&)> _integrity_failure_listener;
  // Declared last: joined before anything the workers use goes away.
  ThreadGroup _workers;
};

}  // namespace pv
