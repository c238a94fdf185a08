#pragma once
// The model operations of the model tab that outlive a page: which
// transcription model is being downloaded or deleted, which assistant model
// operation runs, their progress and their outcomes. The window keeps one
// of these across page rebuilds, so a rebuilt page still sees a running
// operation (and refuses a second one); the workers hold it too and never
// touch a page. The UI thread reads the latest progress and the outcome
// events on its drain timers.
#include <QString>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/common/json.h"
#include "ui/foundations/download_numbers.h"

namespace pv {

// Thrown by a progress callback once quit began: the running download or
// delete ends there instead of holding up the join.
class ModelOperationCancelled : public std::runtime_error {
 public:
  ModelOperationCancelled() : std::runtime_error("model operation cancelled at quit") {}
};

class ModelOperationState {
 public:
  using Progress = std::pair<std::int64_t, std::int64_t>;

  // Worker side (any thread).
  void record_download_progress(const QString& model_id, std::int64_t done, std::int64_t total) {
    _store(_download_latest, model_id, done, total);
  }
  void record_delete_progress(const QString& model_id, std::int64_t done, std::int64_t total) {
    _store(_delete_latest, model_id, done, total);
  }
  void record_qwen_progress(const QString& model_id, std::int64_t done, std::int64_t total) {
    if (model_id.isEmpty()) return;
    _store(_qwen_latest, model_id, done, total);
  }
  void put_event(Json event) {
    std::lock_guard guard(lock);
    _events.push_back(std::move(event));
  }
  void put_qwen_outcome(Json payload) {
    std::lock_guard guard(lock);
    _qwen_outcomes.push_back(std::move(payload));
  }
  // Set at quit before the workers are joined.
  void request_stop() { _stopping = true; }
  // A new window adopts the state after the old one stopped and joined.
  void resume() { _stopping = false; }
  bool stopping() const { return _stopping.load(); }
  // Progress callbacks call this: it throws once quit began.
  void check_not_stopping() const {
    if (_stopping.load()) throw ModelOperationCancelled();
  }

  // UI side.
  std::map<QString, Progress> take_download_progress() { return _take(_download_latest); }
  std::map<QString, Progress> take_delete_progress() { return _take(_delete_latest); }
  std::map<QString, Progress> take_qwen_progress() { return _take(_qwen_latest); }
  void forget_download_progress(const QString& id) { _forget(_download_latest, id); }
  void forget_delete_progress(const QString& id) { _forget(_delete_latest, id); }
  void forget_qwen_progress(const QString& id) { _forget(_qwen_latest, id); }
  std::optional<Json> take_event() { return _pop(_events); }
  std::optional<Json> take_qwen_outcome() { return _pop(_qwen_outcomes); }
  bool events_empty() {
    std::lock_guard guard(lock);
    return _events.empty();
  }
  bool qwen_outcomes_empty() {
    std::lock_guard guard(lock);
    return _qwen_outcomes.empty();
  }

  // UI thread only: the operations in flight and what their rows show.
  QString download_inflight;
  QString delete_inflight;
  QString download_failed_id;
  QString download_failure;  // network_failure() of that download, "" for another cause
  std::int64_t download_failure_kept = 0;   // bytes the failed download kept for the next try
  std::int64_t download_failure_total = 0;  // of this many
  std::map<QString, double> download_progress_by_id;
  // A running download's bytes as its row tells them, and when they last
  // moved: a download that stopped moving says so there.
  struct DownloadSeen {
    download_numbers::Pace pace;  // on the tab's monotonic clock
    QString text;
  };
  std::map<QString, DownloadSeen> download_seen_by_id;
  std::map<QString, double> delete_progress_by_id;
  QString qwen_operation;
  QString qwen_operation_model_id;
  std::map<QString, double> qwen_progress;
  QString qwen_download_failed_id;
  QString qwen_download_failure;  // download_failure() of that download

  // Guards the latest-progress maps and the two queues; held for one store,
  // removal or copy, never while calling out.
  std::mutex lock;

 private:
  void _store(std::map<QString, Progress>& map, const QString& id, std::int64_t done, std::int64_t total) {
    std::lock_guard guard(lock);
    map[id] = {done, total};
  }
  std::map<QString, Progress> _take(std::map<QString, Progress>& map) {
    std::lock_guard guard(lock);
    return std::exchange(map, {});
  }
  void _forget(std::map<QString, Progress>& map, const QString& id) {
    std::lock_guard guard(lock);
    map.erase(id);
  }
  std::optional<Json> _pop(std::deque<Json>& queue) {
    std::lock_guard guard(lock);
    if (queue.empty()) return std::nullopt;
    Json front = std::move(queue.front());
    queue.pop_front();
    return front;
  }

  std::map<QString, Progress> _download_latest;
  std::map<QString, Progress> _delete_latest;
  std::map<QString, Progress> _qwen_latest;
  std::deque<Json> _events;
  std::deque<Json> _qwen_outcomes;
  std::atomic<bool> _stopping{false};
};

}  // namespace pv
