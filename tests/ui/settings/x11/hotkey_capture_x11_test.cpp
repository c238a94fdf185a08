// Hotkey capture of the settings tab on a real X server: the input manager
// listens for real, xdotool presses the keys, the tab saves what was caught;
// Escape gives the field its hotkey back.
#include <gtest/gtest.h>

#include <QApplication>

#include "core/input/hotkey_controller.h"
#include "core/input/input_manager.h"
#include "fakes/settings_page_doubles.h"
#include "support/temp_env.h"
#include "support/x11_desktop.h"
#include "ui/kit/setup_components.h"
#include "ui/settings/app_settings_tab.h"

namespace pv {
namespace {

using testing::wait_until;

// Waits with the event loop running, so queued capture signals arrive.
bool pump_until(const std::function<bool()>& done) {
  return wait_until(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      },
      10000);
}

TEST(HotkeyCaptureX11, ACapturedCombinationIsSavedAndEscapeRestores) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  testing::FakeSettings store;
  store.value.press_to_talk_hotkey =
      Json::array({Json{{"kind", "keyboard"}, {"modifier", "ctrl"}}, Json{{"kind", "keyboard"}, {"code", 57}}});
  store.value.system_audio_hotkey = Json::array();
  InputManager::Parts parts;
  parts.focused_editable = [] { return true; };
  InputManager im(std::move(parts));
  HotkeyController hotkeys(&im, [&] { return store.settings(); }, {});
  std::vector<Json> applied;
  QWidget host;
  AppSettingsTabArgs args;
  args.settings = &store;
  args.hotkey_controller = &hotkeys;
  args.apply_settings = [&](const Json& values) { applied.push_back(values); };
  args.autostart = {[] { return false; }, [] { return false; }, [](bool) { return false; }};
  auto* tab = new AppSettingsTab(&host, std::move(args));

  tab->system_audio_key_selector->clicked();
  ASSERT_EQ(tab->_hotkey_capture_target, "system_audio");
  // F9 by its keycode: with newer keymaps xdotool holds Alt with F9's name.
  testing::x11::run({"xdotool", "key", "ctrl+75"});
  ASSERT_TRUE(pump_until([&] { return !applied.empty(); }));
  const Json expected =
      Json::array({Json{{"kind", "keyboard"}, {"modifier", "ctrl"}}, Json{{"kind", "keyboard"}, {"code", 67}}});
  EXPECT_EQ(applied.back()["system_audio_hotkey"], expected);
  EXPECT_TRUE(tab->_hotkey_capture_target.isEmpty());

  const QStringList before = tab->hotkey_selector->tokens();
  tab->hotkey_selector->clicked();
  EXPECT_TRUE(tab->hotkey_selector->tokens().isEmpty());
  testing::x11::run({"xdotool", "key", "Escape"});
  ASSERT_TRUE(pump_until([&] { return tab->_hotkey_capture_target.isEmpty(); }));
  EXPECT_EQ(tab->hotkey_selector->tokens(), before);
  EXPECT_EQ(applied.size(), 1u);
  im.shutdown();
}

}  // namespace
}  // namespace pv
