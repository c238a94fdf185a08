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
  ChildProcess target;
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
    target.start({QStringLiteral(PV_FAKES_DIR) + "/paste_target"});
    if (!wait_for([&] { return target.stdout_data().contains("window "); }, 15000)) {
      error = "paste_target did not start";
      return;
    }
    const QByteArray line = target.stdout_data().mid(target.stdout_data().indexOf("window ") + 7).split('\n')[0];
    set_active(static_cast<xcb_window_t>(line.toULongLong()));
  }
  ~PasteScene() {
    focused_input::stop_focused_input();
    target.stop(2.0);
    app.reset();
    xvfb.stop(2.0);
  }
  static void set_active(xcb_window_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char* atom_name = "_NET_ACTIVE_WINDOW";
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(atom_name)), atom_name), nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, reply->atom, XCB_ATOM_WINDOW, 32, 1, &window);
    std::free(reply);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }
};

}  // namespace pv::bench
