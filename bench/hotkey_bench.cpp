// What the hotkeys cost typing: the listener's work for a key that no
// hotkey uses, the hook's decision for a hotkey's own key, and on a private
// X server the delay a grabbed key that a hotkey lets through (replayed)
// adds before the focused window gets it, and what a key chip's label and a
// default settings record (whose hotkey is labelled by the layout) cost.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "core/config/settings.h"
#include "core/input/hotkey_utils.h"
#include "core/input/input_manager.h"
#include "core/input/keyboard_hook.h"
#include "platform/process.h"
#include "platform/x11_keyboard.h"
#include "private_x_server.h"

namespace {

using namespace pv;
using Clock = std::chrono::steady_clock;

struct Listener final : KeyboardHookDispatcher {
  void send(std::int64_t) override {}
};

void BM_ListenerKeyWithoutHooks(benchmark::State& state) {
  Listener listener;
  listener.on_press_key(
      57, [](const KeyboardEvent&) { return true; }, true);  // another key's hook
  bool down = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(listener.process(x11_keyboard::scan_code_for_keycode(38), down));
    down = !down;
    if (!down) listener.wait_idle();
  }
  listener.wait_idle();
}
BENCHMARK(BM_ListenerKeyWithoutHooks);

// Space of a Ctrl + Space press-to-talk hotkey, pressed and released with
// Ctrl held: per event, the withholding decision on the hook thread.
void BM_HookDecisionForAHotkeyKey(benchmark::State& state) {
  auto listener = std::make_shared<Listener>();
  InputManager::Parts parts;
  parts.keyboard = listener;
  parts.focused_editable = [] { return true; };
  InputManager im(std::move(parts));
  im.set_hotkeys(
      Json::array({Json{{"kind", "keyboard"}, {"modifier", "ctrl"}}, Json{{"kind", "keyboard"}, {"code", 57}}}));
  listener->process(29, true);
  bool down = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(listener->process(57, down));
    down = !down;
  }
  listener->wait_idle();
  im.shutdown();
}
BENCHMARK(BM_HookDecisionForAHotkeyKey);

using bench::wait_for;

// A focused window on a private X server that reports when a key arrives.
struct Scene {
  ChildProcess xvfb;
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  QString error;

  Scene() {
    if (!bench::start_private_x_server(xvfb)) {
      error = "Xvfb did not start";
      return;
    }
    c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c, window);
    xcb_flush(c);
    wait_for([&] { return false; }, 200);
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    xcb_flush(c);
  }
  ~Scene() {
    if (c) xcb_disconnect(c);
    xvfb.stop(2.0);
  }
  // Sends the key and waits for its press at the window; the delay.
  std::optional<double> round_trip(x11_keyboard::XTestConnection& xtest, int keycode) {
    const auto start = Clock::now();
    xtest.send_keycode(keycode);
    const auto deadline = start + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const bool press = (event->response_type & 0x7F) == XCB_KEY_PRESS;
        std::free(event);
        if (press) return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
      QThread::usleep(50);
    }
    return std::nullopt;
  }
};

Scene& scene() {
  static Scene instance;
  return instance;
}

// The label of W on the chip, read from the live server's keymap.
void BM_LabelOfAPrintableKey(benchmark::State& state) {
  if (!scene().error.isEmpty()) {
    state.SkipWithError(scene().error.toStdString().c_str());
    return;
  }
  ::unsetenv("PARLOVANCE_KEYBOARD_LAYOUT");
  const Json w = Json::array({Json{{"kind", "keyboard"}, {"code", 17}}});
  if (hotkey_utils::hotkey_display_tokens(w) != QStringList{"W"}) state.SkipWithError("W was not labelled W");
  for (auto _ : state) benchmark::DoNotOptimize(hotkey_utils::hotkey_display_tokens(w));
}
BENCHMARK(BM_LabelOfAPrintableKey)->Unit(benchmark::kMicrosecond);

void BM_DefaultAppSettings(benchmark::State& state) {
  if (!scene().error.isEmpty()) {
    state.SkipWithError(scene().error.toStdString().c_str());
    return;
  }
  ::unsetenv("PARLOVANCE_KEYBOARD_LAYOUT");
  for (auto _ : state) {
    AppSettings settings;
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_DefaultAppSettings)->Unit(benchmark::kMicrosecond);

// Space grabbed for Ctrl + Space and pressed alone: the hook lets it
// through, so the server replays it to the window. arg 0: no hotkeys.
void BM_GrabbedKeyDelay(benchmark::State& state) {
  if (!scene().error.isEmpty()) {
    state.SkipWithError(scene().error.toStdString().c_str());
    return;
  }
  InputManager::Parts parts;
  parts.focused_editable = [] { return true; };
  InputManager im(std::move(parts));
  x11_keyboard::XTestConnection xtest;
  const int space = x11_keyboard::keycode_for_scan_code(57);
  if (state.range(0) == 1) {
    im.set_hotkeys(
        Json::array({Json{{"kind", "keyboard"}, {"modifier", "ctrl"}}, Json{{"kind", "keyboard"}, {"code", 57}}}));
    wait_for([] { return false; }, 300);  // the listener and its grab come up
  }
  std::vector<double> delays;
  for (auto _ : state) {
    const std::optional<double> ms = scene().round_trip(xtest, space);
    if (!ms) {
      state.SkipWithError("the key never arrived");
      break;
    }
    delays.push_back(*ms);
    state.SetIterationTime(*ms / 1000.0);
  }
  if (!delays.empty()) {
    std::nth_element(delays.begin(), delays.begin() + delays.size() / 2, delays.end());
    state.counters["median_ms"] = delays[delays.size() / 2];
  }
  im.shutdown();
}
BENCHMARK(BM_GrabbedKeyDelay)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
