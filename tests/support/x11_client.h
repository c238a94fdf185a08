#pragma once
// Another X client for tests on a private X server: a connection of its
// own, its atoms, 1x1 windows, a close request to another client's window
// and a round trip that makes sure the server has handled every request so
// far.
#include <xcb/xcb.h>

#include <QByteArray>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pv::testing::x11 {

class Client {
 public:
  Client() {
    _connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(_connection)) return;
    _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
  }
  ~Client() {
    for (xcb_window_t window : _windows) xcb_destroy_window(_connection, window);
    xcb_disconnect(_connection);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return _root != 0; }
  xcb_connection_t* connection() const { return _connection; }
  xcb_window_t root() const { return _root; }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        _connection, xcb_intern_atom(_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : 0;
    std::free(reply);
    return value;
  }
  QByteArray atom_name(xcb_atom_t atom) {
    auto* reply = xcb_get_atom_name_reply(_connection, xcb_get_atom_name(_connection, atom), nullptr);
    if (!reply) return {};
    QByteArray name(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    std::free(reply);
    return name;
  }
  // An input-only 1x1 window off screen, with WM_CLASS "instance\0klass\0"
  // when klass is given; destroyed with the client.
  xcb_window_t window(const char* klass = nullptr) {
    const xcb_window_t id = xcb_generate_id(_connection);
    xcb_create_window(_connection, XCB_COPY_FROM_PARENT, id, _root, -100, -100, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (klass) {
      const std::string value = std::string("instance") + '\0' + klass + '\0';
      xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(value.size()), value.data());
    }
    _windows.push_back(id);
    return id;
  }
  void set_root_windows(const char* property, const std::vector<xcb_window_t>& windows) {
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _root, atom(property), XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(windows.size()), windows.data());
  }
  void clear_root(const char* property) { xcb_delete_property(_connection, _root, atom(property)); }
  // Asks a window to close, as its close button does through a window manager.
  void ask_to_close(xcb_window_t window) {
    xcb_client_message_event_t close{};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = window;
    close.type = atom("WM_PROTOCOLS");
    close.data.data32[0] = atom("WM_DELETE_WINDOW");
    close.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&close));
    xcb_flush(_connection);
  }
  void sync() { std::free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr)); }

 private:
  xcb_connection_t* _connection = nullptr;
  xcb_window_t _root = 0;
  std::vector<xcb_window_t> _windows;
};

}  // namespace pv::testing::x11
