#pragma once
// Whether the Wayland compositor is answering: a connection of our own on
// the UI thread sends one wl_display.sync at a time and tells when its
// answer comes. A compositor held still (SIGSTOP, a debugger) never
// answers, and nothing here waits for it. UI thread.
#include <QObject>
#include <QSocketNotifier>
#include <memory>

struct wl_callback;
struct wl_display;

namespace pv {

class WaylandRoundTrip : public QObject {
  Q_OBJECT

 public:
  // Connects to the compositor of $WAYLAND_DISPLAY; nullptr when none.
  static std::unique_ptr<WaylandRoundTrip> connect(QObject* parent = nullptr);
  ~WaylandRoundTrip() override;

  // Sends a round trip unless one is still unanswered.
  void ask();
  // A round trip was sent and its answer has not come.
  bool waiting() const { return _callback != nullptr; }

 signals:
  // The compositor answered the round trip that was waiting.
  void answered();

 private:
  WaylandRoundTrip(wl_display* display, QObject* parent);
  void _read();
  void _done();
  // The connection broke: nothing more comes, and nothing waits on it.
  void _lost();
  static void _on_done(void* data, wl_callback* callback, uint32_t);

  wl_display* _display;
  wl_callback* _callback = nullptr;
  std::unique_ptr<QSocketNotifier> _readable;
};

}  // namespace pv
