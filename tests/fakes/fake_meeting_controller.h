#pragma once
// Doubles for the meetings page: a meeting controller holding records in
// any status, failing list, add_file or remove on demand and able to signal
// a change from another thread; a chart renderer that writes a small PNG or
// fails for chosen charts; the dialogs come from scripted_file_dialogs.h.
#include <QColor>
#include <QImage>
#include <QObject>
#include <QStringList>
#include <set>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/meeting/meeting_page_ports.h"
#include "fakes/scripted_file_dialogs.h"

namespace pv::testing {

class FakeMeetingController : public QObject, public MeetingListPort {
  Q_OBJECT

 public:
  Json list() override {
    ++list_calls;
    if (fail_list) throw Error("database_locked", "meetings.db is locked");
    return records;
  }
  QString add_file(const QString& file_path) override {
    if (fail_add_file) throw Error("database_locked", "meetings.db is locked");
    added << file_path;
    const QString id = QStringLiteral("%1").arg(++_next_id, 32, 10, QLatin1Char('0'));
    records.insert(records.begin(), Json{{"id", id},
                                         {"created_at", "2026-03-02T09:15:00+00:00"},
                                         {"title", ""},
                                         {"source", "import"},
                                         {"source_name", file_path.section(QLatin1Char('/'), -1)},
                                         {"status", "processing"},
                                         {"stage", ""},
                                         {"progress", 0},
                                         {"error_code", ""},
                                         {"duration", 0}});
    emit changed();
    return id;
  }
  void retry(const QString& meeting_id) override {
    retried << meeting_id;
    emit changed();
  }
  void remove(const QString& meeting_id) override {
    if (fail_remove) throw Error("database_locked", "meetings.db is locked");
    removed << meeting_id;
    for (auto it = records.begin(); it != records.end(); ++it) {
      if ((*it)["id"].get<QString>() == meeting_id) {
        records.erase(it);
        break;
      }
    }
    emit changed();
  }
  QMetaObject::Connection connect_changed(QObject* context, std::function<void()> slot) override {
    return connect(this, &FakeMeetingController::changed, context, std::move(slot), Qt::QueuedConnection);
  }
  // As the meeting worker does: the signal leaves another thread.
  void emit_changed_from_worker() {
    std::thread worker([this] { emit changed(); });
    worker.join();
  }
  Json* record(const QString& meeting_id) {
    for (Json& meeting : records)
      if (meeting["id"].get<QString>() == meeting_id) return &meeting;
    return nullptr;
  }

  Json records = Json::array();
  bool fail_list = false;
  bool fail_add_file = false;
  bool fail_remove = false;
  int list_calls = 0;
  QStringList added, retried, removed;

 signals:
  void changed();

 private:
  int _next_id = 0;
};

// A chart renderer that writes a PNG of the card size (640 x 400 logical at
// ratio 2), or throws as the real one does for the charts listed in failing
// (by chart "title").
struct FakeChartRenderer {
  struct Call {
    QString title, path;
    bool for_export = false;
    bool dark = false;
  };
  std::vector<Call> calls;
  std::set<QString> failing;
  QColor color = QColor(30, 120, 200);

  void operator()(const Json& chart, const QString& meeting_title, const QString& path, bool for_export, bool dark) {
    const QString title = QString::fromStdString(chart.value("title", std::string()));
    calls.push_back({title, path, for_export, dark});
    (void)meeting_title;
    QImage image(1280, 800, QImage::Format_RGB32);
    image.fill(color);
    if (failing.count(title) || !image.save(path, "PNG"))
      throw Error("chart_image_not_written", "chart image not written: " + path.toStdString());
  }
};

}  // namespace pv::testing
