#pragma once
// Notices when another X client reads a selection this program owns: a
// native event filter on the application's own X connection that stamps
// every SelectionRequest for the CLIPBOARD or the PRIMARY selection, and
// tells the compositor's TARGETS query for our latest CLIPBOARD offer from
// everyone else's.
// Install on the UI thread once the application object exists.
#include <QAbstractNativeEventFilter>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace pv {

class X11ClipboardWatch : public QAbstractNativeEventFilter {
 public:
  // Installs itself on the application; inert without an X display.
  // connection: the application's own X connection, whose events the filter
  // sees; without it offers cannot be told apart (begin_offer does nothing).
  explicit X11ClipboardWatch(xcb_connection_t* connection = nullptr);
  ~X11ClipboardWatch() override;
  X11ClipboardWatch(const X11ClipboardWatch&) = delete;
  X11ClipboardWatch& operator=(const X11ClipboardWatch&) = delete;

  bool active() const { return _clipboard_atom != 0; }
  // When another client last asked for the clipboard's contents.
  std::optional<std::chrono::steady_clock::time_point> last_read() const;
  // Call just before this program takes the CLIPBOARD again: from then on
  // last_compositor_targets_query answers for the new offer only. Requests
  // are told from older ones by the server's order, not by the clock: the
  // event of a request the server handled after the mark carries a later
  // sequence number of our connection.
  // target_window: the window the paste is for (0: unknown), whose client's
  // own requests last_target_formats_query and last_target_text_read stamp
  // (any client's where it is unknown).
  void begin_offer(std::uint32_t target_window = 0);
  // When the target's client asked the latest offer's TARGETS, and when it
  // asked for the text itself (a text target: UTF8_STRING, STRING, TEXT,
  // COMPOUND_TEXT, text/plain). A terminal that only asks TARGETS took
  // nothing.
  std::optional<std::chrono::steady_clock::time_point> last_target_formats_query() const;
  std::optional<std::chrono::steady_clock::time_point> last_target_text_read() const;
  // The CLIPBOARD alone: when the compositor (the client of the window
  // manager's check window, which bridges XWayland's clipboard to native
  // windows) asked the offer's TARGETS; any client's where no window
  // manager names itself. A clipboard watcher's query is not the compositor
  // taking our text over.
  std::optional<std::chrono::steady_clock::time_point> last_compositor_targets_query() const;
  // The same for the PRIMARY selection taken after the mark.
  std::optional<std::chrono::steady_clock::time_point> last_compositor_primary_targets_query() const;

  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

 private:
  xcb_connection_t* _connection = nullptr;
  std::uint32_t _clipboard_atom = 0;
  std::uint32_t _targets_atom = 0;
  std::uint32_t _wm_check_atom = 0;
  std::uint32_t _resource_mask = 0;
  // steady_clock ticks of the last request, 0 for none.
  std::atomic<std::int64_t> _last_read{0};
  std::atomic<std::int64_t> _last_compositor_targets_query{0};
  std::atomic<std::int64_t> _last_compositor_primary_targets_query{0};
  std::atomic<std::int64_t> _last_target_formats_query{0};
  std::atomic<std::int64_t> _last_target_text_read{0};
  std::vector<std::uint32_t> _text_atoms;
  // Set by begin_offer on the UI thread, read by the filter on the same one.
  std::uint32_t _offer_sequence = 0;
  bool _offer_marked = false;
  std::uint32_t _compositor_base = 0;  // resource base of the compositor's client; 0: unknown
  std::uint32_t _target_base = 0;      // resource base of the paste target's client; 0: unknown
};

}  // namespace pv
