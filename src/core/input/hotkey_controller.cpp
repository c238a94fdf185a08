/*
 * Reads the settings afresh at each apply, puts the dictation hotkey in the slot its trigger mode
 * calls for and hands all three lists to the input manager in one call. A capture is bracketed by
 * begin_hotkey_capture() and restore_hotkeys_after_capture(). While a recording runs, the restore
 * puts itself off through the defer callable, and _restore_pending marks that a retry is waiting.
 */
#include "core/input/hotkey_controller.h"

#include "core/diagnostics/diag_trace.h"
#include "core/input/hotkey_utils.h"
#include "core/input/input_manager.h"

namespace pv {
namespace {

// A callable that was not set counts as a "no".
bool ask(const std::function<bool()>& callable) { return callable && callable(); }

Json entries_copy(const Json& entries) { return entries.is_array() ? entries : Json::array(); }

}  // namespace

HotkeyController::HotkeyController(InputManager* input_manager, std::function<AppSettings()> settings,
                                   Callables callables)
    : input_manager(input_manager), settings(std::move(settings)), callables(std::move(callables)) {
  if (!input_manager) return;
  connect(input_manager, &InputManager::hotkey_capture_updated, this, &HotkeyController::hotkey_capture_updated);
  connect(input_manager, &InputManager::hotkey_capture_finished, this, &HotkeyController::hotkey_capture_finished);
  connect(input_manager, &InputManager::hotkey_capture_canceled, this, &HotkeyController::hotkey_capture_canceled);
  connect(input_manager, &InputManager::taken_hotkeys_changed, this, &HotkeyController::taken_hotkeys_changed);
}

QSet<QString> HotkeyController::taken_rows() const {
  QSet<QString> rows;
  if (!input_manager) return rows;
  for (const QString& name : input_manager->taken_hotkeys())
    rows.insert(name == QLatin1String("system_audio") ? name : QStringLiteral("press_to_talk"));
  return rows;
}

Json HotkeyController::configured_press_to_talk_hotkey() const {
  const AppSettings s = settings();
  // The other mode gives an empty list, which goes to set_hotkeys() as well, so switching modes
  // also empties the slot used before.
  return s.dictation_trigger_mode == QLatin1String("hold") ? entries_copy(s.press_to_talk_hotkey) : Json::array();
}

Json HotkeyController::configured_toggle_recording_hotkey() const {
  const AppSettings s = settings();
  return s.dictation_trigger_mode == QLatin1String("toggle") ? entries_copy(s.press_to_talk_hotkey) : Json::array();
}

Json HotkeyController::configured_system_audio_hotkey() const {
  return hotkey_utils::normalize_hotkey_entries(settings().system_audio_hotkey);
}

void HotkeyController::apply_fixed_hotkeys() {
  const Json press_to_talk = configured_press_to_talk_hotkey();
  const Json toggle_recording = configured_toggle_recording_hotkey();
  const Json system_audio = configured_system_audio_hotkey();
  diag_trace::trace_event(
      "main", "hotkeys.apply_requested",
      {{"press_to_talk", press_to_talk}, {"toggle_recording", toggle_recording}, {"system_audio", system_audio}});
  input_manager->set_hotkeys(press_to_talk, toggle_recording, system_audio);
}

bool HotkeyController::begin_hotkey_capture() {
  if (ask(callables.recording_active)) return false;
  // Disarms a retry still waiting from an earlier capture: when it fires it finds the flag cleared
  // and returns, and does not end the capture started here.
  _restore_pending = false;
  return input_manager->start_hotkey_capture();
}

void HotkeyController::restore_hotkeys_after_capture() {
  if (ask(callables.recording_active)) {
    // The retry already waiting will do this call's work too.
    if (_restore_pending) return;
    _restore_pending = true;
    if (callables.defer) callables.defer(RESTORE_RETRY_MS, [this] { _restore_when_idle(); });
    return;
  }
  _restore_pending = false;
  input_manager->finish_hotkey_capture();
  apply_fixed_hotkeys();
  input_manager->set_ptt_enabled(!ask(callables.toggle_mode_active));
  input_manager->set_hotkeys_enabled(!ask(callables.controls_locked));
}

void HotkeyController::_restore_when_idle() {
  if (!_restore_pending) return;
  // Cleared before the call, because restore_hotkeys_after_capture() returns early while the flag
  // is set: during a long recording the polling would otherwise stop after its first retry.
  _restore_pending = false;
  restore_hotkeys_after_capture();
}

}  // namespace pv
