#include "platform/desktop_windows.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QFile>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace pv {
namespace {

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// One connection per thread, kept between questions: a question then costs
// its round trips, not a connection's set-up (about 0.3 ms each, and the
// delivery's focus check asks eight). Nothing is shared between threads. A
// connection that broke, or a DISPLAY that changed, gets a new one.
class XcbConnection {
 public:
  static XcbConnection& current() {
    XcbConnection& connection = mine();
    connection._refresh();
    return connection;
  }
  // This thread's connection as it is, open or not.
  static XcbConnection& mine() {
    thread_local XcbConnection connection;
    return connection;
  }
  ~XcbConnection() { _close(); }

  bool ok() const { return _connection && _root != 0; }
  bool open() const { return _connection != nullptr; }
  xcb_connection_t* connection() const { return _connection; }
  bool broken() const { return _connection && xcb_connection_has_error(_connection); }
  xcb_window_t root() const { return _root; }

  xcb_atom_t atom(const char* name) {
    if (auto it = _atoms.find(name); it != _atoms.end()) return it->second;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        _connection, xcb_intern_atom(_connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    // An atom nobody made yet may be made later.
    if (atom != XCB_ATOM_NONE) _atoms.emplace(name, atom);
    return atom;
  }

  // The property's bytes, empty when the window or the property is missing.
  QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint32_t max_words) {
    if (name == XCB_ATOM_NONE) return {};
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        _connection, xcb_get_property(_connection, 0, window, name, type, 0, max_words), &error));
    std::free(error);
    if (!reply || reply->type == XCB_ATOM_NONE) return {};
    const int length = xcb_get_property_value_length(reply.get());
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
  }

  // Drops the connection: the next question makes a new one.
  void reset() { _close(); }

 private:
  XcbConnection() = default;

  void _refresh() {
    const QByteArray display = qgetenv("DISPLAY");
    if (_connection && !broken() && display == _display) return;
    _close();
    _display = display;
    if (display.isEmpty()) return;
    int screen_number = 0;
    _connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(_connection)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(_connection));
    for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
    if (it.rem) _root = it.data->root;
  }
  void _close() {
    if (_connection) xcb_disconnect(_connection);
    _connection = nullptr;
    _root = 0;
    _atoms.clear();
  }

  xcb_connection_t* _connection = nullptr;
  xcb_window_t _root = 0;
  QByteArray _display;
  std::map<std::string, xcb_atom_t> _atoms;
};

// Asks on this thread's connection; a server that went away since the last
// question (a new one on the same display) is asked again on a new one.
template <class Question>
auto ask(Question&& question) {
  XcbConnection* x = &XcbConnection::current();
  auto answer = question(*x);
  if (x->broken()) {
    x->reset();
    x = &XcbConnection::current();
    answer = question(*x);
  }
  return answer;
}

std::uint32_t first_word(const QByteArray& bytes) {
  if (bytes.size() < 4) return 0;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.constData(), 4);
  return value;
}

// ICCCM's WM_STATE of a minimised window.
constexpr std::uint32_t ICONIC_STATE = 3;

class X11DesktopWindows : public DesktopWindows {
 public:
  std::uint64_t active_window() override {
    return ask([](XcbConnection& x) -> std::uint64_t {
      if (!x.ok()) return 0;
      return first_word(x.property(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1));
    });
  }

  std::int64_t window_pid(std::uint64_t window) override {
    return ask([window](XcbConnection& x) -> std::int64_t {
      if (!x.ok() || window == 0) return 0;
      return first_word(x.property(static_cast<xcb_window_t>(window), x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1));
    });
  }

  QString window_class(std::uint64_t window) override {
    return ask([window](XcbConnection& x) -> QString {
      if (!x.ok() || window == 0) return {};
      // "instance\0class\0"
      const QByteArray value = x.property(static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
      const QList<QByteArray> parts = value.split('\0');
      return parts.size() >= 2 ? QString::fromUtf8(parts[1]) : QString();
    });
  }

  bool is_client_window(std::uint64_t window) override {
    return ask([window](XcbConnection& x) {
      if (!x.ok() || window == 0) return false;
      const QByteArray list = x.property(x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 16384);
      if (list.isEmpty()) return true;
      for (qsizetype at = 0; at + 4 <= list.size(); at += 4)
        if (first_word(list.mid(at, 4)) == window) return true;
      return false;
    });
  }

  bool is_window_open(std::uint64_t window) override {
    return ask([window](XcbConnection& x) {
      if (window == 0) return false;
      if (!x.ok()) return true;
      xcb_connection_t* c = x.connection();
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
          c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window)), &error));
      const bool destroyed = error && error->error_code == XCB_WINDOW;
      std::free(error);
      if (destroyed) return false;
      if (!attributes || attributes->map_state != XCB_MAP_STATE_UNMAPPED) return true;
      // A window manager unmaps a minimised client and says so in WM_STATE.
      const xcb_atom_t wm_state = x.atom("WM_STATE");
      return first_word(x.property(static_cast<xcb_window_t>(window), wm_state, wm_state, 2)) == ICONIC_STATE;
    });
  }

  QString process_executable(std::int64_t pid) override {
    if (pid <= 0) return {};
    QString target = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    // A program replaced on disk while it runs.
    if (target.endsWith(QLatin1String(" (deleted)"))) target.chop(10);
    return target;
  }
};

std::mutex _installed_lock;
std::shared_ptr<DesktopWindows> _installed;

}  // namespace

std::shared_ptr<DesktopWindows> desktop_windows() {
  std::lock_guard guard(_installed_lock);
  if (!_installed) _installed = std::make_shared<X11DesktopWindows>();
  return _installed;
}

void set_desktop_windows(std::shared_ptr<DesktopWindows> windows) {
  std::lock_guard guard(_installed_lock);
  _installed = std::move(windows);
}

void close_desktop_connection() { XcbConnection::mine().reset(); }

bool holds_desktop_connection() { return XcbConnection::mine().open(); }

}  // namespace pv
