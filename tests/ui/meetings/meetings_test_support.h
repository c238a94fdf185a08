/*
 * Sets up a meetings page whose controller, chart renderer, report builders and file dialogs are
 * doubles, so a test can drive it and read back what it asked for. meeting_record and
 * ready_meeting make the records a test puts into the controller, and make_page hands the page
 * that controller with the report functions. What the page passes on lands in fixture members such
 * as start_calls, pdf_images and docx_charts. The callbacks capture the fixture, so the page has
 * to be destroyed first, which TearDown does.
 */
#pragma once
// A meetings page over the doubles, with sample records in every status.
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QVBoxLayout>
#include <memory>

#include "core/media/audio_file_support.h"
#include "fakes/fake_meeting_controller.h"
#include "support/widget_test.h"
#include "ui/foundations/theme.h"
#include "ui/meetings/setup_meetings_page_widget.h"

namespace pv::testing {

// Fills in every field with a default, then lets extra replace or add keys. With {"duration",
// 3725} in extra the 0 is overwritten, while fields that extra leaves out keep their default.
inline Json meeting_record(const QString& id, const QString& status, Json extra = Json::object()) {
  Json record{{"id", id},          {"created_at", "2026-03-02T09:15:00+00:00"},
              {"title", ""},       {"source", "live"},
              {"source_name", ""}, {"status", status},
              {"stage", ""},       {"progress", 0},
              {"error_code", ""},  {"duration", 0},
              {"language", "en"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  return record;
}

// Section lists as the chart module builds them, enough for the page.
inline std::vector<meeting_export::Section> fake_summary_lists(const Json& summary,
                                                               const meeting_export::Labels& labels) {
  std::vector<meeting_export::Section> sections;
  // Absent keys fall back to empty values, so the summary from ready_meeting, which has no topics,
  // yields a single section holding "• Ship on Friday".
  for (const Json& topic : summary.value("topics", Json::array())) {
    QStringList lines;
    for (const Json& point : topic.value("points", Json::array()))
      lines << QStringLiteral("• ") + point.value("text", std::string()).c_str();
    // A topic without points gives no section even if it has a heading. One with points but no
    // heading goes under the "meeting" label.
    if (!lines.isEmpty()) {
      const QString heading = QString::fromStdString(topic.value("heading", std::string()));
      sections.emplace_back(heading.isEmpty() ? labels.value("meeting") : heading, lines);
    }
  }
  // Each pair is the field in the summary and the key of its label. They differ only for
  // open_questions, whose label key is "questions".
  const std::pair<const char*, const char*> lists[] = {
      {"decisions", "decisions"}, {"actions", "actions"}, {"open_questions", "questions"}};
  for (const auto& [field, label] : lists) {
    QStringList lines;
    // An item may be a bare string or an object with a "text" field.
    for (const Json& item : summary.value(field, Json::array()))
      lines << QStringLiteral("• ") + QString::fromStdString(item.is_string() ? item.get<std::string>()
                                                                              : item.value("text", std::string()));
    if (!lines.isEmpty()) sections.emplace_back(labels.value(QLatin1String(label)), lines);
  }
  return sections;
}

class MeetingsPageTest : public WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    dialogs = std::make_shared<ScriptedFileDialogs>();
    setup_widgets::set_file_dialog_provider(dialogs);
  }
  void TearDown() override {
    // The page goes while the dialog provider and the base fixture are still in place. The
    // provider is set outside this object, so it is cleared to keep this test's script from
    // reaching the next one.
    page.reset();
    setup_widgets::set_file_dialog_provider(nullptr);
    WidgetTest::TearDown();
  }

  MeetingReportFunctions report_doubles() {
    MeetingReportFunctions report;
    // Drops the badges and the first flag; the fake renderer gets only the arguments tests look
    // at.
    report.render = [this](const Json& chart, const QString& title, const QString& path, const chart_render::Badges&,
                           bool, bool for_export, bool dark) { renderer(chart, title, path, for_export, dark); };
    report.summary_lists = fake_summary_lists;
    report.build_meeting_pdf = [this](const Json& summary, const QStringList& images, const meeting_export::Labels&) {
      pdf_images = images;
      // The files are checked during the build, since a later check could not tell whether they
      // were there when needed. One missing image turns the flag false for good; an empty list
      // leaves it true.
      for (const QString& image : images) images_existed_while_building &= QFile::exists(image);
      pdf_summary = summary;
      // Thrown after the inputs are recorded, so a test of the failure can still inspect them.
      if (fail_build) throw Error("pdf_failed", "cannot lay out the report");
      return QByteArray("%PDF-1.4 report");
    };
    report.build_meeting_docx = [this](const Json&, const std::vector<meeting_export::ChartImage>& charts,
                                       const meeting_export::Labels&) {
      docx_charts = charts;
      return QByteArray("PK docx report");
    };
    return report;
  }

  SetupMeetingsPageWidget& make_page(bool with_controller = true, std::function<QString()> export_format = {}) {
    SetupMeetingsPageArgs args;
    args.meeting_controller = with_controller ? &controller : nullptr;
    args.start_meeting = [this] { ++start_calls; };
    args.translate = [this](const QString& key) { return text(key); };
    args.export_format = std::move(export_format);
    args.report = report_doubles();
    // A second call replaces the page, which ends the life of the one returned before.
    page = std::make_unique<SetupMeetingsPageWidget>(std::move(args));
    page->resize(700, 600);
    return *page;
  }

  // A ready meeting with a summary, two segments and charts stored on disk.
  Json ready_meeting(const QString& id, int charts = 0) {
    Json chart_records = Json::array();
    Json images = Json::array();
    // Numbers start at 1: two charts for id "a" give meetings/a/chart_1.png and
    // meetings/a/chart_2.png.
    for (int n = 1; n <= charts; ++n) {
      chart_records.push_back(Json{{"title", QStringLiteral("Chart %1").arg(n)}, {"status", "constaté"}});
      const QString image = path(QStringLiteral("meetings/%1/chart_%2.png").arg(id).arg(n));
      QDir().mkpath(QFileInfo(image).absolutePath());
      renderer(chart_records.back(), {}, image, false, false);
      images.push_back(image);
    }
    // Forgets the calls made above to prepare the images, so a test counts only renders the page
    // asks for. Earlier calls are lost too, so prepare records before the render under test.
    renderer.calls.clear();
    return meeting_record(id, "ready",
                          Json{{"title", "Weekly sync"},
                               {"duration", 3725},
                               {"summary",
                                {{"title", "Weekly sync"},
                                 {"overview", "We agreed on the plan."},
                                 {"decisions", Json::array({"Ship on Friday"})}}},
                               {"segments", Json::array({Json{{"start", 7.9}, {"text", "Hello"}},
                                                         Json{{"start", 3725}, {"text", "Bye"}}})},
                               {"charts", chart_records},
                               {"chart_images", images}});
  }

  // The page gets this object's address, so it is declared before page and outlives it.
  FakeMeetingController controller;
  FakeChartRenderer renderer;
  std::shared_ptr<ScriptedFileDialogs> dialogs;
  std::unique_ptr<SetupMeetingsPageWidget> page;
  int start_calls = 0;
  bool fail_build = false;
  QStringList pdf_images;
  bool images_existed_while_building = true;
  Json pdf_summary;
  std::vector<meeting_export::ChartImage> docx_charts;
};

}  // namespace pv::testing
