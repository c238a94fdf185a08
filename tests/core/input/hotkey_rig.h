/*
 * Tests press keys and buttons on the doubles, the input manager turns them into signals, and
 * take() returns what was signalled since the previous call. Timers made by the manager wait until
 * the test fires them, so no test depends on real time. Log access is locked because the slots run
 * in whichever thread emits. Paste requests are collected in pasted and reported as successful.
 */
#pragma once
// An input manager on the keyboard and mouse doubles and hand-fired timers,
// with every signal written to one ordered log as it is emitted.
#include <QStringList>
#include <memory>
#include <mutex>

#include "core/input/input_manager.h"
#include "fakes/fake_keyboard_hook.h"
#include "support/manual_timers.h"

namespace pv::testing {

inline constexpr std::int64_t ESC = 1, W = 17, A = 30, B = 48, CTRL = 29, RCTRL = 57373, SPACE = 57, F9 = 67;

inline Json key_entry(std::int64_t code) { return {{"kind", "keyboard"}, {"code", code}}; }
inline Json mod_entry(const char* modifier) { return {{"kind", "keyboard"}, {"modifier", modifier}}; }
inline Json mouse_entry(const char* button) { return {{"kind", "mouse"}, {"button", button}}; }

struct HotkeyRig {
  std::shared_ptr<FakeKeyboardHook> keys = std::make_shared<FakeKeyboardHook>();
  std::shared_ptr<FakeMouseButtons> mouse = std::make_shared<FakeMouseButtons>();
  ManualTimers timers;
  QStringList pasted;
  // The doubles, timers and pasted are declared above im because its construction uses them, and
  // they outlive it in destruction. The nested braces fill the parts by position, so a change in
  // their order must be followed here.
  InputManager im{{keys, mouse, timers.factory(),
                   [this](const QString& t) {
                     pasted << t;
                     return true;
                   },
                   [] { return true; },
                   {}, session_roads::Roads{}, {}, {}, {}, {}, {}}};

  HotkeyRig() {
    auto note = [this](const QString& name) {
      return [this, name] {
        std::lock_guard g(_lock);
        _log << name;
      };
    };
    // A direct connection runs the slot during the emit itself. The log therefore keeps the true
    // order and needs no event loop.
    const auto direct = Qt::DirectConnection;
    QObject::connect(&im, &InputManager::recording_started, &im, note("started"), direct);
    QObject::connect(&im, &InputManager::recording_stopped, &im, note("stopped"), direct);
    QObject::connect(&im, &InputManager::recording_toggled, &im, note("toggled"), direct);
    QObject::connect(&im, &InputManager::system_audio_toggled, &im, note("system_audio"), direct);
    QObject::connect(
        &im, &InputManager::hotkey_capture_updated, &im,
        [this](const Json& e) { add("updated " + QString::fromStdString(e.dump())); }, direct);
    QObject::connect(
        &im, &InputManager::hotkey_capture_finished, &im,
        [this](const Json& e) { add("finished " + QString::fromStdString(e.dump())); }, direct);
    QObject::connect(&im, &InputManager::hotkey_capture_canceled, &im, note("canceled"), direct);
  }
  // _lock and _log are declared after im and so are destroyed before it. Shutting down here lets
  // late signals still find a live log.
  ~HotkeyRig() { im.shutdown(); }

  void add(const QString& line) {
    std::lock_guard g(_lock);
    _log << line;
  }
  // The signals since the last call.
  QStringList take() {
    std::lock_guard g(_lock);
    // Swapping empties the log under the lock, so a signal lands either in this result or in the
    // next one.
    QStringList out;
    out.swap(_log);
    return out;
  }
  // Mouse buttons by name, through the mouse listener; true: passes on.
  bool click(int button, bool down) { return mouse->inject(button, down); }

 private:
  std::mutex _lock;
  QStringList _log;
};

}  // namespace pv::testing
