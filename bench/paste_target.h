#pragma once
// The paste-target stand-in (one X11 window with a line edit) on the
// benchmark's X server, made the active window as a window manager would
// (its _NET_ACTIVE_WINDOW on the root), and what it holds.
#include <xcb/xcb.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "private_x_server.h"

namespace pv::bench {

inline void set_active_window(xcb_window_t window) {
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

struct PasteTarget {
  ChildProcess process;

  // Started and made active; false when its window did not show.
  bool start(const ChildProcess::Options& options = {}) {
    process.start({QStringLiteral(PV_FAKES_DIR) + "/paste_target"}, options);
    if (!wait_for([&] { return process.stdout_data().contains("window "); }, 15000)) return false;
    const QByteArray out = process.stdout_data();
    set_active_window(static_cast<xcb_window_t>(out.mid(out.indexOf("window ") + 7).split('\n')[0].toULongLong()));
    return true;
  }
  // Its text after the last change, empty before any.
  QString text() const {
    const QList<QByteArray> lines = process.stdout_data().split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line)
      if (line->startsWith("text ")) return QString::fromUtf8(line->mid(5));
    return {};
  }
  void stop() { process.stop(2.0); }
};

}  // namespace pv::bench
