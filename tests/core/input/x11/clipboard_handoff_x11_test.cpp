// Our X clipboard taken over by the compositor, on a real X server: only the
// compositor's TARGETS query for the offer just made counts, never a
// clipboard watcher's nor one the server handled before the offer.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <cstdlib>

#include "core/input/clipboard_text_writer.h"
#include "support/x11_client.h"
#include "support/x11_selection.h"

namespace pv {
namespace {

// Another X client with a window of its own that asks for the clipboard.
class Asker : public testing::x11::Client {
 public:
  Asker() : _window(window()) { sync(); }
  // Names this client's window as the window manager's check window.
  void be_window_manager() {
    set_root_windows("_NET_SUPPORTING_WM_CHECK", {_window});
    sync();
  }
  // Asks the CLIPBOARD's TARGETS; returns once the server has handled it.
  void ask_targets() {
    xcb_convert_selection(connection(), _window, atom("CLIPBOARD"), atom("TARGETS"), atom("PV_TARGETS"),
                          XCB_CURRENT_TIME);
    sync();
  }
  // Takes our events until the owner's answer comes, Qt answering meanwhile.
  bool answered(int timeout_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout_ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection())) {
        const bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        std::free(event);
        if (notify) return true;
      }
    }
    return false;
  }

 private:
  xcb_window_t _window;
};

TEST(ClipboardHandOffX11, OnlyTheCompositorsQueryForTheLatestOfferCounts) {
  Asker compositor, watcher;
  ASSERT_TRUE(compositor.ok() && watcher.ok());
  compositor.be_window_manager();
  const std::shared_ptr<ClipboardReadWatch> watch = make_x11_clipboard_read_watch();
  ASSERT_TRUE(watch);
  QClipboard* clipboard = QGuiApplication::clipboard();
  watch->begin_offer();
  ASSERT_TRUE(testing::x11::set_clipboard_text(QStringLiteral("the earlier dictation")));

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
