#pragma once
// The history page's four calls over records held in memory, with failures
// on demand and a count of every call. The page reads records and asks for
// audio paths on its workers too: audio paths are kept under a lock, and
// records are changed only while the page has no reads pending.
#include <QMap>
#include <QString>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/common/loose_value.h"
#include "core/history/history_text.h"
#include "ui/history/setup_history_page_widget.h"

namespace pv::testing {

class FakeHistoryService : public HistoryPageService {
 public:
  Json list(const QString& query) override {
    std::lock_guard guard(_records_lock);
    ++list_calls;
    queries << query;
    if (fail_list) throw std::runtime_error("database is locked");
    Json out = Json::array();
    const QString key = history::normalize_history_search(query);
    for (const Json& record : records) {
      const QString haystack = history::normalize_history_search(loose_value::member_text(record, "text") + "\n" +
                                                                 loose_value::member_text(record, "original_text") +
                                                                 "\n" + loose_value::member_text(record, "title"));
      if (!key.isEmpty() && !haystack.contains(key)) continue;
      Json summary = record;
      summary["excerpt"] = key.isEmpty() ? "" : record.value("text", "");
      out.push_back(summary);
    }
    return out;
  }
  Json get(const QString& item_id) override {
    std::lock_guard guard(_records_lock);
    ++get_calls;
    if (fail_get) throw std::runtime_error("database is locked");
    for (const Json& record : records)
      if (loose_value::member_text(record, "id") == item_id) return record;
    return Json();
  }
  bool delete_item(const QString& item_id) override {
    std::lock_guard guard(_records_lock);
    deleted << item_id;
    if (refuse_delete) return false;
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (loose_value::member_text(*it, "id") == item_id) {
        records.erase(it);
        return true;
      }
    }
    return false;
  }
  QString audio_path(const QString& item_id) override {
    ++audio_path_calls;
    std::lock_guard guard(_audio_lock);
    return _audio_paths.value(item_id);
  }
  void set_audio_paths(const QMap<QString, QString>& paths) {
    std::lock_guard guard(_audio_lock);
    _audio_paths = paths;
  }

  Json records = Json::array();
  bool repairing() override { return repair_running; }
  bool fail_list = false;
  std::atomic<bool> repair_running{false};
  std::atomic<bool> fail_get{false};
  bool refuse_delete = false;
  int list_calls = 0;
  std::atomic<int> get_calls{0};
  std::atomic<int> audio_path_calls{0};
  QStringList queries;
  QStringList deleted;

 private:
  std::mutex _records_lock;  // guards the page's calls on records against each other
  std::mutex _audio_lock;    // guards _audio_paths
  QMap<QString, QString> _audio_paths;
};

}  // namespace pv::testing
