// The settings and model tabs inside the setup window: the window's page
// workers run their work, a theme rebuild keeps a running download, the
// page answers the controller for both tabs, closing the window stops and
// joins a download, and the source cards find their pictures.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "core/input/session_roads.h"
#include "fakes/settings_page_doubles.h"
#include "setup_test_support.h"
#include "support/widget_test.h"
#include "ui/foundations/page_workers.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"
#include "ui/settings/app_settings_tab.h"
#include "ui/settings/model_tab.h"
#include "ui/setup/setup_controls.h"
#include "ui/setup/setup_window_widget.h"

namespace pv {
namespace {

using namespace testing;

// A model can be deleted exactly when it is installed, and its id doubles as its title.
Json status(const char* id, bool installed, bool active = false) {
  return Json{{"id", id}, {"title", id}, {"installed", installed}, {"active", active}, {"deletable", installed}};
}

// Windows made by a test share these fakes. They are locals of the test and so go before the
// members whose addresses the host hands out.
class SettingsTabsInWindowTest : public WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    // One installed, active model and one that is missing, so a test has something to delete and
    // something to download.
    api.statuses = Json::array({status("base", true, true), status("large", false)});
    host.has_controller = true;
    host.transcription_models = [this] { return &api; };
    // The running operation is kept in a shared object outside the page, which lets a test read it
    // directly and lets it outlive a page that is rebuilt.
    host.model_operations = operations;
    host.settings_commands = controller.commands();
    host.apply_settings = controller.apply();
  }
  std::unique_ptr<SetupWindowWidget> make() { return std::make_unique<SetupWindowWidget>(settings, host); }

  MemorySettings settings;
  FakeModelApi api;
  ControllerDouble controller;
  std::shared_ptr<ModelOperationState> operations = std::make_shared<ModelOperationState>();
  SetupWindowHost host;
};

TEST_F(SettingsTabsInWindowTest, BothTabsAreBuiltAndThePageAnswersForThem) {
  auto window = make();
  SetupSettingsPageWidget* page = window->settings_page_widget();
  ASSERT_NE(page->app_settings_tab(), nullptr);
  ASSERT_NE(page->model_tab_view(), nullptr);
  // The page must expose the tab's own combo box, not a second one; the cast only brings both
  // pointers to one type.
  EXPECT_EQ(page->device_combo.data(), static_cast<QComboBox*>(page->app_settings_tab()->device_combo));
  EXPECT_NE(page->findChild<CircularIndicatorCheckBox*>(), nullptr);
  EXPECT_NE(page->tab_model->findChild<TranscriptionModeCard*>(), nullptr);
  page->set_update_status(true);
  // The window is never shown here, so isVisible would be false in any case; isHidden tells
  // whether the pill itself was hidden.
  EXPECT_FALSE(page->app_settings_tab()->update_status_pill->isHidden());
  // The window's filter follows a capture started on the tab.
  EXPECT_EQ(page->_hotkey_field("press_to_talk"), page->app_settings_tab()->hotkey_selector);
}

TEST_F(SettingsTabsInWindowTest, ARunningDownloadSurvivesAThemeRebuildAndClosingStopsIt) {
  // The gate holds the fake download in its worker, so it is surely still running during the
  // rebuild. Once let through, it goes on reporting until it is cancelled.
  api.gate = std::make_shared<Gate>();
  api.report_until_cancelled = true;
  auto window = make();
  window->settings_page_widget()->model_tab_view()->_download_transcription_model("large");
  // Waits until the worker really stands at the gate; otherwise the checks below could run before
  // the download has begun.
  ASSERT_TRUE(api.gate->wait_for_waiter());
  EXPECT_TRUE(window->settings_page_widget()->has_running_operation());
  window->rebuild_for_theme(QPixmap());
  // The rebuild puts up a new page, so it is asked for again and the earlier one is no longer
  // used.
  SetupSettingsPageWidget* rebuilt = window->settings_page_widget();
  EXPECT_EQ(rebuilt->_model_download_inflight(), "large");
  EXPECT_TRUE(rebuilt->has_running_operation());
  rebuilt->model_tab_view()->_delete_transcription_model("base");  // refused: one operation at a time
  EXPECT_TRUE(operations->delete_inflight.isEmpty());
  // Opened before the window goes: closing joins the worker, and one still held at the gate could
  // not come to the report at which it stops.
  api.gate->open();
  QElapsedTimer timer;
  timer.start();
  window.reset();  // stops the download at its next report and joins it
  EXPECT_LT(timer.elapsed(), 2000);
  // A single call shows that the rebuilt page took over the download and did not start it again.
  EXPECT_EQ(api.calls, 1);
}

TEST_F(SettingsTabsInWindowTest, CacheClearingRunsOnTheWindowsWorkers) {
  controller.clear_result = Json{{"deleted", {"small"}}, {"freed_bytes", 1048576}};
  auto window = make();
  AppSettingsTab* tab = window->settings_page_widget()->app_settings_tab();
  tab->_clear_unused_model_cache();
  // Read before any event is processed, so the operation must count as running from the moment it
  // is started.
  EXPECT_TRUE(window->settings_page_widget()->has_running_operation());
  ASSERT_TRUE(wait_until(
      [&] {
        // The worker's result reaches the tab through the event loop, so waiting without
        // processing events would never see the button enabled again.
        QCoreApplication::processEvents();
        return tab->clear_cache_button->isEnabled();
      },
      10000));
  EXPECT_FALSE(window->settings_page_widget()->has_running_operation());
  EXPECT_EQ(controller.clear_calls, 1);
}

TEST_F(SettingsTabsInWindowTest, SourceCardsShowTheirPictureInTheInkOfEitherTheme) {
  for (const char* preference : {"light", "dark"}) {
    // Set before the window is made, so that each round checks pictures made under its own theme.
    set_theme(preference);
    auto window = make();
    const QList<TranscriptionModeCard*> cards = window->page_widget("model")->findChildren<TranscriptionModeCard*>();
    ASSERT_EQ(cards.size(), 3) << preference;
    for (TranscriptionModeCard* card : cards) {
      const QLabel* picture = nullptr;
      // Only direct children are searched, and the title is left out, so the label that remains is
      // the picture.
      for (QLabel* label : card->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (label != card->title_label) picture = label;
      ASSERT_NE(picture, nullptr) << preference << " " << card->mode.toStdString();
      const QImage image = picture->pixmap().toImage();
      ASSERT_FALSE(image.isNull()) << preference << " " << card->mode.toStdString();
      // Measured without the screen's scale: at a pixel ratio of 2 the image has 40 by 40 pixels
      // and still counts as 20 by 20.
      EXPECT_EQ(image.deviceIndependentSize().toSize(), QSize(20, 20)) << card->mode.toStdString();
      // Drawn in the theme's ink: the most opaque pixel has the ink's colour.
      QColor strongest(Qt::transparent);
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (image.pixelColor(x, y).alpha() > strongest.alpha()) strongest = image.pixelColor(x, y);
      // Edge pixels are partly transparent and their colour may be rounded, so the ink is judged
      // on a fully opaque pixel.
      EXPECT_EQ(strongest.alpha(), 255) << preference << " " << card->mode.toStdString();
      EXPECT_EQ(strongest.rgb(), theme::theme_qcolor("text_secondary").rgb())
          << preference << " " << card->mode.toStdString();
    }
  }
}

// Under the window's rules the words of the tabs sit where the eye expects
// them: a command's caption starts at its field's edge, and the button that
// downloads the offered model leaves room beside its word in every language.
TEST_F(SettingsTabsInWindowTest, CaptionsStartAtTheirFieldsAndTheOfferButtonHoldsItsWord) {
  // A model that is not installed but offered for download, which is what brings up the offer
  // button measured below.
  Json offered = status("base", false);
  offered["offered"] = offered["downloadable"] = true;
  offered["size_mib"] = 78;
  api.statuses = Json::array({offered});
  // The session is described by hand and given to the tab, so the command fields do not depend on
  // the machine running the test.
  session_roads::Roads wlroots;
  wlroots.wayland = wlroots.data_control = wlroots.virtual_keyboard = true;
  for (const char* lang : {"en", "de", "fr"}) {
    SCOPED_TRACE(lang);
    settings.record.ui_lang = QString::fromLatin1(lang);
    auto window = make();
    window->resize(873, 689);
    window->show();
    SetupSettingsPageWidget* page = window->settings_page_widget();
    AppSettingsTab* tab = page->app_settings_tab();
    tab->show_session_roads(wlroots);
    window->show_page(QStringLiteral("settings"));
    QCoreApplication::processEvents();
    const QImage commands = render(tab->session_commands);
    // The loop reads both lists with one index, so their lengths must agree first.
    ASSERT_EQ(tab->session_command_labels.size(), tab->session_command_fields.size());
    for (int i = 0; i < tab->session_command_labels.size(); ++i) {
      QLabel* caption = tab->session_command_labels[i];
      // Caption and field are both mapped into the rendered widget, so their positions can be
      // compared with the image's columns. A field at 24 allows the first ink at 25 but not at 26.
      const QRect at(caption->mapTo(tab->session_commands, QPoint(0, 0)), caption->size());
      const int field_left = tab->session_command_fields[i]->mapTo(tab->session_commands, QPoint(0, 0)).x();
      const int words_left = ink_columns(commands, at).first;
      ASSERT_GE(words_left, 0) << caption->text().toStdString();
      EXPECT_LE(words_left - field_left, 1) << caption->text().toStdString();
    }

    window->show_page(QStringLiteral("model"));
    QCoreApplication::processEvents();
    QPushButton* button = page->model_tab_view()->transcription_model_offer_button;
    ASSERT_TRUE(button->isVisible());
    const QImage face = render(button);
    // The middle rows: the rounded corners stay out of the measure.
    const auto [left, right] = ink_columns(face, QRect(2, face.height() / 2 - 3, face.width() - 4, 7));
    ASSERT_GE(left, 0);
    EXPECT_GE(left, 8) << button->text().toStdString();
    // Counts the free columns right of the word: in a face 120 wide with the last ink at 111, 120
    // - 1 - 111 leaves 8, just enough.
    EXPECT_GE(face.width() - 1 - right, 8) << button->text().toStdString();
  }
}

}  // namespace
}  // namespace pv
