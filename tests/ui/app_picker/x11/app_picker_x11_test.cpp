// The overflow popup and the mode dialog on a real X server: the popup
// opened at the screen's bottom-right corner is fitted inside the available
// area less 8 px, and the dialog's first show lies inside it too.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QScrollArea>

#include "fakes/fake_application_source.h"
#include "support/temp_env.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/app_picker/application_icon_strip.h"
#include "ui/modes/dictation_mode_dialog.h"

namespace pv {
namespace {

// Ids run from a0 to a(n-1) and are unique, while the names are all alike.
Json apps_of(int n) {
  Json apps = Json::array();
  for (int i = 0; i < n; ++i) apps.push_back({{"id", "a" + std::to_string(i)}, {"name", "App"}, {"executable", ""}});
  return apps;
}

TEST(AppPickerX11Test, OverflowPopupAtTheCornerIsFittedInsideTheScreen) {
  // Stops the test under another platform plugin, where the result would say nothing about X11.
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  ApplicationCatalog catalog(std::make_shared<testing::FixedApplicationSource>(), nullptr);
  ApplicationIconStrip strip(apps_of(40), &catalog, [](const QString& key) { return key; });
  strip.setWindowFlag(Qt::FramelessWindowHint);
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  // Leaves 2 px to the right edge and puts the strip's top 40 px above the bottom, so a popup
  // opened there has little room.
  strip.move(available.right() - strip.width() - 2, available.bottom() - 40);
  strip.show();
  ASSERT_TRUE(testing::wait_until([&] { return strip.isVisible(); }, 10000));
  strip.more()->click();
  // The guarded pointer turns null if the popup is deleted, which the wait below checks before
  // each use.
  QPointer<QFrame> popup = strip.popup();
  ASSERT_TRUE(popup);
  const QRect inset = available.adjusted(8, 8, -8, -8);
  // Window placement on X11 is asynchronous, so the position is polled and not read once. The
  // frame counts here, not just the contents.
  ASSERT_TRUE(testing::wait_until([&] { return popup && popup->isVisible() && inset.contains(popup->frameGeometry()); },
                                  10000));
  // Forty applications must scroll within this height and not stretch the popup.
  EXPECT_LE(popup->findChild<QScrollArea*>()->height(), 190);
  popup->close();
}

TEST(AppPickerX11Test, DialogFirstShowLiesInsideTheAvailableArea) {
  ApplicationCatalog catalog(std::make_shared<testing::FixedApplicationSource>(), nullptr);
  DictationModeDialogArgs args;
  args.translate = [](const QString& key) { return key; };
  args.catalog = &catalog;
  // The dialog gets a plain pointer to the catalogue, so it is declared later and destroyed first.
  DictationModeDialog dialog(args);
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  // Only 50 px remain to the right and below, so the dialog has to be moved on its first show to
  // pass.
  dialog.move(available.right() - 50, available.bottom() - 50);
  dialog.show();
  const QRect inset = available.adjusted(8, 8, -8, -8);
  ASSERT_TRUE(testing::wait_until([&] { return dialog.isVisible() && inset.contains(dialog.geometry()); }, 10000));
  EXPECT_LE(dialog.width(), 540);
}

}  // namespace
}  // namespace pv
