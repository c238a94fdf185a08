#pragma once
// Notices when another X client reads a selection this program owns: a
// native event filter on the application's own X connection that stamps
// every SelectionRequest for the CLIPBOARD or the PRIMARY selection.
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

  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

 private:
  std::uint32_t _clipboard_atom = 0;
  // steady_clock ticks of the last read, 0 for none.
  std::atomic<std::int64_t> _last_read{0};
};

}  // namespace pv
