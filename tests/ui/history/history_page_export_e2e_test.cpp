// Exports through the page as the window builds it: a real history service
// on a temporary folder, the window's page workers, the real converter, and
// outside readers (ffprobe, ffmpeg, LibreOffice, pdftotext) for the files.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include "core/config/runtime_settings.h"
#include "core/history/history_service.h"
#include "core/history/wav_fixture.h"
#include "core/media/audio_file_support.h"
#include "fakes/fake_audio_file_job_commands.h"
#include "platform/executables.h"
#include "support/export_test_support.h"
#include "support/widget_test.h"
#include "ui/foundations/page_workers.h"
#include "ui/history/history_list_model.h"
#include "ui/history/setup_history_page_widget.h"
#include "ui/kit/setup_widgets.h"
#include "ui/setup/setup_page_factories.h"
#include "ui/setup/setup_window_host.h"

namespace pv {
namespace {

using export_testing::run_program;

constexpr int TONE_RATE = 16000;
constexpr double TONE_SECONDS = 2.0;

class HistoryPageExportEndToEndTest : public testing::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    // A runtime folder of our own: the system converter unless one is planted.
    QDir().mkpath(path("runtime-root"));
    runtime_settings::RuntimeOverrides overrides;
    overrides.project_root = path("runtime-root");
    runtime_settings::set_overrides_for_testing(overrides);
    service = std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(path("data/history.db")));
    dialogs = std::make_shared<testing::ScriptedFileDialogs>();
    setup_widgets::set_file_dialog_provider(dialogs);
  }
  void TearDown() override {
    // The window's order: the page, then its workers, then the history.
    page.reset();
    workers.reset();
    service.reset();
    setup_widgets::set_file_dialog_provider(nullptr);
    runtime_settings::set_overrides_for_testing({});
    WidgetTest::TearDown();
  }

  // One item with a two-second tone as its recording and two timed cues.
  QString add_item() {
    const QString wav =
        testing::write_wav(path("tone.wav"), testing::tone(static_cast<int>(TONE_SECONDS * TONE_RATE), 0.5, TONE_RATE));
    Json payload = {{"ok", true},
                    {"text", "Le budget est constaté. Rendez-vous à midi."},
                    {"language", "fr"},
                    {"source_type", "file"},
                    {"source_name", "Réunion.wav"},
                    {"segments", Json::array({{{"text", "Le budget est constaté."}, {"start", 0.0}, {"end", 1.0}},
                                              {{"text", "Rendez-vous à midi."}, {"start", 1.0}, {"end", 2.0}}})}};
    EXPECT_TRUE(service->stage_audio_attachment(payload, wav));
    const Json stored = service->record_transcription(payload);
    return QString::fromStdString(stored.value("id", std::string()));
  }

  // The page from the window's table, as the window builds it.
  void build() {
    SetupWindowHost host;
    host.app_version = QStringLiteral("1.2.3");
    host.history_service = [this] { return service.get(); };
    SetupPageContext context;
    context.host = &host;
    context.workers = workers.get();
    context.translate = [this](const QString& key) { return text(key); };
    const SetupPage built = default_setup_page_factories().pages.at("history")(context);
    page.reset(dynamic_cast<SetupHistoryPageWidget*>(built.widget));
    ASSERT_NE(page, nullptr);
    page->resize(820, 640);
    page->show();
    built.refresh();
    QCoreApplication::processEvents();
  }

  // Picks the format from the card's menu and downloads to destination.
  void start_export(const QString& item_id, const QString& format, const QString& destination) {
    page->_show_history_export_format_menu(item_id, QPoint(10, 10));
    ASSERT_TRUE(page->_history_export_format_menu);
    QAction* chosen = nullptr;
    for (QAction* action : page->_history_export_format_menu->actions())
      if (action->data().toString() == format) chosen = action;
    ASSERT_NE(chosen, nullptr) << format.toStdString();
    ASSERT_TRUE(chosen->isEnabled()) << format.toStdString();
    chosen->trigger();
    page->_history_export_format_menu->hide();
    dialogs->save_path = destination;
    page->_download_history_row(item_id);
    ASSERT_TRUE(page->has_running_operation()) << format.toStdString();
  }

  // Runs one export to its end and checks the page took the result.
  QString export_as(const QString& item_id, const QString& format, const QString& name) {
    const QString destination = path(QStringLiteral("out/") + name);
    start_export(item_id, format, destination);
    EXPECT_TRUE(testing::wait_until([&] { return !page->has_running_operation(); }));
    EXPECT_FALSE(page->_history_model->index_for_id(item_id).data(history_list::HISTORY_EXPORT_BUSY_ROLE).toBool());
    EXPECT_FALSE(page->history_editor_panel->isVisible()) << format.toStdString();
    return destination;
  }

  QStringList out_files() const { return QDir(path("out")).entryList(QDir::Files | QDir::Hidden); }

  std::unique_ptr<HistoryService> service;
  std::unique_ptr<PageWorkers> workers = std::make_unique<PageWorkers>();
  std::shared_ptr<testing::ScriptedFileDialogs> dialogs;
  std::unique_ptr<SetupHistoryPageWidget> page;
};

struct Probe {
  QString codec;
  double duration = -1.0;
};

// The first audio stream's codec and the container's duration.
std::optional<Probe> probe(const QString& file) {
  const auto run =
      run_program("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries",
                              "stream=codec_name:format=duration", "-of", "default=noprint_wrappers=1", file});
  if (!run || run->exit_code != 0) return std::nullopt;
  const QString out = QString::fromUtf8(run->output);
  return Probe{out.section("codec_name=", 1).section('\n', 0, 0).trimmed(),
               out.section("duration=", 1).section('\n', 0, 0).toDouble()};
}

TEST_F(HistoryPageExportEndToEndTest, EveryAudioFormatOpensInTheProbeWithItsCodecAndLength) {
  if (QStandardPaths::findExecutable("ffprobe").isEmpty() || QStandardPaths::findExecutable("ffmpeg").isEmpty())
    GTEST_SKIP() << "ffmpeg is not installed";
  const QString id = add_item();
  build();
  struct Case {
    const char* format;
    const char* codec;
  } cases[] = {{"wav", "pcm_s16le"}, {"mp3", "mp3"},   {"m4a", "aac"}, {"flac", "flac"},
               {"ogg", "vorbis"},    {"opus", "opus"}, {"mp4", "aac"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const QString file = export_as(id, c.format, QStringLiteral("tone.") + c.format);
    EXPECT_EQ(QFileInfo(dialogs->last_initial_path).suffix(), c.format);
    const auto found = probe(file);
    ASSERT_TRUE(found.has_value()) << file.toStdString();
    EXPECT_EQ(found->codec, c.codec);
    EXPECT_NEAR(found->duration, TONE_SECONDS, 0.1);
  }
  EXPECT_EQ(out_files().size(), std::size(cases));  // no temporary file left beside them
}

TEST_F(HistoryPageExportEndToEndTest, SubtitlesAndTheDocumentReadBackOutside) {
  const QString id = add_item();
  build();
  if (!QStandardPaths::findExecutable("ffmpeg").isEmpty()) {
    for (const char* format : {"srt", "vtt"}) {
      SCOPED_TRACE(format);
      const QString file = export_as(id, format, QStringLiteral("cues.") + format);
      EXPECT_EQ(export_testing::ffmpeg_cue_count(file), 2);
      // Decoded and written again by ffmpeg: the same cues, accents intact.
      const auto decoded =
          run_program("ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", file, "-f", "srt", "-"});
      ASSERT_TRUE(decoded && decoded->exit_code == 0);
      const QString cues = QString::fromUtf8(decoded->output);
      EXPECT_EQ(cues.count(QStringLiteral("-->")), 2) << cues.toStdString();
      EXPECT_TRUE(cues.contains(QStringLiteral("00:00:00,000 --> 00:00:01,000\nLe budget est constaté.")))
          << cues.toStdString();
      EXPECT_TRUE(cues.contains(QStringLiteral("00:00:01,000 --> 00:00:02,000\nRendez-vous à midi.")))
          << cues.toStdString();
    }
  }

  const QString office = QStandardPaths::findExecutable("soffice");
  const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
  if (office.isEmpty() || pdftotext.isEmpty()) GTEST_SKIP() << "LibreOffice or pdftotext is not installed";
  const QString docx = export_as(id, "docx", "report.docx");
  const auto converted = run_program(office,
                                     {"-env:UserInstallation=" + QUrl::fromLocalFile(path("lo-profile")).toString(),
                                      "--headless", "--convert-to", "pdf", "--outdir", path("pdf"), docx},
                                     110000);
  ASSERT_TRUE(converted && converted->exit_code == 0) << (converted ? converted->output.toStdString() : "not run");
  const auto read = run_program(pdftotext, {path("pdf/report.pdf"), "-"});
  ASSERT_TRUE(read && read->exit_code == 0);
  const QString shown = QString::fromUtf8(read->output).simplified();
  for (const QString& expected :
       {QStringLiteral("Réunion.wav"), QStringLiteral("Le budget est constaté."), QStringLiteral("Rendez-vous à midi."),
        text("docx_export_source"), text("docx_export_transcription")})
    EXPECT_TRUE(shown.contains(expected)) << expected.toStdString() << " in: " << shown.toStdString();
}

TEST_F(HistoryPageExportEndToEndTest, PageDeletedWhileItsExportRunsDropsTheResult) {
  if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) GTEST_SKIP() << "ffmpeg is not installed";
  // A converter that takes its time, so the page goes while it works.
  const QString converter =
      write_file("runtime-root/runtime/media/" + executables::executable_name(audio_file_support::CONVERTER_EXE_NAME),
                 "#!/bin/sh\nsleep 1\nexec ffmpeg \"$@\"\n");
  QFile::setPermissions(converter, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  ASSERT_EQ(audio_file_support::get_media_converter_path(), converter);
  const QString id = add_item();
  build();
  const QString destination = path("out/late.flac");
  start_export(id, "flac", destination);
  ASSERT_EQ(workers->running(), 1);
  page.reset();  // the worker still runs; its result has nowhere to go
  QCoreApplication::processEvents();
  workers->join_all();  // the owner joins it, before the history goes
  QCoreApplication::processEvents();
  EXPECT_EQ(workers->running(), 0);
  // Never a partial file: the finished export or nothing.
  if (QFileInfo::exists(destination)) {
    const auto found = probe(destination);
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(found->duration, TONE_SECONDS, 0.1);
    EXPECT_EQ(out_files(), QStringList{"late.flac"});
  } else {
    EXPECT_TRUE(out_files().isEmpty());
  }
  service.reset();
}

}  // namespace
}  // namespace pv
