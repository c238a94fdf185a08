// The screen-change monitor against a real X server, where windows have
// native handles that are created, shown and destroyed.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include "support/temp_env.h"
#include "ui/foundations/screen_changes.h"

namespace pv {
namespace {

TEST(ScreenChangesX11Test, RunsOnceForEachRealShowAndScreenChange) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  QWidget window;
  window.resize(200, 100);
  int runs = 0;
  new ScreenChangeMonitor(&window, [&runs] { ++runs; });
  window.show();
  ASSERT_TRUE(testing::wait_until([&] { return runs == 1; }, 10000));
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 1);

  // New window flags bring a new platform window on the same handle.
  window.setWindowFlags(window.windowFlags() | Qt::FramelessWindowHint);
  window.show();
  ASSERT_TRUE(testing::wait_until([&] { return runs == 2; }, 10000));
  QWindow* handle = window.windowHandle();
  ASSERT_NE(handle, nullptr);
  emit handle->screenChanged(handle->screen());
  ASSERT_TRUE(testing::wait_until([&] { return runs == 3; }, 10000));
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace pv
