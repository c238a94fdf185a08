#pragma once
// The one object through which the application meets global input: the
// press-to-talk, toggle-recording and system-audio hotkeys with their two
// switches, hotkey capture for the settings page and onboarding, and the
// paste road. Hotkeys fire on the hook threads (keyboard listener, its
// processing thread, the mouse listener, the deferred-key timer thread);
// the signals are emitted there and reach the UI thread queued.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/common/json.h"
#include "core/common/one_shot_timer.h"
#include "core/input/focused_window.h"
#include "core/input/hotkey_runtime.h"
#include "core/input/keyboard_hook.h"
#include "core/input/mouse_hook.h"
#include "core/recording/recording_ports.h"

#include "core/input/session_roads.h"

namespace pv {

class ClipboardTextWriter;
class PortalGlobalShortcuts;
class PortalProbe;
class PortalRemoteDesktop;
class WaylandSeat;
class WaylandTextWriter;

inline constexpr int HOTKEY_CAPTURE_TIMEOUT_MS = 15000;

class InputManager : public QObject, public DictationInput {
  Q_OBJECT

 public:
  static constexpr int _COMBO_PREFIX_WINDOW_MS = 160;
  // How long after a release with nothing held a press counts as its own:
  // the desktop's two commands of one real tap arrive swapped within about
  // 35 ms, and a real hold may begin soon after a lone release.
  static constexpr int HOLD_REORDER_WINDOW_MS = 100;
  // How long after our own listener ended a hold a release command is
  // that hold's (the command is a process the desktop starts first).
  static constexpr int HOLD_ENDED_BY_KEY_WINDOW_MS = 2000;
  // How long the start waits for the portal to say what it offers; a later
  // answer still opens its roads.
  static constexpr int PORTAL_PROBE_WAIT_MS = 500;
  // How many times a portal that lets its asks run out of time is asked.
  static constexpr int PORTAL_ASKS = 4;

  // What the manager sits on; every empty part gets the real one.
  struct Parts {
    std::shared_ptr<KeyboardHookFacility> keyboard;
    std::shared_ptr<MouseButtonBackend> mouse_buttons;
    OneShotTimerFactory timers;  // default: one timer thread of its own
    std::function<bool(const QString&)> paste;
    std::function<bool()> focused_editable;
    // Which window has the focus; default: the session's own probe.
    std::function<FocusedWindow()> focus;
    // The session's roads; default: probed at start.
    std::optional<session_roads::Roads> roads;
    // Changes the probed roads before any is chosen (a test's desktop
    // without a virtual keyboard, as GNOME and KDE are).
    std::function<void(session_roads::Roads&)> adjust_roads;
    // Where the RemoteDesktop portal's restore token is kept between runs;
    // default: protected in a user-only file of the user's local data folder.
    std::function<QString()> load_portal_token;
    std::function<void(const QString&)> store_portal_token;
    // Where the portals are asked; default: the session bus.
    std::optional<QDBusConnection> bus;
    // The clock the hold commands are timed by; default: steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // The kept restore token (empty when none), and storing one (empty:
  // forgotten). Only a regular user-only file is read: anything else planted
  // at its name is removed, and nothing is waited on.
  static QString load_portal_token();
  static void store_portal_token(const QString& token);

  // How long a paste waits for the user to answer the desktop's consent
  // dialog of the RemoteDesktop portal.
  static constexpr int PORTAL_CONSENT_TIMEOUT_MS = 60000;
  // The interface text that tells why the last write did not type, once
  // per cause worth explaining (a refused consent); empty otherwise.
  static constexpr const char* PORTAL_REFUSED_NOTE = "dictation_not_typed_portal_refused";
  // ... and while the desktop's consent question is still unanswered.
  static constexpr const char* PORTAL_UNANSWERED_NOTE = "dictation_not_typed_portal_unanswered";
  // ... and when the window had the paste chord but never asked for the text.
  static constexpr const char* TEXT_NOT_READ_NOTE = "dictation_not_typed_not_read";
  // Why a write asked for while another is still on its way is not typed.
  static constexpr const char* WRITE_IN_PROGRESS = "write_in_progress";

  explicit InputManager(Parts parts = {});
  ~InputManager() override;

  bool is_recording() const override { return _is_recording.load(); }
  bool hotkeys_enabled() const { return _hotkeys_enabled.load(); }
  bool ptt_enabled() const { return _ptt_enabled.load(); }

  void set_ptt_enabled(bool enabled) override;
  void set_hotkeys_enabled(bool enabled) override;
  void set_hotkeys(const Json& hotkey_entries, const Json& toggle_entries = Json(),
                   const Json& system_audio_entries = Json());
  // Unhooks everything and joins the listeners and the timer thread; true
  // when the mouse listener ended in time. A write waiting for the portal's
  // consent ends at once, not typed; what it runs on is let go of when it
  // returns.
  bool shutdown();
  void dictation_started() override;
  bool dictation_window_closed() override;
  void dictation_stopped() override;
  void prepare_typing() override;
  void release_typing() override;
  bool write_text(const QString& text) override;
  // The portal's keyboard is not granted yet: a write through it asks first.
  bool write_may_wait() const override;
  QString last_write_failure() const override { return _last_write_failure; }
  QString last_write_note() const override { return _last_write_note; }
  ClipboardLoss last_clipboard_loss() const override { return _last_loss; }
  // Puts text on the clipboard the focused window pastes from: through data
  // control on a Wayland session (an XWayland client's clipboard reaches
  // native windows only while an X window has the focus), else Qt's.
  void copy_text(const QString& text);
  bool has_focused_editable_input() override;
  FocusedWindow focused_window() override;

  // The roads this session offers (what Settings explains); they grow when
  // the portal answers late or starts later (roads_changed).
  const session_roads::Roads& roads() const { return _roads; }
  // The press and release of the desktop's own key binding (our press and
  // release commands): a hold, as the press-to-talk hotkey gives.
  HoldChange hold_pressed() override;
  HoldChange hold_released() override;
  // Looks up the texts the desktop shows for our shortcuts; default: the keys.
  void set_text_lookup(std::function<QString(const QString&)> lookup) { _text_lookup = std::move(lookup); }

  bool start_hotkey_capture();
  void finish_hotkey_capture();

  Json hotkey_entries() const;
  Json toggle_entries() const;
  Json system_audio_entries() const;
  // The hotkeys ("press_to_talk", "toggle_recording", "system_audio") whose
  // own key combination another program holds, so that pressing it reaches
  // that program and not us. Learnt when the keys are grabbed.
  QStringList taken_hotkeys() const;

  // Trigger handlers, called by the registry on hook and timer threads.
  HoldChange _on_press();
  void _on_release(const Json& registered_entry, const HotkeyEvent& event);
  void _on_toggle_press();
  void _on_system_audio_toggle_press();
  void _on_portal_activated(const QString& id);
  void _on_portal_deactivated(const QString& id);

  // Capture internals (hook threads and the capture timer).
  void _on_hotkey_capture_timeout();
  bool _handle_capture_keyboard_event(const KeyboardEvent& event);
  bool _handle_capture_mouse_press(const MouseButtonEvent& event);
  bool _handle_capture_mouse_release(const MouseButtonEvent& event);
  bool capture_active() const;

  KeyboardHookFacility& keyboard() { return *_keyboard; }
  HotkeyRuntimeRegistry& hotkey_runtime() { return _hotkey_runtime; }
  MouseHookManager& mouse_hook() { return *_mouse_hook; }

 signals:
  void recording_started();
  void recording_stopped();
  void recording_toggled();
  void system_audio_toggled();
  void hotkey_capture_updated(const pv::Json& entries);
  void hotkey_capture_finished(const pv::Json& entries);
  void hotkey_capture_canceled();
  // taken_hotkeys() changed; emitted on the thread that learnt it.
  void taken_hotkeys_changed();
  // A shortcut was pressed while another program held the whole keyboard
  // (an open menu), which took the press: nothing started. Emitted on the
  // hook thread.
  void hotkey_press_taken(const QString& hotkey);
  // roads() changed: the shortcut portal was asked to bind, granted nothing
  // or something, lost it, or the portal answered after the start. UI thread.
  void roads_changed();

 private:
  friend class HotkeyRuntimeRegistry;

  // The X11 road's writer, made at its first use.
  ClipboardTextWriter& _x11_text_writer();
  void _stop_recording_if_holding();
  void _reset_capture_state_locked();
  void _release_capture_hooks();
  bool _handle_capture_mouse_event(const MouseButtonEvent& event, bool down);
  // One event of a capture; the signal to emit afterwards, if any.
  enum class CaptureOutcome { None, Updated, Finished };
  CaptureOutcome _process_capture_event_locked(const std::optional<Json>& entry, const QString& event_type,
                                               Json& emitted);
  std::shared_ptr<OneShotTimer> _make_timer(double seconds, std::function<void()> callback);
  // What the grabs found (entry identity -> combinations held elsewhere).
  void _on_held_elsewhere(const std::map<QString, std::set<unsigned>>& by_identity);
  // Hook thread: a press of the key of this identity was taken by a grab.
  void _on_press_taken(const QString& identity);
  void _refresh_taken_hotkeys();
  void _start_wayland_roads(Parts& parts);
  void _ask_portal(bool waited);
  void _ask_portal_again_if_unanswered(const std::map<QString, unsigned>& versions);
  void _portal_answered(const std::map<QString, unsigned>& versions);
  bool _portal_runs(const std::map<QString, unsigned>& versions) const;
  void _open_portal_roads();
  void _start_remote_desktop();
  void _bind_portal_shortcuts();
  // Changes the shortcut's state in the roads; roads_changed when it changed.
  void _set_shortcut_state(const std::function<void(session_roads::Roads&)>& change);
  bool _write_text(const QString& text);
  void _release_paste_roads();

  std::atomic<bool> _is_recording{false};
  std::atomic<bool> _hotkeys_enabled{true};
  std::atomic<bool> _ptt_enabled{true};

  // The three hotkeys; written on the UI thread, read there when
  // registering and on hook threads when a hold ends.
  mutable std::mutex _entries_lock;  // guards the three below and the three times after them
  Json _hotkey_entries = Json::array();
  Json _toggle_entries = Json::array();
  Json _system_audio_entries = Json::array();
  // When a release command last found no hold to end.
  std::optional<std::chrono::steady_clock::time_point> _lone_release;
  // When our own hotkey listener last ended a hold.
  std::optional<std::chrono::steady_clock::time_point> _hold_ended_by_key;
  // When the last dictation's stop was asked.
  std::optional<std::chrono::steady_clock::time_point> _last_stop;

  // Registry state, all under _state_lock.
  std::recursive_mutex _state_lock;
  std::set<ComboId> _combo_latches;
  std::map<QString, std::shared_ptr<PendingSingle>> _pending_deferred_singles;
  std::set<std::pair<ComboId, QString>> _suppressed_combo_trigger_releases;
  std::set<std::pair<ComboId, QString>> _held_combo_triggers;
  std::map<QString, std::shared_ptr<BufferedPrefix>> _buffered_assistant_prefixes;
  std::set<QString> _registered_assistant_prefixes;
  std::map<QString, int> _mouse_pressed_counts;

  std::shared_ptr<KeyboardHookFacility> _keyboard;
  std::unique_ptr<MouseHookManager> _mouse_hook;

  // Written on the hook thread and the UI thread. An entry keeps what its
  // last grab found, so letting go of a key and grabbing it again between
  // two reports changes nothing.
  mutable std::mutex _held_lock;  // guards the two below
  std::map<QString, std::set<unsigned>> _held_elsewhere;
  QStringList _taken_hotkeys;

  // Capture state, under _capture_lock; held while one event is processed
  // and released before any signal.
  mutable std::mutex _capture_lock;
  bool _capture_active = false;
  Json _capture_entries = Json::array();
  std::set<QString> _capture_entry_ids;
  std::map<QString, int> _capture_pressed_counts;
  QTimer _capture_timeout_timer;

  std::function<bool(const QString&)> _paste;
  std::function<bool()> _focused_editable;
  std::function<FocusedWindow()> _focus;
  std::unique_ptr<FocusProbe> _focus_probe;
  // The window with the focus when the dictation started (UI thread).
  WindowRef _dictation_window;
  std::unique_ptr<ClipboardTextWriter> _text_writer;
  QString _last_write_failure;
  QString _last_write_note;
  ClipboardLoss _last_loss;
  bool _portal_refusal_told = false;
  // A write is on the stack (the portal's consent wait runs the event loop
  // inside it), and shutdown came meanwhile. UI thread.
  bool _writing = false;
  bool _shut_down = false;
  session_roads::Roads _roads;
  std::shared_ptr<WaylandSeat> _wayland_seat;
  std::unique_ptr<WaylandTextWriter> _wayland_writer;
  std::unique_ptr<PortalGlobalShortcuts> _portal_shortcuts;
  std::unique_ptr<PortalRemoteDesktop> _remote_desktop;
  // What the portal roads need after the start. UI thread.
  QDBusConnection _portal_bus{QString()};
  std::function<void(session_roads::Roads&)> _adjust_roads;
  std::function<QString()> _load_portal_token;
  std::function<void(const QString&)> _store_portal_token;
  std::unique_ptr<PortalProbe> _portal_probe;
  int _portal_asks_left = PORTAL_ASKS;
  std::unique_ptr<QObject> _portal_watcher;
  std::function<QString(const QString&)> _text_lookup;
  std::function<std::chrono::steady_clock::time_point()> _now;
  HotkeyRuntimeRegistry _hotkey_runtime{this};

  // Deferred single keys run here; joined by shutdown. Guarded by
  // _timers_lock so a late schedule after shutdown makes an inert timer.
  std::mutex _timers_lock;
  OneShotTimerFactory _timers;
  std::unique_ptr<TimerThread> _timer_thread;
};

}  // namespace pv
