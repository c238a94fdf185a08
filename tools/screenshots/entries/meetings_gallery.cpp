// Gallery entries of the meetings page inside the setup window: the list with meetings in every
// processing stage and failure, the Summary tab with real chart cards, the
// Transcript tab, the empty state, the add menu and the reveal mid-sweep.
#include <QDir>
#include <QStandardPaths>
#include <QVariantAnimation>

#include "core/config/settings.h"
#include "core/meeting/meeting_page_ports.h"
#include "gallery.h"
#include "gallery_settings.h"
#include "ui/meetings/meeting_charts.h"
#include "ui/meetings/meetings_page_factory.h"
#include "ui/meetings/setup_meetings_page_widget.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::screenshots {
namespace {

class SampleMeetings : public MeetingListPort {
 public:
  explicit SampleMeetings(Json records) : records(std::move(records)) {}
  Json list() override { return records; }
  QString add_file(const QString&) override { return {}; }
  void retry(const QString&) override {}
  void remove(const QString&) override {}
  QMetaObject::Connection connect_changed(QObject*, std::function<void()>) override { return {}; }
  Json records;
};

Json record(const QString& id, const QString& status, const Json& extra) {
  Json meeting{{"id", id},          {"created_at", "2026-03-02T09:15:00+00:00"},
               {"title", ""},       {"source", "live"},
               {"source_name", ""}, {"status", status},
               {"stage", ""},       {"progress", 0},
               {"error_code", ""},  {"duration", 0},
               {"language", "en"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) meeting[it.key()] = it.value();
  return meeting;
}

Json list_records() {
  Json records = Json::array();
  int n = 0;
  auto id = [&] { return QStringLiteral("%1").arg(++n, 32, 10, QLatin1Char('0')); };
  records.push_back(record(id(), "processing",
                           {{"stage", "transcribe"},
                            {"progress", 79},
                            {"source", "import"},
                            {"source_name", "Quarterly planning with the regional sales leads.m4a"}}));
  records.push_back(record(id(), "processing", {{"stage", "summary"}, {"progress", 85}, {"duration", 1830}}));
  records.push_back(record(id(), "processing", {{"stage", "charts"}, {"progress", 95}, {"duration", 2410}}));
  records.push_back(record(id(), "processing", {}));
  // Each failure the list tells, under a title a user would give it.
  const struct {
    const char* code;
    const char* title;
  } failures[] = {
      {"quota_exceeded", "Supplier call – spring prices"},
      {"no_result", "Supplier call – muted line"},
      {"source_missing", "Supplier call – recording on the old laptop"},
      {"network", "Supplier call – train wifi"},
      {"service", "Supplier call – delivery dates"},
      {"unsupported_media", "Supplier call – phone memo"},
      {"disk_full", "Supplier call – warehouse tour"},
      {"generic", "Supplier call – contract renewal"},
  };
  for (const auto& failure : failures)
    records.push_back(
        record(id(), "failed", {{"error_code", failure.code}, {"duration", 612}, {"title", failure.title}}));
  records.push_back(
      record(id(), "ready",
             {{"title", "Steering committee: budget review, hiring plan and the spring release"}, {"duration", 7325}}));
  return records;
}

QString chart_folder(const QString& language) {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
      .filePath(QStringLiteral("parlovance-gallery-meetings/") + language);
}

// A ready two-hour meeting with three chart cards drawn in the light colours.
Json ready_record(const GalleryContext& context) {
  // Charts carry their badges in the gallery's language: one folder each.
  const QString folder = chart_folder(context.language);
  const Json charts = Json::array(
      {Json{{"kind", "line"},
            {"title", "Monthly active customers"},
            {"unit", "clients"},
            {"status", "constaté"},
            {"items", Json::array({Json{{"label", "Jan"}, {"value", 1180}}, Json{{"label", "Feb"}, {"value", 1260}},
                                   Json{{"label", "Mar"}, {"value", 1410}}, Json{{"label", "Apr"}, {"value", 1395}},
                                   Json{{"label", "May"}, {"value", 1530}}})}},
       Json{{"kind", "bar"},
            {"title", "Budget by team"},
            {"unit", "€"},
            {"status", "décidé"},
            {"items", Json::array({Json{{"label", "Engineering"}, {"value", 420000}},
                                   Json{{"label", "Sales"}, {"value", 260000}},
                                   Json{{"label", "Support"}, {"value", 120000}}})}},
       Json{{"kind", "kpi"},
            {"title", "Release target"},
            {"unit", "%"},
            {"status", "objectif"},
            {"items", Json::array({Json{{"label", "Crash-free sessions"}, {"value", 99.5}}})}}});
  Json images = Json::array();
  const chart_render::Badges badges{{QStringLiteral("constaté"), context.text(QStringLiteral("meeting_badge_verified"))},
                                    {QStringLiteral("décidé"), context.text(QStringLiteral("meeting_badge_decided"))},
                                    {QStringLiteral("objectif"), context.text(QStringLiteral("meeting_badge_target"))}};
  QDir().mkpath(folder);
  for (std::size_t i = 0; i < charts.size(); ++i) {
    const QString path = QDir(folder).filePath(QStringLiteral("chart_%1.png").arg(i + 1));
    if (!QFile::exists(path)) chart_render::render(charts[i], "Steering committee", path, badges, true);
    images.push_back(path);
  }
  Json segments = Json::array();
  const char* lines[] = {
      "Good morning everyone, let's start with the budget.", "Engineering asks for two more people in the spring.",
      "Sales numbers are up by a fifth since January.", "We decide to ship the release on the fourteenth of May.",
      "Who owns the customer survey? <Anna> will take it."};
  for (int i = 0; i < 40; ++i) segments.push_back(Json{{"start", i * 187.3}, {"text", lines[i % 5]}});
  return record(
      QStringLiteral("f").repeated(32), "ready",
      {{"title", "Steering committee"},
       {"duration", 7325},
       {"summary",
        {{"title", "Steering committee"},
         {"overview",
          "The committee reviewed the budget, agreed on two new engineering hires and fixed the spring "
          "release date. Customer numbers keep growing."},
         {"topics", Json::array({Json{{"heading", "Budget"},
                                      {"points", Json::array({Json{{"text", "Engineering gets 420 k€"}},
                                                              Json{{"text", "Support stays flat"}}})}}})},
         {"decisions", Json::array({Json{{"text", "Ship the spring release on 14 May"}}})},
         {"actions", Json::array({Json{{"owner", "Anna"}, {"text", "Run the customer survey"}, {"due", "30 April"}}})},
         {"open_questions", Json::array({Json{{"text", "Do we need a second support shift?"}}})}}},
       {"segments", segments},
       {"charts", charts},
       {"chart_images", images}});
}


// The setup window on its meetings page, over sample meetings.
class MeetingsWindow : public SetupWindowWidget {
 public:
  MeetingsWindow(std::unique_ptr<GallerySettings> settings, std::unique_ptr<SampleMeetings> meetings)
      : SetupWindowWidget(*settings, host(), factories(meetings.get())),
        _settings(std::move(settings)),
        _meetings(std::move(meetings)) {}

  SetupMeetingsPageWidget* page() { return static_cast<SetupMeetingsPageWidget*>(meetings_page()); }

 private:
  static SetupWindowHost host() {
    SetupWindowHost host;
    host.has_controller = true;
    return host;
  }
  static SetupPageFactories factories(SampleMeetings* meetings) {
    SetupPageFactories table;
    table.pages[QStringLiteral("meetings")] = [meetings](const SetupPageContext& context) {
      return make_meetings_page(context, meetings);
    };
    return table;
  }

  std::unique_ptr<GallerySettings> _settings;
  std::unique_ptr<SampleMeetings> _meetings;
};

std::unique_ptr<QWidget> window(const GalleryContext& context, Json records, const QString& open_id = {},
                                const QString& tab = QStringLiteral("summary")) {
  auto top = std::make_unique<MeetingsWindow>(std::make_unique<GallerySettings>(context.language),
                                              std::make_unique<SampleMeetings>(std::move(records)));
  top->show_page(QStringLiteral("meetings"));
  if (!open_id.isEmpty()) {
    top->page()->open_meeting(open_id);
    top->page()->_show_tab(tab);
  }
  return top;
}

SetupMeetingsPageWidget* page_of(QWidget* top) { return static_cast<MeetingsWindow*>(top)->page(); }

const bool registered = [] {
  register_entry({"meetings-list", "Meetings: list in every state",
                  [](const GalleryContext& c) { return window(c, list_records()); }});
  register_entry(
      {"meetings-empty", "Meetings: empty state", [](const GalleryContext& c) { return window(c, Json::array()); }});
  register_entry({"meetings-processing", "Meetings: a meeting being transcribed", [](const GalleryContext& c) {
                    Json records = list_records();
                    return window(c, records, records[0]["id"].get<QString>());
                  }});
  register_entry({"meetings-failed", "Meetings: a failed meeting", [](const GalleryContext& c) {
                    Json records = list_records();
                    return window(c, records, records[4]["id"].get<QString>());
                  }});
  register_entry({"meetings-summary", "Meetings: Summary tab with charts", [](const GalleryContext& c) {
                    const Json ready = ready_record(c);
                    return window(c, Json::array({ready}), ready["id"].get<QString>());
                  }});
  register_entry({"meetings-transcript", "Meetings: Transcript tab", [](const GalleryContext& c) {
                    const Json ready = ready_record(c);
                    return window(c, Json::array({ready}), ready["id"].get<QString>(), QStringLiteral("transcript"));
                  }});
  register_entry({"meetings-add-menu", "Meetings: add menu open",
                  [](const GalleryContext& c) { return window(c, list_records()); },
                  [](QWidget* widget) { page_of(widget)->_show_add_menu(); }});
  register_entry({"meetings-reveal", "Meetings: reveal mid-sweep",
                  [](const GalleryContext& c) {
                    const Json ready = ready_record(c);
                    return window(c, Json::array({ready}), ready["id"].get<QString>());
                  },
                  [](QWidget* widget) {
                    _ScanReveal* scan = page_of(widget)->_scan;
                    scan->play();
                    scan->_animation->pause();
                    scan->_animation->setCurrentTime(_ScanReveal::DURATION_MS / 2);
                  }});
  return true;
}();

}  // namespace
}  // namespace pv::screenshots
