// Clicks a point of a shown window as a user does, through the X server's
// test input, and says how long after the click's release the window's
// first drawing came across a page: a rectangle reported by the server's
// damage extension, MIN_WIDTH pixels wide or more and starting LEFT pixels
// or more from the window's left edge (right of its sidebar). A drawing
// beside the sidebar's comes in strips as high as its rows, hence no
// bound on the height.
//
//   first_paint WINDOW X Y LEFT [LIMIT_MS]
//
// X and Y are the click's, from the window's top-left corner. Prints the
// milliseconds on standard output; exits 1 when no such drawing came within
// LIMIT_MS (3000), 2 on a usage or X error.
#include <poll.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "support/x_test_pointer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MIN_WIDTH = 300;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class DamageWatch {
 public:
  DamageWatch(xcb_connection_t* c, xcb_window_t window) : _c(c) {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_damage_id);
    if (!extension || !extension->present) return;
    _first_event = extension->first_event;
    Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
        c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
    if (!version) return;
    _damage = xcb_generate_id(c);
    if (Reply<xcb_generic_error_t> error(xcb_request_check(
            c, xcb_damage_create_checked(c, _damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES)));
        error)
      _damage = 0;
  }
  bool ok() const { return _damage != 0; }

  // Reads what came; true once a rectangle across a page right of left came.
  bool drain(int left) {
    bool seen = false;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(_c)}) {
      if ((event->response_type & 0x7f) != _first_event + XCB_DAMAGE_NOTIFY) continue;
      const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
      if (notify->area.x >= left && notify->area.width >= MIN_WIDTH) seen = true;
    }
    return seen;
  }
  // Waits for such a rectangle until deadline.
  bool wait(int left, Clock::time_point deadline) {
    for (;;) {
      if (drain(left)) return true;
      if (xcb_connection_has_error(_c)) return false;
      const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left_ms <= 0) return false;
      pollfd fd{xcb_get_file_descriptor(_c), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left_ms, 50)));
    }
  }

 private:
  xcb_connection_t* _c;
  std::uint8_t _first_event = 0;
  xcb_damage_damage_t _damage = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: first_paint WINDOW X Y LEFT [LIMIT_MS]\n");
    return 2;
  }
  const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
  const int x = std::atoi(argv[2]), y = std::atoi(argv[3]), left = std::atoi(argv[4]);
  const int limit_ms = argc > 5 ? std::atoi(argv[5]) : 3000;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 2;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  Reply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
  DamageWatch watch(c, window);
  pv::testing::TestPointer pointer;
  if (!at || !watch.ok() || !pointer.ok()) {
    std::fprintf(stderr, "first_paint: no such window, no damage extension or no test input\n");
    xcb_disconnect(c);
    return 2;
  }
  // The hover and the press draw what they draw before the release counts.
  pointer.move(at->dst_x + x, at->dst_y + y);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pointer.button(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A round trip: every drawing of the press has come before the drain.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  watch.drain(left);
  const Clock::time_point released = Clock::now();
  pointer.button(false);
  const bool painted = watch.wait(left, released + std::chrono::milliseconds(limit_ms));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
  xcb_disconnect(c);
  if (!painted) {
    std::fprintf(stderr, "first_paint: nothing drawn right of %d px within %d ms\n", left, limit_ms);
    return 1;
  }
  std::printf("%.2f\n", ms);
  return 0;
}
