#pragma once
// Notices when another X client reads a selection this program owns: a
// native event filter on the application's own X connection that stamps
// every SelectionRequest for the CLIPBOARD or the PRIMARY selection, and
// tells a CLIPBOARD's TARGETS query from a read of its contents.
// Install on the UI thread once the application object exists.
#include <QAbstractNativeEventFilter>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace pv {

class X11ClipboardWatch : public QAbstractNativeEventFilter {
 public:
  // Installs itself on the application; inert without an X display.
  X11ClipboardWatch();
  ~X11ClipboardWatch() override;
  X11ClipboardWatch(const X11ClipboardWatch&) = delete;
  X11ClipboardWatch& operator=(const X11ClipboardWatch&) = delete;

  bool active() const { return _clipboard_atom != 0; }
  // When another client last asked for the clipboard's contents.
  std::optional<std::chrono::steady_clock::time_point> last_read() const;
  // The CLIPBOARD alone: when another client last asked for its TARGETS
  // (a compositor taking it over does that first), and for anything else.
  std::optional<std::chrono::steady_clock::time_point> last_targets_query() const;
  std::optional<std::chrono::steady_clock::time_point> last_contents_read() const;

  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

 private:
  std::uint32_t _clipboard_atom = 0;
  std::uint32_t _targets_atom = 0;
  // steady_clock ticks of the last request, 0 for none.
  std::atomic<std::int64_t> _last_read{0};
  std::atomic<std::int64_t> _last_targets_query{0};
  std::atomic<std::int64_t> _last_contents_read{0};
};

}  // namespace pv
