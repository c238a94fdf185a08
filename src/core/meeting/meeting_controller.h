#pragma once
// The entry of the meeting road: live captures and added files become
// meetings, queued and processed one at a time on "ParlovanceMeetings".
// Unfinished meetings are queued again when the controller is built.
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "core/common/blocking_queue.h"
#include "core/common/json.h"
#include "core/common/thread_group.h"
#include "core/config/settings.h"
#include "core/meeting/meeting_page_ports.h"
#include "core/meeting/meeting_pipeline.h"
#include "core/meeting/meeting_store.h"

namespace pv {

class AuthManager;
class AssistantCloudService;
class CloudTranscriptionService;
class HistoryService;

namespace meeting_controller {

struct StageShare {
  const char* stage;
  int start;
  int end;
};
inline constexpr StageShare PROGRESS_STAGES[] = {{"transcribe", 0, 80}, {"summary", 80, 90}, {"charts", 90, 100}};
// How long destruction waits for the worker once its requests are cut.
inline constexpr std::chrono::milliseconds SHUTDOWN_JOIN_BOUND{5000};

// Overall progress of a stage value: start + (end - start) * value / 100.
int overall_progress(const QString& stage, int value);

}  // namespace meeting_controller

class MeetingController : public QObject, public MeetingListPort {
  Q_OBJECT

 public:
  // What the worker reaches outside the meeting module; the production set
  // comes from for_account(), tests hand in their own.
  struct Services {
    std::function<bool()> quota_exhausted;
    std::function<AppSettings()> settings;
    // One segment WAV to the transcription broker; cancelled breaks it off.
    std::function<Json(const QString& wav_path, const std::function<bool()>& cancelled)> transcribe_segment;
    meeting_pipeline::RunStep run_step;
    // Closes the meeting-step client (shutdown).
    std::function<void()> close_steps;
    // cancelled ends the encoding with nothing written; the WAV stays.
    std::function<void(const QString& wav_path, const QString& target_path, const std::function<bool()>& cancelled)>
        encode_ogg;
    HistoryService* history = nullptr;
    meeting_pipeline::RetryWait wait = meeting_pipeline::default_retry_wait();
  };
  using HistoryCompleted = std::function<void(const Json& item, std::exception_ptr error)>;
  using Translate = std::function<QString(const QString& key)>;

  // The broker through the account layer and the controller's own meeting
  // step client (kept alive by the returned services).
  static Services for_account(AuthManager& auth_manager, HistoryService* history_service);
  // The broker parts alone: segments through transcription(), the meeting
  // steps through steps (kept alive by the services), the Ogg encoder.
  static Services over_broker(std::function<CloudTranscriptionService&()> transcription,
                              std::shared_ptr<AssistantCloudService> steps);

  // Starts the worker, then queues the store's unfinished meetings.
  MeetingController(MeetingStore& store, Services services, Translate translate,
                    HistoryCompleted history_operation_completed = {});
  // Stops and joins the worker.
  ~MeetingController() override;

  MeetingStore& store() { return _store; }

  // A finished live capture moved into a new meeting as "capture.wav".
  QString add_recording(const QString& wav_path);
  // An added file, referred to where it lies.
  QString add_file(const QString& file_path) override;
  // Only a failed meeting goes back to processing.
  void retry(const QString& meeting_id) override;
  void remove(const QString& meeting_id) override;
  Json list() override;
  QMetaObject::Connection connect_changed(QObject* context, std::function<void()> slot) override;
  // Sets the stop flag, wakes the worker and closes the step client; a
  // meeting under way stays "processing" for the next start.
  void shutdown();
  // shutdown() and a bounded wait for the worker; true when it ended.
  bool join(std::chrono::milliseconds timeout);

 signals:
  void changed();
  void ready(const QString& meeting_id);

 private:
  QString _enqueue(const QString& meeting_id);
  void _start_worker();
  void _run();
  void _take(const QString& meeting_id);
  // Traces a failure that left _take, marks a meeting still processing
  // failed and emits changed (nothing stored or emitted once stopping).
  void _after_failure(const QString& meeting_id, const std::exception_ptr& failure);
  void _progress(const QString& meeting_id, const QString& stage, int value);
  void _process(const Json& meeting);
  // Saves a finished live meeting to the history once; its debt, recorded
  // before it is completed, is cleared when saved (or nothing to save). A
  // debt from an earlier start is cleared without a save when the item is
  // there already. False while the save is still owed.
  bool _save_to_history(const Json& meeting, const Json& result, bool owed_from_earlier_start);
  QString _history_owed_path(const QString& meeting_id) const;
  void _owe_history(const QString& meeting_id);
  void _compress_audio(const QString& meeting_id, const QString& wav_path);
  bool _exists(const QString& meeting_id);

  MeetingStore& _store;
  Services _services;
  Translate _t;
  HistoryCompleted _history_completed;
  BlockingQueue<QString> _queue;
  std::atomic<bool> _stopping{false};
  ThreadGroup _threads;
  std::mutex _worker_lock;  // guards _worker
  ThreadGroup::Id _worker = 0;
};

}  // namespace pv
