#pragma once
// Doubles of the desktop's keyboard and mouse buttons for hotkey tests.
// FakeKeyboardHook keeps the real dispatcher's promises (pressed table,
// suppressing hooks on the injecting thread until the first false, the rest
// on its processing thread) and records the keys it is asked to send.
// FakeMouseButtons delivers raw button events on the mouse listener thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/input/keyboard_hook.h"
#include "core/input/mouse_hook.h"

namespace pv::testing {

class FakeKeyboardHook : public KeyboardHookDispatcher {
 public:
  // One key event on the calling ("hook") thread; true when it passes on.
  bool inject(std::int64_t scan_code, bool down) { return process(scan_code, down); }
  // inject, then waits until the processing thread has handled it.
  bool press(std::int64_t scan_code) { return settled(inject(scan_code, true)); }
  bool release(std::int64_t scan_code) { return settled(inject(scan_code, false)); }

  void send(std::int64_t scan_code) override {
    std::lock_guard guard(_sent_lock);
    _sent.push_back(scan_code);
  }
  std::vector<std::int64_t> sent() {
    std::lock_guard guard(_sent_lock);
    return _sent;
  }
  bool available() override { return is_available; }
  // What a backend's grabs would have found, on the calling thread.
  void held_elsewhere(const HeldElsewhere& keys) { report_held_elsewhere(keys); }
  std::set<std::int64_t> suppressed_keys() {
    std::lock_guard guard(_sent_lock);
    return _suppressed;
  }

  std::atomic<bool> is_available{true};

 protected:
  void suppressed_keys_changed(const std::set<std::int64_t>& keys) override {
    std::lock_guard guard(_sent_lock);
    _suppressed = keys;
  }

 private:
  bool settled(bool passed) {
    wait_idle();
    return passed;
  }
  std::mutex _sent_lock;  // guards _sent and _suppressed
  std::vector<std::int64_t> _sent;
  std::set<std::int64_t> _suppressed;
};

struct FakeMouseButtons : MouseButtonBackend {
  using Raw = MouseButtonBackend::RawEvent;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Raw> queue;
  std::vector<bool> answers;
  std::set<int> withheld;
  int runs = 0;
  bool installs = true;

  void run(const Procedure& procedure, const std::function<void(bool)>& ready, const std::atomic<bool>& stop) override {
    {
      std::lock_guard g(m);
      ++runs;
    }
    ready(installs);
    if (!installs) return;
    std::unique_lock g(m);
    for (;;) {
      cv.wait(g, [&] { return stop.load() || !queue.empty(); });
      if (queue.empty()) return;
      const Raw e = queue.front();
      queue.pop_front();
      g.unlock();
      const bool answer = procedure(e);
      g.lock();
      answers.push_back(answer);
      cv.notify_all();
    }
  }
  void wake() override {
    std::lock_guard g(m);
    cv.notify_all();
  }
  void set_withheld_buttons(const std::set<int>& buttons) override {
    std::lock_guard g(m);
    withheld = buttons;
  }
  void set_held_report(HeldReport report) override {
    std::lock_guard g(m);
    held_report = std::move(report);
  }
  // What the grabs of buttons would have found, on the calling thread.
  void held_elsewhere(const std::map<int, std::set<unsigned>>& buttons) {
    HeldReport report;
    {
      std::lock_guard g(m);
      report = held_report;
    }
    if (report) report(buttons);
  }
  HeldReport held_report;
  // Delivers one event on the listener thread; its answer (true: pass on).
  bool inject(int button, bool down, bool injected = false) {
    std::unique_lock g(m);
    const std::size_t before = answers.size();
    queue.push_back({button, down, injected});
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(5), [&] { return answers.size() > before; });
    return answers.size() > before ? answers.back() : true;
  }
  int run_count() {
    std::lock_guard g(m);
    return runs;
  }
  std::set<int> withheld_buttons() {
    std::lock_guard g(m);
    return withheld;
  }
};

}  // namespace pv::testing
