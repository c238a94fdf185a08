// The report export: format from the setting, the save dialog, charts drawn
// again in the export colours into a folder that never outlives the export,
// and failures that leave the destination as it was.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>

#include "core/export/transcript_export.h"
#include "meetings_test_support.h"
#include "platform/user_temp_dir.h"
#include "support/trace_capture.h"
#include "ui/lists/media_action_button.h"

namespace pv {
namespace {

using testing::meeting_record;

// A test opens a ready meeting, sets the answer the save dialog will give and starts the download,
// then checks both ends: what the renderer and the builders received, and what is left on disk.
// The fixture keeps those records and the switches that make a step fail.
class MeetingExportTest : public testing::MeetingsPageTest {
 protected:
  // Builds a new page each time, because the format function is handed over at construction, and
  // replaces all records with one ready meeting that has the given number of charts.
  void open_ready(int charts, std::function<QString()> format = {}) {
    make_page(true, std::move(format));
    controller.records = Json::array({ready_meeting("a", charts)});
    page->open_meeting("a");
  }
  // Lists the temporary chart folders still present, hidden entries included. An empty list after
  // an export means that its folder was removed.
  QStringList export_folders() {
    return QDir(user_temp_dir::path()).entryList({"meeting-export-*"}, QDir::AllEntries | QDir::Hidden);
  }
  // A file that cannot be opened reads as empty, so expected contents must not be empty
  // themselves.
  QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

TEST_F(MeetingExportTest, FormatFromTheSetting) {
  struct Case {
    std::function<QString()> format;
    QString filter, extension;
    QByteArray content;
  };
  const QString docx_filter = text("audio_file_export_filter_docx");
  // Only "docx" selects Word; an unknown value, an empty one and no function at all end up as PDF.
  const std::vector<Case> cases = {
      {[] { return QStringLiteral("docx"); }, docx_filter, ".docx", "PK docx report"},
      {[] { return QStringLiteral("pdf"); }, "PDF (*.pdf)", ".pdf", "%PDF-1.4 report"},
      {[] { return QStringLiteral("txt"); }, "PDF (*.pdf)", ".pdf", "%PDF-1.4 report"},
      {[] { return QString(); }, "PDF (*.pdf)", ".pdf", "%PDF-1.4 report"},
      {{}, "PDF (*.pdf)", ".pdf", "%PDF-1.4 report"},  // page built without a setting
  };
  int n = 0;
  for (const Case& c : cases) {
    open_ready(0, c.format);
    // A new name per case, so that content left by an earlier export cannot satisfy the check.
    dialogs->save_answer = path(QStringLiteral("out/report%1").arg(++n) + c.extension);
    page->download_button->click();
    EXPECT_EQ(dialogs->save_filter, c.filter) << n;
    // The proposed name is the meeting's title with the extension of the chosen format.
    EXPECT_TRUE(dialogs->proposed.endsWith("Weekly sync" + c.extension)) << dialogs->proposed.toStdString();
    EXPECT_EQ(read(dialogs->save_answer), c.content) << n;  // the folder was created
  }
  EXPECT_TRUE(renderer.calls.empty());  // no charts, no drawing
  EXPECT_TRUE(pdf_images.isEmpty());
  EXPECT_TRUE(docx_charts.empty());
}

TEST_F(MeetingExportTest, ChartsAreDrawnForTheExportInOrderAndTheFolderGoes) {
  open_ready(3, [] { return QStringLiteral("pdf"); });
  // A chart without a title must still be exported, in its place and with an empty title.
  controller.records[0]["charts"][1].erase("title");
  page->refresh();
  dialogs->save_answer = path("report.pdf");
  page->_download_summary();
  ASSERT_EQ(renderer.calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(renderer.calls[i].for_export);
    // Files are numbered from 1, in chart order.
    EXPECT_TRUE(renderer.calls[i].path.endsWith(QStringLiteral("/chart_%1.png").arg(i + 1)));
  }
  EXPECT_EQ(pdf_images.size(), 3);
  // Noted while the PDF was being built: the folder may go only after the builder has read the
  // images.
  EXPECT_TRUE(images_existed_while_building);
  EXPECT_EQ(pdf_summary["title"], "Weekly sync");
  EXPECT_TRUE(export_folders().isEmpty());

  page.reset();
  open_ready(3, [] { return QStringLiteral("docx"); });
  // open_ready replaced the records, so the title has to be erased again.
  controller.records[0]["charts"][1].erase("title");
  page->refresh();
  dialogs->save_answer = path("report.docx");
  page->_download_summary();
  ASSERT_EQ(docx_charts.size(), 3u);
  EXPECT_EQ(docx_charts[0].first, "Chart 1");
  EXPECT_EQ(docx_charts[1].first, "");
  // The Word builder receives the image bytes themselves, which begin with the PNG signature.
  EXPECT_TRUE(docx_charts[2].second.startsWith("\x89PNG"));
  EXPECT_TRUE(export_folders().isEmpty());
}

TEST_F(MeetingExportTest, NothingHappensForUnreadyMeetingsOrACancelledDialog) {
  testing::TraceCapture traces;
  make_page();
  controller.records = Json::array({meeting_record("p", "processing"), meeting_record("f", "failed")});
  // Neither status has a report to export, so the download stops before any dialog opens.
  for (const char* id : {"p", "f"}) {
    page->open_meeting(id);
    page->_download_summary();
  }
  // With no meeting selected the download does nothing either.
  page->_close_meeting();
  page->_download_summary();
  EXPECT_EQ(dialogs->save_calls, 0);

  controller.records.push_back(ready_meeting("a", 1));
  page->open_meeting("a");
  page->_download_summary();  // the dialog answers ""
  EXPECT_EQ(dialogs->save_calls, 1);
  // Charts are drawn only once a destination is known, so cancelling costs no drawing; it is not
  // reported as a failure either.
  EXPECT_TRUE(renderer.calls.empty());
  EXPECT_FALSE(page->status_label->isVisibleTo(page.get()));
  EXPECT_TRUE(traces.named("export_failed").empty());
}

TEST_F(MeetingExportTest, AFailedExportLeavesTheDestinationAndNoFolder) {
  testing::TraceCapture traces;
  struct Case {
    const char* name;
    QString destination;
    std::function<void()> arm;
  };
  // The three cases break successive stages: drawing a chart, building the report, and putting the
  // finished file in place.
  const std::vector<Case> cases = {
      {"second chart fails", "out/report.pdf", [&] { renderer.failing = {"Chart 2"}; }},
      {"builder fails", "out/report.pdf", [&] { fail_build = true; }},
      // A folder in the way: the final rename fails.
      {"write fails", "out/taken.pdf", [&] { QDir().mkpath(path("out/taken.pdf")); }},
  };
  for (const Case& c : cases) {
    traces.clear();
    open_ready(3);
    const QString destination = path(c.destination);
    // Puts an earlier report at the destination of the first two cases, which must come through
    // the failure unchanged.
    transcript_export::write_export_file(path("out/report.pdf"), QByteArray("earlier report"));
    dialogs->save_answer = destination;
    // Armed after the page has opened the meeting, so the failure hits the export and not the
    // opening.
    c.arm();
    page->_download_summary();
    renderer.failing.clear();
    fail_build = false;
    EXPECT_EQ(read(path("out/report.pdf")), "earlier report") << c.name;
    // No half-written hidden file may stay beside the destination.
    EXPECT_TRUE(QDir(path("out")).entryList({".parlovance-export-*"}, QDir::Files | QDir::Hidden).isEmpty()) << c.name;
    const auto failures = traces.named("export_failed");
    // One failure gives exactly one trace, carrying the format and an error type.
    ASSERT_EQ(failures.size(), 1u) << c.name;
    EXPECT_EQ(failures[0].payload["kind"], "pdf");
    EXPECT_FALSE(failures[0].error_type.empty());
    EXPECT_EQ(page->status_label->text(), text("history_action_error")) << c.name;
    EXPECT_TRUE(page->status_label->isVisibleTo(page.get())) << c.name;
    EXPECT_TRUE(export_folders().isEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace pv
