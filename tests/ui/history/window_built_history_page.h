#pragma once
// A history page as the window builds it from its page table, over a real
// history service on a temporary folder and the window's page workers, with
// the save dialog answered by the test.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "core/config/runtime_settings.h"
#include "core/history/history_service.h"
#include "core/history/wav_fixture.h"
#include "core/media/audio_file_support.h"
#include "fakes/fake_audio_file_job_commands.h"
#include "platform/executables.h"
#include "support/widget_test.h"
#include "ui/foundations/page_workers.h"
#include "ui/history/history_list_model.h"
#include "ui/history/setup_history_page_widget.h"
#include "ui/kit/setup_widgets.h"
#include "ui/setup/setup_page_factories.h"
#include "ui/setup/setup_window_host.h"

namespace pv::testing {

inline constexpr int TONE_RATE = 16000;
inline constexpr double TONE_SECONDS = 2.0;

class WindowBuiltHistoryPageTest : public WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    // A runtime folder of our own: the system converter unless one is planted.
    QDir().mkpath(path("runtime-root"));
    runtime_settings::RuntimeOverrides overrides;
    overrides.project_root = path("runtime-root");
    runtime_settings::set_overrides_for_testing(overrides);
    service = std::make_unique<HistoryService>(std::make_unique<HistoryRepository>(path("data/history.db")));
    dialogs = std::make_shared<ScriptedFileDialogs>();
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

  // One item with two timed cues and, unless told, a two-second tone as its
  // recording.
  QString add_item(const QString& source_name = QString::fromUtf8("Réunion.wav"), bool with_audio = true) {
    Json payload = {{"ok", true},
                    {"text", "Le budget est constaté. Rendez-vous à midi."},
                    {"language", "fr"},
                    {"source_type", "file"},
                    {"source_name", source_name.toStdString()},
                    {"segments", Json::array({{{"text", "Le budget est constaté."}, {"start", 0.0}, {"end", 1.0}},
                                              {{"text", "Rendez-vous à midi."}, {"start", 1.0}, {"end", 2.0}}})}};
    if (with_audio) {
      const QString wav = write_wav(path("tone.wav"), tone(static_cast<int>(TONE_SECONDS * TONE_RATE), 0.5, TONE_RATE));
      EXPECT_TRUE(service->stage_audio_attachment(payload, wav));
    }
    const Json stored = service->record_transcription(payload);
    return QString::fromStdString(stored.value("id", std::string()));
  }

  // Plants a converter that waits a second before it converts.
  void plant_slow_converter() { plant_converter("sleep 1\nexec ffmpeg \"$@\"\n"); }
  // Plants a converter script with this body.
  void plant_converter(const QByteArray& body) {
    const QString converter =
        write_file("runtime-root/runtime/media/" + executables::executable_name(audio_file_support::CONVERTER_EXE_NAME),
                   "#!/bin/sh\n" + body);
    QFile::setPermissions(converter, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_EQ(audio_file_support::get_media_converter_path(), converter);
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
    context.localized_values = [this](const QString& key) { return setup_i18n::localized_values(texts(), key); };
    context.set_uniform_localized_label_height = [this](QLabel* label, int width, const QStringList& keys) {
      setup_i18n::set_uniform_localized_label_height(texts(), label, width, keys);
    };
    context.apply_history_playback_rate = [this](double rate) { rates.push_back(rate); };
    const SetupPage built = default_setup_page_factories().pages.at("history")(context);
    page.reset(dynamic_cast<SetupHistoryPageWidget*>(built.widget));
    ASSERT_NE(page, nullptr);
    page->resize(820, 640);
    page->show();
    built.refresh();
    QCoreApplication::processEvents();
    wait_for_reads();
  }

  // Lets the selected record's read, and the speech re-time it starts, arrive.
  void wait_for_reads() {
    ASSERT_TRUE(wait_until([&] { return page->_pending_record_reads() == 0 && page->_pending_speech_reads() == 0; }));
  }

  // The entry for format of the card's format menu, opened afresh.
  QAction* format_entry(const QString& item_id, const QString& format) {
    if (page->_history_export_format_menu) page->_history_export_format_menu->hide();
    page->_show_history_export_format_menu(item_id, QPoint(10, 10));
    if (!page->_history_export_format_menu) return nullptr;
    for (QAction* action : page->_history_export_format_menu->actions())
      if (action->data().toString() == format) return action;
    return nullptr;
  }

  // Picks the format from the card's menu and downloads to destination.
  void start_export(const QString& item_id, const QString& format, const QString& destination) {
    QAction* chosen = format_entry(item_id, format);
    ASSERT_NE(chosen, nullptr) << format.toStdString();
    ASSERT_TRUE(chosen->isEnabled()) << format.toStdString();
    chosen->trigger();
    page->_history_export_format_menu->hide();
    dialogs->save_answer = destination;
    page->_download_history_row(item_id);
    ASSERT_TRUE(page->has_running_operation()) << format.toStdString();
  }

  // Runs one export to its end and checks the page took the result.
  QString export_as(const QString& item_id, const QString& format, const QString& name) {
    const QString destination = path(QStringLiteral("out/") + name);
    start_export(item_id, format, destination);
    EXPECT_TRUE(wait_until([&] { return !page->has_running_operation(); }));
    EXPECT_FALSE(page->_history_model->index_for_id(item_id).data(history_list::HISTORY_EXPORT_BUSY_ROLE).toBool());
    EXPECT_FALSE(page->history_editor_panel->isVisible()) << format.toStdString();
    return destination;
  }

  QStringList out_files() const { return QDir(path("out")).entryList(QDir::Files | QDir::Hidden); }

  std::unique_ptr<HistoryService> service;
  std::unique_ptr<PageWorkers> workers = std::make_unique<PageWorkers>();
  std::shared_ptr<ScriptedFileDialogs> dialogs;
  std::unique_ptr<SetupHistoryPageWidget> page;
  std::vector<double> rates;
};

}  // namespace pv::testing
