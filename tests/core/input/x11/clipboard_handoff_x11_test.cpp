// Our X clipboard taken over by the compositor, on a real X server: only the
// compositor's TARGETS query for the offer just made counts, never a
// clipboard watcher's nor one the server handled before the offer.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>

#include "core/input/clipboard_text_writer.h"

namespace pv {
namespace {

// Another X client with a window of its own that asks for the clipboard.
class Client {
 public:
  Client() {
    _connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(_connection)) return;
    _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
    _window = xcb_generate_id(_connection);
    xcb_create_window(_connection, XCB_COPY_FROM_PARENT, _window, _root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    sync();
  }
  ~Client() { xcb_disconnect(_connection); }
  bool ok() const { return _window != 0; }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        _connection, xcb_intern_atom(_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : 0;
    std::free(reply);
    return value;
  }
  // Names this client's window as the window manager's check window.
  void be_window_manager() {
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW,
                        32, 1, &_window);
    sync();
  }
  // Asks the CLIPBOARD's TARGETS; returns once the server has handled it.
  void ask_targets() {
    xcb_convert_selection(_connection, _window, atom("CLIPBOARD"), atom("TARGETS"), atom("PV_TARGETS"),
                          XCB_CURRENT_TIME);
    sync();
  }
  // Takes our events until the owner's answer comes, Qt answering meanwhile.
  bool answered(int timeout_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout_ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      while (xcb_generic_event_t* event = xcb_poll_for_event(_connection)) {
        const bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        std::free(event);
        if (notify) return true;
      }
    }
    return false;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr)); }

  xcb_connection_t* _connection = nullptr;
  xcb_window_t _root = 0;
  xcb_window_t _window = 0;
};

TEST(ClipboardHandOffX11, OnlyTheCompositorsQueryForTheLatestOfferCounts) {
  Client compositor, watcher;
  ASSERT_TRUE(compositor.ok() && watcher.ok());
  compositor.be_window_manager();
  const std::shared_ptr<ClipboardReadWatch> watch = make_x11_clipboard_read_watch();
  ASSERT_TRUE(watch);
  QClipboard* clipboard = QGuiApplication::clipboard();
  watch->begin_offer();
  clipboard->setText(QStringLiteral("the earlier dictation"));

  // Handled by the server before the new offer, answered by Qt after it.
  compositor.ask_targets();
  watch->begin_offer();
  clipboard->setText(QStringLiteral("this dictation"));
  ASSERT_TRUE(compositor.answered());
  EXPECT_FALSE(watch->last_formats_query()) << "a query for the earlier offer was taken for this one's";

  // A clipboard watcher asks as soon as the clipboard changes.
  watcher.ask_targets();
  ASSERT_TRUE(watcher.answered());
  EXPECT_FALSE(watch->last_formats_query()) << "a watcher's query was taken for the compositor's";

  compositor.ask_targets();
  ASSERT_TRUE(compositor.answered());
  EXPECT_TRUE(watch->last_formats_query()) << "the compositor's query for this offer was missed";
  EXPECT_TRUE(watch->last_read());
}

}  // namespace
}  // namespace pv
