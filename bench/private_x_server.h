#pragma once
// A private X server for benchmarks that need a display, and a wait that
// keeps Qt's events flowing.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>
#include <functional>

#include "platform/process.h"

namespace pv::bench {

inline bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  return true;
}

// Starts Xvfb on a free display with one screen of the given size and
// depth and points DISPLAY at it; false when it did not come up.
inline bool start_private_x_server(ChildProcess& xvfb, const char* screen = "640x480x24") {
  xvfb.start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen});
  if (!wait_for([&] { return xvfb.stdout_data().contains('\n'); }, 15000)) return false;
  const QByteArray display = ":" + xvfb.stdout_data().trimmed();
  ::setenv("DISPLAY", display.constData(), 1);
  // No session bus but one given: with dbus-x11 installed, a program asking
  // for one would otherwise start a bus for the display (a quarter second
  // of its start) that activates the document portal into the home.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pv-no-session-bus", 0);
  return true;
}

}  // namespace pv::bench
