// On a private X server with a window manager: a drag in the title row or
// the top band of the content moves the frameless setup window, a drag just
// below that band does not, and the close control only hides the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

#include "../setup_test_support.h"
#include "support/temp_env.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::testing {
namespace {

QString run(const QStringList& argv) {
  QProcess process;
  process.start(argv.first(), argv.mid(1));
  if (!process.waitForFinished(10000)) return {};
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void pump(int ms = 300) {
  const auto until = QDeadlineTimer(ms);
  while (!until.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

class SetupWindowX11Test : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    if (QStandardPaths::findExecutable("openbox").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
      GTEST_SKIP() << "openbox and xdotool are needed";
    window_manager.start("openbox", {"--sm-disable"});
    ASSERT_TRUE(wait_until(
        [] {
          return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
        },
        10000));
  }
  void TearDown() override {
    window_manager.kill();
    window_manager.waitForFinished(5000);
    TempEnvTest::TearDown();
  }
  // Drags with the left button from a global point by (dx, dy).
  static void drag(QPoint from, int dx, int dy) {
    run({"xdotool", "mousemove", QString::number(from.x()), QString::number(from.y())});
    pump(150);
    run({"xdotool", "mousedown", "1"});
    pump(150);
    for (int step = 1; step <= 4; ++step) {
      run({"xdotool", "mousemove", QString::number(from.x() + dx * step / 4),
           QString::number(from.y() + dy * step / 4)});
      pump(80);
    }
    run({"xdotool", "mouseup", "1"});
    pump(400);
  }

  QProcess window_manager;
};

TEST_F(SetupWindowX11Test, DragsMoveTheWindowOnlyFromTheTitleRowAndTheTopBand) {
  MemorySettings settings;
  SetupWindowWidget window(settings, std::nullopt, SetupPageFactories{});
  window.move(100, 100);
  window.show();
  pump(800);
  const QPoint start = window.pos();

  drag(window.title_row()->mapToGlobal(QPoint(40, 8)), 120, 60);
  const QPoint moved = window.pos();
  EXPECT_NEAR(moved.x() - start.x(), 120, 6);
  EXPECT_NEAR(moved.y() - start.y(), 60, 6);

  QWidget* content = window.content_widget();
  drag(content->mapToGlobal(QPoint(content->width() / 3, 52)), -80, 40);
  EXPECT_NEAR(window.pos().x() - moved.x(), -80, 6);
  const QPoint after_band = window.pos();

  drag(content->mapToGlobal(QPoint(content->width() / 3, 53)), 90, 50);
  EXPECT_EQ(window.pos(), after_band);

  window.close_button()->click();
  pump();
  EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace pv::testing
