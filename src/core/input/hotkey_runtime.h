#pragma once
// Puts the configured hotkeys on the keyboard hook and the mouse hook and
// decides when they fire: single keys (latched per hold), single keys that
// are also a combination's first key (held back for the owner's window),
// combinations (prefix held, trigger pressed) and withheld prefix keys that
// are sent again when no combination took them. The registry keeps no state
// of its own: every container lives on its owner, the input manager, under
// the owner's _state_lock, which is never held across a hook, a callback, a
// timer or a trace.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <set>

#include "core/common/json.h"
#include "core/common/one_shot_timer.h"

namespace pv {

class InputManager;

// A key or button event as the entry hooks hand it on.
struct HotkeyEvent {
  QString event_type;  // "down" or "up"
  std::int64_t scan_code = 0;
  QString name;
  QString button;  // mouse events
};

// The identities of a hotkey's entries, in entry order.
using ComboId = QStringList;
using PressCallback = std::function<void()>;
// (registered entry, event); empty means none.
using ReleaseCallback = std::function<void(const Json&, const HotkeyEvent&)>;
// (registered entry, event) -> let the event through.
using EntryHook = std::function<bool(const Json&, const HotkeyEvent&)>;

// A single-key press held back while a combination may follow.
struct PendingSingle {
  Json entry;
  ComboId combo_id;
  PressCallback callback;
  ReleaseCallback release_callback;
  std::shared_ptr<OneShotTimer> timer;
  bool triggered = false;
};

// A withheld prefix key that is down.
struct BufferedPrefix {
  std::shared_ptr<const Json> entry;
  int repeat_count = 1;
  bool consumed = false;
};

struct HotkeySpec {
  QString name;
  Json entries;
  PressCallback callback;
  ReleaseCallback release_callback;
  bool allow_after_single_trigger = false;
  bool buffer_prefixes = false;
};

class HotkeyRuntimeRegistry {
 public:
  explicit HotkeyRuntimeRegistry(InputManager* owner) : owner(owner) {}

  static ComboId combo_id(const Json& entries);
  static QString entry_identity(const Json& entry);

  void clear_state();
  void reset_hooks();
  void update_mouse_pressed(const Json& entry, bool pressed);
  void register_entry_press(const Json& entry, EntryHook callback, bool suppress = false,
                            bool track_mouse_state = true);
  void register_entry_release(const Json& entry, EntryHook callback, bool suppress = false,
                              bool track_mouse_state = true);
  bool is_entry_pressed(const Json& entry);
  bool all_entries_pressed(const Json& entries);

  void register_single_hotkey(const Json& entry, PressCallback callback, ReleaseCallback release_callback = {},
                              bool defer_if_prefix = false);

  bool schedule_deferred_single(const Json& entry, const ComboId& combo_id, PressCallback callback,
                                ReleaseCallback release_callback = {});
  bool trigger_deferred_single(const QString& identity, const QString& source,
                               const std::shared_ptr<PendingSingle>& expected_pending);
  // "missing", "triggered" or "canceled".
  QString consume_deferred_single_for_combo(const QString& identity, const ComboId& combo_id);
  bool release_deferred_single(const QString& identity, const Json& registered_entry, const HotkeyEvent& event);

  void _register_buffered_assistant_prefix(const Json& entry);
  void _consume_buffered_assistant_prefixes(const Json& entries);
  void _replay_buffered_prefix(const BufferedPrefix& buffered);

  void register_combo_hotkey(const Json& entries, PressCallback callback, ReleaseCallback release_callback = {},
                             bool has_matching_single = false, bool allow_after_single_trigger = false,
                             bool buffer_suppressible_prefixes = false);
  bool _consume_matching_single_if_needed(const Json& registered_entry, const ComboId& combo_id,
                                          const QString& prefix_identity, bool has_matching_single,
                                          bool allow_after_single_trigger);

  void register_hotkey(const Json& entries, PressCallback callback, ReleaseCallback release_callback = {},
                       bool shared_prefix = false, bool allow_after_single_trigger = false,
                       bool buffer_suppressible_prefixes = false);
  // Names: "_hotkey_entries", "_toggle_entries", "_system_audio_entries".
  void drop_exact_duplicate_hotkey(const QString& lhs_name, const QString& rhs_name);
  void drop_duplicate_hotkey_conflicts();
  std::vector<HotkeySpec> configured_hotkey_specs();
  static std::set<QString> shared_prefix_identities(const std::vector<HotkeySpec>& hotkey_specs);
  void register_configured_hotkeys();

  InputManager* owner;

 private:
  void _register_entry(const Json& entry, EntryHook callback, bool suppress, bool track_mouse_state, bool down);
  Json& _field(const QString& name);
};

}  // namespace pv
