#include "main/display_loss.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "main/entry.h"
#include "platform/wayland_display_loss.h"
#include "platform/x11_display_loss.h"

namespace pv::display_loss {
namespace {

// A thread that must not return waits this long for the main thread's
// ending before it ends the process itself.
constexpr std::chrono::milliseconds WAIT_FOR_ENDING{entry::SHUTDOWN_BOUND_MS + 5000};

struct State {
  std::mutex lock;  // guards ending and closing
  std::function<void()> ending;
  // The loop is over and the run closes as a quit does.
  bool closing = false;
};

State& state() {
  static State instance;
  return instance;
}

std::thread::id main_thread;
std::atomic<bool> ending_begun{false};
QtMessageHandler next_handler = nullptr;

[[noreturn]] void leave() {
  std::fflush(nullptr);
  ::_exit(DISPLAY_LOST_EXIT_CODE);
}

// Should anything inside the ending still call exit() (a message printed
// past our handler, as Qt does for a message inside one), the process
// leaves before the static objects of the run are destroyed: they were all
// made before this is registered, so they go after it.
void leave_from_exit() { leave(); }

// Only from the main thread. Returns only when told may_return and there is
// nothing to end: no run in its loop, or its ending already under way below.
void end_on_main_thread(bool may_return) {
  std::function<void()> ending;
  {
    std::lock_guard guard(state().lock);
    ending = state().ending;
  }
  if (may_return && (!ending || ending_begun.load())) return;
  // Re-entered from inside the ending by a caller that ends the process as
  // soon as this returns: nothing more can be saved.
  if (ending_begun.exchange(true)) leave();
  std::atexit(leave_from_exit);
  try {
    if (ending) ending();
  } catch (...) {
    // Nothing more can be saved; the process ends below.
  }
  leave();
}

void ask_main_thread() {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [] { end_on_main_thread(true); }, Qt::QueuedConnection);
}

// The one place every sign comes to.
void lost(bool may_return) {
  if (std::this_thread::get_id() == main_thread) {
    end_on_main_thread(may_return);
    return;
  }
  bool running = false, closing = false;
  {
    std::lock_guard guard(state().lock);
    running = static_cast<bool>(state().ending);
    closing = state().closing;
  }
  if (running) ask_main_thread();
  if (may_return) return;
  // Nothing of the run is open yet.
  if (!running && !closing) leave();
  // Returning would let the caller end the process under the main thread's
  // ending, or under the quit that is closing the run.
  std::this_thread::sleep_for(WAIT_FOR_ENDING);
  leave();
}

void on_x11_lost(bool may_return) { lost(may_return); }

// The compositor of a session whose windows are on XWayland: its XWayland
// goes with it or no longer answers, so nothing may wait on it any more.
void on_wayland_lost() {
  x11_display_loss::cut_all();
  lost(true);
}

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (next_handler)
    next_handler(type, context, message);
  else
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  if (is_loss_message(type, message)) lost(false);
}

}  // namespace

bool is_loss_message(QtMsgType type, const QString& message) {
  if (type != QtWarningMsg) return false;
  for (const char* start : {"The X11 connection broke", "The Wayland connection broke",
                            "The Wayland connection experienced a fatal error"})
    if (message.startsWith(QLatin1String(start))) return true;
  return false;
}

void install() {
  main_thread = std::this_thread::get_id();
  x11_display_loss::set_listener(&on_x11_lost);
  next_handler = qInstallMessageHandler(&on_message);
}

void set_ending(std::function<void()> ending) {
  const bool armed = static_cast<bool>(ending);
  {
    std::lock_guard guard(state().lock);
    state().closing = !armed;
    state().ending = std::move(ending);
  }
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!armed) {
    wayland_display_loss::stop();
    if (x11) x11_display_loss::forget(x11->display());
    return;
  }
  if (!x11) return;
  // Qt's own Xlib connection, whose loss would otherwise exit() from the
  // middle of the ending.
  x11_display_loss::keep_running(x11->display());
  // On XWayland the compositor's end is the session's end, even while its
  // XWayland lingers.
  if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) wayland_display_loss::watch(&on_wayland_lost);
}

}  // namespace pv::display_loss
