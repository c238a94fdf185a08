#pragma once
// Turns the hotkey settings into the input manager's three hotkeys: the
// dictation hotkey is press-to-talk in "hold" mode and toggle-recording in
// "toggle" mode; the system-audio hotkey is registered in both. Brackets
// hotkey capture and puts the hotkeys back afterwards, waiting (a retry
// every RESTORE_RETRY_MS) while a recording runs. UI thread only.
#include <QSet>
#include <QString>
#include <functional>

#include "core/common/json.h"
#include "core/config/settings.h"
#include "core/input/hotkey_capture_control.h"

namespace pv {

class InputManager;

// The input manager's capture signals are relayed as this object's own: the
// relay lives on the UI thread, so hook-thread emissions arrive queued there.
class HotkeyController : public HotkeyCaptureControl {
  Q_OBJECT

 public:
  static constexpr int RESTORE_RETRY_MS = 100;

  struct Callables {
    std::function<bool()> toggle_mode_active;
    std::function<bool()> controls_locked;
    std::function<bool()> recording_active;
    std::function<void(int delay_ms, std::function<void()> callback)> defer;
  };

  HotkeyController(InputManager* input_manager, std::function<AppSettings()> settings, Callables callables);

  Json configured_press_to_talk_hotkey() const;
  Json configured_toggle_recording_hotkey() const;
  Json configured_system_audio_hotkey() const;

  void apply_fixed_hotkeys();
  // The settings rows ("press_to_talk", "system_audio") whose hotkey another
  // program holds: the dictation row in either trigger mode.
  QSet<QString> taken_rows() const;
  // false while a recording runs or when capture cannot start.
  bool begin_hotkey_capture() override;
  void restore_hotkeys_after_capture() override;
  void _restore_when_idle();

  InputManager* input_manager;
  std::function<AppSettings()> settings;
  Callables callables;
  bool _restore_pending = false;

 signals:
  // The input manager's taken hotkeys changed (UI thread).
  void taken_hotkeys_changed();
};

}  // namespace pv
