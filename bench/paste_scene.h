#pragma once
// What the delivery benchmarks paste into: a private X server whose active
// window is the paste-target stand-in, the application object on it, and a
// bubble that shows nothing.
#include <xcb/xcb.h>

#include <QApplication>
#include <QString>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "core/input/focused_input.h"
#include "core/recording/recording_ports.h"
#include "platform/process.h"
#include "paste_target.h"
#include "private_x_server.h"

namespace pv::bench {

struct QuietOverlay : OverlayView {
  bool active = false;
  void set_active(bool s) override { active = s; }
  bool is_active() const override { return active; }
  void set_loading(bool) override {}
  void update_volume(double) override {}
  bool is_result_locked() const override { return false; }
  void show_result(const QString&, bool, bool, bool) override {}
  void show_choice(const QString&, std::function<void(bool)>, const QString&, const QString&) override {}
  bool retract_result() override { return true; }
  void show_untyped_text(const QString&, const QString&) override {}
  void dismiss_immediately() override {}
};

// The X server, the target and the application object, set up once.
struct PasteScene {
  ChildProcess xvfb;
  PasteTarget target;
  std::unique_ptr<QApplication> app;
  QString error;

  explicit PasteScene(const char* app_name) {
    if (!start_private_x_server(xvfb)) {
      error = "Xvfb did not start";
      return;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[64];
    std::strncpy(name, app_name, sizeof name - 1);
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    if (!target.start()) error = "paste_target did not start";
  }
  ~PasteScene() {
    focused_input::stop_focused_input();
    target.stop();
    app.reset();
    xvfb.stop(2.0);
  }
};

}  // namespace pv::bench
