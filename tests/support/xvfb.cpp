/*
 * Starts Xvfb and takes the display number from its standard output; that number then leads both
 * the child programs, through their environment, and the direct xcb connection to the same server.
 */
#include "support/xvfb.h"

#include <xcb/xcb.h>

#include <QProcessEnvironment>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/temp_env.h"

namespace pv::testing {

XvfbServer::XvfbServer() {
  _server.start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
  // The newline ends the number, so waiting for it avoids reading half of one; a server that exits
  // early ends the wait too.
  wait_until([this] { return _server.stdout_data().contains('\n') || _server.poll().has_value(); }, 15000);
  const QByteArray number = _server.stdout_data().trimmed();
  if (number.isEmpty()) throw std::runtime_error("Xvfb did not start: " + _server.stderr_data().toStdString());
  // Output "99\n" becomes ":99".
  _display = QStringLiteral(":") + QString::fromLatin1(number);
}

XvfbServer::~XvfbServer() { _server.stop(2.0); }

QStringList XvfbServer::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Replaces any inherited DISPLAY, so children do not open windows on the desktop running the
  // tests.
  env.insert(QStringLiteral("DISPLAY"), _display);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  return env.toStringList();
}

std::unique_ptr<ChildProcess> XvfbServer::run(const QStringList& argv) const {
  auto child = std::make_unique<ChildProcess>();
  ChildProcess::Options options;
  options.environment = environment();
  options.stdin_pipe = true;
  child->start(argv, options);
  return child;
}

void XvfbServer::set_active_window(std::uint64_t window) const {
  xcb_connection_t* c = xcb_connect(_display.toLocal8Bit().constData(), nullptr);
  // xcb_connect returns a connection object even on failure, which still has to be disconnected.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    throw std::runtime_error("cannot reach the X server");
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const char* name = "_NET_ACTIVE_WINDOW";
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const auto id = static_cast<xcb_window_t>(window);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, reply->atom, XCB_ATOM_WINDOW, 32, 1, &id);
  std::free(reply);
  // The server handles a connection's requests in order, so this reply means the property is
  // already set when the method returns.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

}  // namespace pv::testing
