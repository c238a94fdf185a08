// On a private X server with a window manager and another application in
// front: show_setup brings the setup window's top-level widget to the
// front and gives it the keyboard focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

#include "main/app_controller_commands_rig.h"

namespace pv::testing {
namespace {

QString run(const QStringList& argv) {
  QProcess process;
  process.start(argv.first(), argv.mid(1));
  if (!process.waitForFinished(10000)) return {};
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString focused_window_name() { return run({"xdotool", "getwindowfocus", "getwindowname"}); }

class SetupWindowFocusTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    if (QStandardPaths::findExecutable("openbox").isEmpty() || QStandardPaths::findExecutable("xmessage").isEmpty())
      GTEST_SKIP() << "openbox and xmessage are needed";
    window_manager.start("openbox", {"--sm-disable"});
    ASSERT_TRUE(wait_until(
        [] {
          return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
        },
        30000));
    holder.start("xmessage", {"-geometry", "+20+20", "focus holder"});
    // A busy machine may map the holder before the window manager settles:
    // it is activated explicitly once it exists.
    QString holder_id;
    ASSERT_TRUE(wait_until(
        [&] {
          holder_id = run({"xdotool", "search", "--name", "^xmessage$"}).section('\n', 0, 0);
          return !holder_id.isEmpty();
        },
        30000));
    ASSERT_TRUE(wait_until(
        [&] {
          if (focused_window_name() == QLatin1String("xmessage")) return true;
          run({"xdotool", "windowactivate", holder_id});
          return false;
        },
        30000));
  }
  void TearDown() override {
    controller.reset();
    for (QProcess* process : {&holder, &window_manager}) {
      process->kill();
      process->waitForFinished(5000);
    }
    CommandsTest::TearDown();
  }
  QProcess window_manager;
  QProcess holder;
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
  EXPECT_TRUE(wait_until(
      [] {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        // Qt appends the application display name to the title.
        return focused_window_name().startsWith(QLatin1String("Parlovance setup stand-in"));
      },
      10000))
      << focused_window_name().toStdString();
  EXPECT_TRUE(stages.contains("app.show_setup.foreground_forced"));
  EXPECT_EQ(rich.rich_window->page, "settings");
}

}  // namespace
}  // namespace pv::testing
