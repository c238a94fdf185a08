#pragma once
// The X CLIPBOARD as other programs use it, for tests on a private X
// server: an owner with rich content that answers as a GTK program does,
// and a reader that pastes as another program would.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QList>
#include <QSet>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/x11_selection_notify.h"
#include "support/x11_client.h"

namespace pv::testing::x11 {

// 1x1 PNG.
const QByteArray PNG = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");

using pv::x11::send_selection_notify;

// Until Qt has seen that another client took the clipboard from it (an
// earlier test's paste may have left Qt its owner).
inline bool wait_until_qt_lets_go(int timeout_ms = 5000) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  QElapsedTimer timer;
  timer.start();
  while (clipboard->ownsClipboard() && timer.elapsed() < timeout_ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return !clipboard->ownsClipboard();
}

// Puts text on the clipboard through Qt as a program does. Qt owns it at
// the time of the last X event it saw, which the server refuses while that
// is older than another owner's (an earlier test's): once Qt has seen the
// other take it, it can.
inline bool set_clipboard_text(const QString& text, int timeout_ms = 5000) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  QElapsedTimer timer;
  timer.start();
  for (clipboard->setText(text); !clipboard->ownsClipboard() && timer.elapsed() < timeout_ms; clipboard->setText(text))
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return clipboard->ownsClipboard();
}

// Hands each selection request on connection to answer until stop.
template <typename Answer>
void serve_selection_requests(xcb_connection_t* connection, const std::atomic<bool>& stop, Answer answer) {
  while (!stop) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection);
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST)
      answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
    std::free(event);
  }
}

// Owns the CLIPBOARD on a thread of its own and answers as a GTK program
// does: its bookkeeping targets and its data types.
class RichOwner {
 public:
  RichOwner() : RichOwner(named(DATA())) {}
  // Offers data (type names and bytes) instead.
  explicit RichOwner(const std::map<QByteArray, QByteArray>& data) {
    if (!_x.ok()) return;
    _window = _x.window();
    for (const auto& [type, bytes] : data) _data[_x.atom(type.constData())] = bytes;
    for (const char* name : {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS"}) _bookkeeping.push_back(_x.atom(name));
    const xcb_atom_t clipboard = _x.atom("CLIPBOARD");
    xcb_connection_t* c = _x.connection();
    xcb_set_selection_owner(c, _window, clipboard, XCB_CURRENT_TIME);
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    _owning = owner && owner->owner == _window;
    std::free(owner);
    _thread = std::thread([this] { serve(); });
  }
  ~RichOwner() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  bool owning() const { return _owning; }

  static const std::map<const char*, QByteArray>& DATA() {
    static const std::map<const char*, QByteArray> data = {
        {"text/html", "<meta charset=\"utf-8\"><b>Gr\xc3\xbc\xc3\x9f</b> \xe6\x97\xa5"},
        {"UTF8_STRING", "Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5"},
        {"text/plain;charset=utf-8", "Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5"},
        {"image/png", PNG},
    };
    return data;
  }
  static std::map<QByteArray, QByteArray> named(const std::map<const char*, QByteArray>& data) {
    std::map<QByteArray, QByteArray> result;
    for (const auto& [type, bytes] : data) result[type] = bytes;
    return result;
  }

 private:
  void serve() {
    serve_selection_requests(_x.connection(), _stop, [this](const auto& request) { answer(request); });
  }
  void answer(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = _x.connection();
    xcb_atom_t property = request.property;
    if (request.target == _bookkeeping[0]) {
      std::vector<xcb_atom_t> targets = _bookkeeping;
      for (const auto& [atom, bytes] : _data) targets.push_back(atom);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(targets.size()), targets.data());
    } else if (auto it = _data.find(request.target); it != _data.end()) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                          static_cast<std::uint32_t>(it->second.size()), it->second.constData());
    } else {
      property = XCB_ATOM_NONE;
    }
    send_selection_notify(c, request, property);
  }

  Client _x;  // used by the serving thread alone once it runs
  xcb_window_t _window = 0;
  bool _owning = false;
  std::map<xcb_atom_t, QByteArray> _data;
  std::vector<xcb_atom_t> _bookkeeping;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// Reads the CLIPBOARD as another program pasting would, Qt answering meanwhile.
class Reader {
 public:
  explicit Reader(const char* selection = "CLIPBOARD") : _window(_x.window()), _selection(_x.atom(selection)) {
    // A large selection comes in INCR steps, each told by a property change.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(_x.connection(), _window, XCB_CW_EVENT_MASK, &mask);
  }

  std::optional<QByteArray> read(const QByteArray& target) {
    xcb_connection_t* c = _x.connection();
    const xcb_atom_t property = _x.atom("PV_READ");
    xcb_convert_selection(c, _window, _selection, _x.atom(target.constData()), property, XCB_CURRENT_TIME);
    xcb_flush(c);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        const bool refused =
            notify && reinterpret_cast<xcb_selection_notify_event_t*>(event)->property == XCB_ATOM_NONE;
        std::free(event);
        if (!notify) continue;
        if (refused) return std::nullopt;
        xcb_atom_t type = XCB_ATOM_NONE;
        const QByteArray bytes = take_property(property, type);
        if (type == _x.atom("INCR")) return read_steps(property);
        return bytes;
      }
    }
    return std::nullopt;
  }
  // Starts reading target and gives up after its first INCR step, as a
  // reader that timed out would; the same property serves its next read.
  bool give_up_after_first_step(const QByteArray& target) {
    _give_up = true;
    const bool begun = read(target).has_value();
    _give_up = false;
    return begun;
  }
  QList<QByteArray> targets() {
    QList<QByteArray> names;
    const std::optional<QByteArray> list = read("TARGETS");
    if (!list) return names;
    for (qsizetype at = 0; at + 4 <= list->size(); at += 4) {
      xcb_atom_t atom = 0;
      std::memcpy(&atom, list->constData() + at, 4);
      names << _x.atom_name(atom);
    }
    return names;
  }

 private:
  // The INCR steps, each read (and deleted) once written, up to the empty one.
  std::optional<QByteArray> read_steps(xcb_atom_t property) {
    xcb_connection_t* c = _x.connection();
    QByteArray bytes;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        const bool written = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && notify->atom == property &&
                             notify->state == XCB_PROPERTY_NEW_VALUE;
        std::free(event);
        if (!written) continue;
        xcb_atom_t type = XCB_ATOM_NONE;
        const QByteArray step = take_property(property, type);
        bytes.append(step);
        if (step.isEmpty() || _give_up) return bytes;
        timer.restart();
      }
    }
    return std::nullopt;
  }

  // The whole property, however large (a step of an owner with big
  // requests holds up to 16 MiB), deleted once read.
  QByteArray take_property(xcb_atom_t property, xcb_atom_t& type) {
    xcb_connection_t* c = _x.connection();
    QByteArray bytes;
    for (;;) {
      auto* reply = xcb_get_property_reply(
          c, xcb_get_property(c, 0, _window, property, XCB_GET_PROPERTY_TYPE_ANY, bytes.size() / 4, 1 << 20), nullptr);
      if (!reply) break;
      type = reply->type;
      bytes.append(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
      const bool more = reply->bytes_after > 0 && xcb_get_property_value_length(reply) > 0;
      std::free(reply);
      if (!more) break;
    }
    xcb_delete_property(c, _window, property);
    xcb_flush(c);
    return bytes;
  }

  Client _x;
  xcb_window_t _window;
  xcb_atom_t _selection;
  bool _give_up = false;
};

// The clipboard offers every type of RichOwner::DATA() with its bytes, and
// only what Qt's owner adds besides: the text under its X names and its
// bookkeeping, each once; no image converted to other formats.
inline void expect_rich_offered(Reader& reader) {
  const QList<QByteArray> targets = reader.targets();
  ASSERT_FALSE(targets.isEmpty());
  for (const auto& [type, bytes] : RichOwner::DATA()) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(targets.contains(type)) << targets.join(' ').toStdString();
    EXPECT_EQ(reader.read(type).value_or("none"), bytes);
  }
  const QSet<QByteArray> allowed = {"TARGETS",       "MULTIPLE",   "TIMESTAMP",
                                    "SAVE_TARGETS",  "STRING",     "TEXT",
                                    "COMPOUND_TEXT", "text/plain", "text/plain;charset=utf-8",
                                    "UTF8_STRING",   "text/html",  "image/png"};
  QSet<QByteArray> seen;
  for (const QByteArray& target : targets) {
    EXPECT_TRUE(allowed.contains(target)) << "offered: " << target.toStdString();
    EXPECT_FALSE(seen.contains(target)) << "offered twice: " << target.toStdString();
    seen.insert(target);
  }
}

}  // namespace pv::testing::x11
