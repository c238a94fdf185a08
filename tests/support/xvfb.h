#pragma once
// A private X server (Xvfb on a free display number it picks itself) for
// tests that need a display, and the programs they run on it.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "platform/process.h"

namespace pv::testing {

class XvfbServer {
 public:
  // Starts the server; throws std::runtime_error when it does not come up.
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  QString display() const { return _display; }
  // The environment of a child on this display (Qt on xcb).
  QStringList environment() const;
  // Starts a program on the display with stdin as a pipe.
  std::unique_ptr<ChildProcess> run(const QStringList& argv) const;
  // Sets _NET_ACTIVE_WINDOW on the root window, as a window manager would.
  void set_active_window(std::uint64_t window) const;

 private:
  ChildProcess _server;
  QString _display;
};

}  // namespace pv::testing
