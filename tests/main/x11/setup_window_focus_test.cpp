// On a private X server with a window manager and another application in
// front: show_setup brings the setup window's top-level widget to the
// front and gives it the keyboard focus.
#include <gtest/gtest.h>

#include <QWidget>

#include "main/app_controller_commands_rig.h"
#include "support/x11_desktop.h"

namespace pv::testing {
namespace {

class SetupWindowFocusTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    if (const QString tool = x11::missing_tool({"openbox", "xmessage", "xdotool", "xprop"}); !tool.isEmpty())
      GTEST_SKIP() << tool.toStdString() << " is needed";
    ASSERT_TRUE(programs.start_window_manager());
    ASSERT_TRUE(programs.start_focus_holder()) << "focus on: " << x11::focused_window_name().toStdString();
  }
  void TearDown() override {
    controller.reset();
    programs.stop_all();
    CommandsTest::TearDown();
  }
  x11::Programs programs;
};

TEST_F(SetupWindowFocusTest, ShowSetupTakesTheFocusFromTheApplicationInFront) {
  ControllerServices s = real_services();
  // The desktop's own foreground request, not the recording double.
  s.commands = [this](AppController& c) {
    auto made = std::make_unique<AppControllerCommands>(c);
    cmds = made.get();
    return made;
  };
  build_with(std::move(s));
  QWidget stand_in;
  stand_in.setWindowTitle(QStringLiteral("Parlovance setup stand-in"));
  stand_in.resize(640, 480);
  rich.rich_window->widget = &stand_in;
  cmds->show_setup(QStringLiteral("settings"));
  // Qt appends the application display name to the title.
  EXPECT_TRUE(wait_until(
      [] { return x11::focused_window_name().startsWith(QLatin1String("Parlovance setup stand-in")); }, 10000))
      << x11::focused_window_name().toStdString();
  EXPECT_TRUE(stages.contains("app.show_setup.foreground_forced"));
  EXPECT_EQ(rich.rich_window->page, "settings");
}

}  // namespace
}  // namespace pv::testing
