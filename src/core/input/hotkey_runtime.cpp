/*
 * Turns the configured hotkeys into keyboard and mouse hooks and decides at each press and release
 * whether a callback runs and whether the event is passed on (a hook returns true) or swallowed
 * (false). register_configured_hotkeys() sends each list to the single-key or the combination
 * path. The two paths meet in the owner's tables: a single key that also starts a combination is
 * parked with a timer, and the combination's trigger takes it from there before it fires.
 * _state_lock guards these tables, while hotkey callbacks, timer calls and replayed keys run
 * outside it.
 */
#include "core/input/hotkey_runtime.h"

#include <set>
#include <utility>

#include "core/diagnostics/diag_trace.h"
#include "core/input/hotkey_utils.h"
#include "core/input/input_manager.h"

namespace pv {
namespace {

using namespace hotkey_utils;
using Lock = std::lock_guard<std::recursive_mutex>;

void trace(std::string_view event, Json payload = Json::object()) {
  diag_trace::trace_event("input_manager", event, payload);
}

// Turns whatever fn throws into a trace, so that a failing step does not stop the ones after it:
// reset_hooks() still clears the mouse hooks when the keyboard's unhooking throws.
template <class Fn>
void trace_failure(std::string_view event, std::string_view code, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    diag_trace::trace_exception("input_manager", event, code, &error);
  } catch (...) {
    diag_trace::trace_exception("input_manager", event, code);
  }
}

Json combo_json(const ComboId& combo) {
  Json list = Json::array();
  for (const QString& id : combo) list.push_back(id);
  return list;
}

Json copy_or_empty(const Json& entry) { return entry.is_object() ? entry : Json::object(); }

HotkeyEvent from_keyboard(const KeyboardEvent& e) { return {e.event_type, e.scan_code, e.name, {}}; }
HotkeyEvent from_mouse(const MouseButtonEvent& e) { return {e.event_type, 0, {}, e.button}; }

}  // namespace

// The id is the ordered list of entry identities, so the same keys in another order make another
// combination. It is the key of the latches; a value that is not an array gives the empty id.
ComboId HotkeyRuntimeRegistry::combo_id(const Json& entries) {
  ComboId id;
  if (!entries.is_array()) return id;
  for (const Json& entry : entries) id << hotkey_entry_identity(entry);
  return id;
}

QString HotkeyRuntimeRegistry::entry_identity(const Json& entry) { return hotkey_entry_identity(entry); }

// Works in two steps. The records are copied out and the tables emptied under one lock, so a hook
// that runs next starts from nothing; the timers are then cancelled and the swallowed keys
// replayed without the lock, which the timers' own callback takes in trigger_deferred_single(). A
// timer that still fires finds no record and does nothing.
void HotkeyRuntimeRegistry::clear_state() {
  std::vector<std::shared_ptr<PendingSingle>> pending;
  std::vector<std::shared_ptr<BufferedPrefix>> buffered;
  {
    Lock lock(owner->_state_lock);
    for (auto& [id, record] : owner->_pending_deferred_singles) pending.push_back(record);
    for (auto& [id, record] : owner->_buffered_assistant_prefixes) buffered.push_back(record);
    owner->_pending_deferred_singles.clear();
    owner->_combo_latches.clear();
    owner->_suppressed_combo_trigger_releases.clear();
    owner->_held_combo_triggers.clear();
    owner->_buffered_assistant_prefixes.clear();
    owner->_mouse_pressed_counts.clear();
  }
  for (const auto& record : pending) {
    std::shared_ptr<OneShotTimer> timer;
    {
      // Read under the lock because trigger_deferred_single() resets this pointer under it.
      Lock lock(owner->_state_lock);
      timer = record->timer;
    }
    if (timer) trace_failure("hotkey.timer_cancel_failed", "HOTKEY_TIMER_CANCEL_FAILED", [&] { timer->cancel(); });
  }
  for (const auto& record : buffered) {
    bool consumed = false;
    {
      Lock lock(owner->_state_lock);
      consumed = record->consumed;
    }
    // The press was swallowed in the hope of a combination that never came; without the replay the
    // keystroke would be lost.
    if (!consumed) _replay_buffered_prefix(*record);
  }
}

void HotkeyRuntimeRegistry::reset_hooks() {
  trace_failure("keyboard_hook.reset_failed", "KEYBOARD_HOOK_RESET_FAILED", [&] { owner->_keyboard->unhook_all(); });
  trace_failure("mouse_hook.reset_failed", "MOUSE_HOOK_RESET_FAILED", [&] { owner->_mouse_hook->clear_all(); });
  Lock lock(owner->_state_lock);
  owner->_mouse_pressed_counts.clear();
  // Has to go together with the hooks: a prefix left in this set would count as registered, and
  // the next registration would add no hooks for it.
  owner->_registered_assistant_prefixes.clear();
}

void HotkeyRuntimeRegistry::update_mouse_pressed(const Json& entry, bool pressed) {
  if (!is_mouse_entry(entry)) return;
  const QString identity = entry_identity(entry);
  if (identity.isEmpty()) return;
  Lock lock(owner->_state_lock);
  // The mark is 1 or absent, never a running count, so a repeated down event does not need a
  // second up event to clear it.
  if (pressed)
    owner->_mouse_pressed_counts[identity] = 1;
  else
    owner->_mouse_pressed_counts.erase(identity);
}

namespace {

// Drops repeated codes but keeps their order. Two hooks on one code would run the callback twice
// for one press.
std::vector<std::int64_t> unique_codes(const Json& entry) {
  std::vector<std::int64_t> codes;
  for (std::int64_t code : runtime_codes_for_entry(entry))
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  return codes;
}

}  // namespace

void HotkeyRuntimeRegistry::register_entry_press(const Json& entry, EntryHook callback, bool suppress,
                                                 bool track_mouse_state) {
  _register_entry(entry, std::move(callback), suppress, track_mouse_state, true);
}

void HotkeyRuntimeRegistry::register_entry_release(const Json& entry, EntryHook callback, bool suppress,
                                                   bool track_mouse_state) {
  _register_entry(entry, std::move(callback), suppress, track_mouse_state, false);
}

// The hooks hold their own copies of the entry and the callback, so the caller's need not outlive
// the call. A mouse entry gets one hook on its button, a key one hook for each of its codes. An
// entry that is empty or not an object registers nothing.
void HotkeyRuntimeRegistry::_register_entry(const Json& entry, EntryHook callback, bool suppress,
                                            bool track_mouse_state, bool down) {
  const Json clean = copy_or_empty(entry);
  if (clean.empty()) return;
  if (is_mouse_entry(clean)) {
    // The pressed mark changes before the callback runs, as the keyboard's
    // pressed table does.
    auto handler = [this, clean, callback, track_mouse_state,
                    down](const MouseButtonEvent& event) -> std::optional<bool> {
      if (track_mouse_state) update_mouse_pressed(clean, down);
      return callback(clean, from_mouse(event));
    };
    const QString button = QString::fromStdString(clean.value("button", std::string()));
    if (down)
      owner->_mouse_hook->on_button_down(button, handler, suppress);
    else
      owner->_mouse_hook->on_button_up(button, handler, suppress);
    return;
  }
  for (std::int64_t code : unique_codes(clean)) {
    auto hook = [clean, callback](const KeyboardEvent& event) { return callback(clean, from_keyboard(event)); };
    if (down)
      owner->_keyboard->on_press_key(code, hook, suppress);
    else
      owner->_keyboard->on_release_key(code, hook, suppress);
  }
}

bool HotkeyRuntimeRegistry::is_entry_pressed(const Json& entry) {
  const Json clean = copy_or_empty(entry);
  if (clean.empty()) return false;
  // A mouse button's state is known only from the marks that tracking hooks leave, so a button
  // without such a hook reads as not pressed.
  if (is_mouse_entry(clean)) {
    const QString identity = entry_identity(clean);
    Lock lock(owner->_state_lock);
    auto it = owner->_mouse_pressed_counts.find(identity);
    return it != owner->_mouse_pressed_counts.end() && it->second != 0;
  }
  // One pressed code is enough, as an entry's codes are alternatives. A keyboard query that throws
  // reads as not pressed, so no combination fires on a state nobody could confirm.
  try {
    for (std::int64_t code : runtime_codes_for_entry(clean))
      if (owner->_keyboard->is_pressed(code)) return true;
  } catch (...) {
  }
  return false;
}

bool HotkeyRuntimeRegistry::all_entries_pressed(const Json& entries) {
  const Json clean = normalize_hotkey_entries(entries);
  // An empty list is "not pressed" rather than trivially true; callers for whom no keys is fine,
  // such as the combination trigger, test for empty first.
  if (clean.empty()) return false;
  for (const Json& entry : clean)
    if (!is_entry_pressed(entry)) return false;
  return true;
}

// --- single keys -----------------------------------------------------------

void HotkeyRuntimeRegistry::register_single_hotkey(const Json& entry, PressCallback callback,
                                                   ReleaseCallback release_callback, bool defer_if_prefix) {
  InputManager* o = owner;
  const ComboId combo = combo_id(Json::array({entry}));
  const bool suppress_entry = is_suppressible_entry(entry);
  const QString identity = entry_identity(entry);

  auto press = [this, o, combo, suppress_entry, callback, release_callback, defer_if_prefix](const Json& registered,
                                                                                             const HotkeyEvent&) {
    {
      Lock lock(o->_state_lock);
      // The latch makes a held key count once: auto-repeat presses find it and return without
      // running the callback again.
      if (o->_combo_latches.contains(combo)) return !suppress_entry;
    }
    // The press may be the start of a combination, so it is only parked here. The callback runs
    // later, from the timer or at the release, unless a combination takes the press first.
    if (defer_if_prefix) {
      schedule_deferred_single(registered, combo, callback, release_callback);
      return !suppress_entry;
    }
    {
      Lock lock(o->_state_lock);
      o->_combo_latches.insert(combo);
    }
    callback();
    return !suppress_entry;
  };
  auto release = [this, o, combo, suppress_entry, identity, release_callback, defer_if_prefix](
                     const Json& registered, const HotkeyEvent& event) {
    if (defer_if_prefix) {
      // A parked or triggered press is settled there. If there is no record, only a latch still
      // shows that the callback has run. With neither, a combination took the press, and the
      // release callback must not run for it.
      if (release_deferred_single(identity, registered, event)) return !suppress_entry;
      Lock lock(o->_state_lock);
      if (!o->_combo_latches.contains(combo)) return !suppress_entry;
    }
    {
      Lock lock(o->_state_lock);
      o->_combo_latches.erase(combo);
    }
    if (release_callback) release_callback(registered, event);
    return !suppress_entry;
  };
  register_entry_press(entry, press, suppress_entry);
  register_entry_release(entry, release, suppress_entry);
}

// --- deferred single keys --------------------------------------------------

bool HotkeyRuntimeRegistry::schedule_deferred_single(const Json& entry, const ComboId& combo, PressCallback callback,
                                                     ReleaseCallback release_callback) {
  const QString identity = entry_identity(entry);
  if (identity.isEmpty()) return false;
  auto record = std::make_shared<PendingSingle>();
  record->entry = copy_or_empty(entry);
  record->combo_id = combo;
  record->callback = std::move(callback);
  record->release_callback = std::move(release_callback);
  // The record owns the timer, so a strong pointer in the timer's callback would make a cycle that
  // keeps both alive. The pointer also tells trigger_deferred_single() which press the timer
  // belongs to.
  std::weak_ptr<PendingSingle> weak = record;
  // The timer takes seconds. Dividing by 1000.0 keeps the fraction: a window of 200 ms would
  // become 0.2, where integer division would give 0.
  record->timer = owner->_make_timer(InputManager::_COMBO_PREFIX_WINDOW_MS / 1000.0, [this, identity, weak] {
    if (auto expected = weak.lock()) trigger_deferred_single(identity, QStringLiteral("timeout"), expected);
  });
  std::shared_ptr<OneShotTimer> timer = record->timer;
  {
    Lock lock(owner->_state_lock);
    // Auto-repeat of a held key ends here: the first record stays and its timer runs on, so
    // holding the key does not push the trigger back. The new record is discarded with its timer
    // not started.
    if (owner->_pending_deferred_singles.contains(identity)) return false;
    owner->_pending_deferred_singles[identity] = record;
  }
  // Started only once the record is in the table; a timer that expired before that would find
  // nothing to trigger.
  if (timer) timer->start();
  trace("hotkey.single.deferred", {{"entry", record->entry}, {"combo", combo_json(combo)}});
  return true;
}

// Fires a parked press whose time has run out. The record must still be in the table and be the
// very one the timer was made for: a release or a combination removes it, and a later press of the
// same key puts a different object under the same identity. A triggered record stays in the table,
// so that the release and a combination's trigger can see that the single has already run.
bool HotkeyRuntimeRegistry::trigger_deferred_single(const QString& identity, const QString& source,
                                                    const std::shared_ptr<PendingSingle>& expected_pending) {
  PressCallback callback;
  Json entry;
  ComboId combo;
  {
    Lock lock(owner->_state_lock);
    auto it = owner->_pending_deferred_singles.find(identity);
    if (it == owner->_pending_deferred_singles.end() || it->second != expected_pending || it->second->triggered)
      return false;
    PendingSingle& record = *it->second;
    record.timer.reset();
    record.triggered = true;
    owner->_combo_latches.insert(record.combo_id);
    // Copied so that the callback can run without the lock, even if a release removes the record
    // meanwhile.
    callback = record.callback;
    entry = record.entry;
    combo = record.combo_id;
  }
  trace("hotkey.single.triggered", {{"source", source}, {"entry", entry}, {"combo", combo_json(combo)}});
  // If the callback throws, the result is just false. Latch and triggered mark stay, and the key's
  // release clears both.
  try {
    if (callback) callback();
  } catch (...) {
    return false;
  }
  return true;
}

// Lets a combination claim the parked press of its prefix key. "missing" means nothing is parked,
// "triggered" that the single has already run, and its record is left for the release to settle;
// "canceled" means the press was taken out and the single will not run.
QString HotkeyRuntimeRegistry::consume_deferred_single_for_combo(const QString& identity, const ComboId& combo) {
  std::shared_ptr<OneShotTimer> timer;
  Json entry;
  {
    Lock lock(owner->_state_lock);
    auto it = owner->_pending_deferred_singles.find(identity);
    if (it == owner->_pending_deferred_singles.end()) return QStringLiteral("missing");
    if (it->second->triggered) return QStringLiteral("triggered");
    timer = it->second->timer;
    entry = it->second->entry;
    // Removing the record is what really stops the single: a timer that expires before cancel()
    // gets through finds no record and returns.
    owner->_pending_deferred_singles.erase(it);
  }
  if (timer) {
    try {
      timer->cancel();
    } catch (...) {
    }
  }
  trace("hotkey.single.consumed_by_combo", {{"combo", combo_json(combo)}, {"entry", entry}});
  return QStringLiteral("canceled");
}

// Takes the record out of the table and ends the press in one of three ways. If the timer has
// fired, the release callback runs. If it has not and there is no release callback, the press
// callback runs now. Otherwise neither runs. So a quick tap on a deferred toggle_recording key
// still toggles, while the same tap on a deferred press_to_talk key, which has a release callback,
// does nothing.
bool HotkeyRuntimeRegistry::release_deferred_single(const QString& identity, const Json& registered_entry,
                                                    const HotkeyEvent& event) {
  std::shared_ptr<PendingSingle> record;
  bool was_triggered = false, fire_on_release = false;
  {
    Lock lock(owner->_state_lock);
    auto it = owner->_pending_deferred_singles.find(identity);
    if (it == owner->_pending_deferred_singles.end()) return false;
    record = it->second;
    owner->_pending_deferred_singles.erase(it);
    was_triggered = record->triggered;
    fire_on_release = !record->triggered && !record->release_callback;
    // Latched while the callback runs below, as on the timer's path.
    if (fire_on_release)
      owner->_combo_latches.insert(record->combo_id);
    else if (was_triggered)
      owner->_combo_latches.erase(record->combo_id);
  }
  if (record->timer) {
    try {
      record->timer->cancel();
    } catch (...) {
    }
  }
  const Json payload = {{"entry", record->entry}, {"combo", combo_json(record->combo_id)}};
  if (fire_on_release) {
    trace("hotkey.single.triggered",
          {{"source", "release"}, {"entry", record->entry}, {"combo", combo_json(record->combo_id)}});
    // The key is already up: the latch goes even when the callback throws,
    // or nothing would ever clear it.
    struct Unlatch {
      HotkeyRuntimeRegistry* self;
      const ComboId& combo;
      ~Unlatch() {
        Lock lock(self->owner->_state_lock);
        self->owner->_combo_latches.erase(combo);
      }
    } unlatch{this, record->combo_id};
    if (record->callback) record->callback();
    return true;
  }
  if (was_triggered) {
    trace("hotkey.single.released", payload);
    if (record->release_callback) record->release_callback(registered_entry, event);
    return true;
  }
  trace("hotkey.single.canceled",
        {{"reason", "released_before_trigger"}, {"entry", record->entry}, {"combo", combo_json(record->combo_id)}});
  return true;
}

// --- buffered prefix keys --------------------------------------------------

void HotkeyRuntimeRegistry::_register_buffered_assistant_prefix(const Json& entry) {
  // One shared copy serves every press; the buffered records only point to it.
  auto copy = std::make_shared<const Json>(copy_or_empty(entry));
  const QString identity = entry_identity(*copy);
  // Only a key can be buffered, since the replay sends a key code; and one that is not to be
  // suppressed reaches the application anyway.
  if (identity.isEmpty() || !is_suppressible_entry(*copy) || is_mouse_entry(*copy)) return;
  {
    Lock lock(owner->_state_lock);
    // Combinations may share a prefix. A second pair of hooks on the same key would count each
    // press twice.
    if (!owner->_registered_assistant_prefixes.insert(identity).second) return;
  }
  InputManager* o = owner;
  auto on_press = [o, copy, identity](const Json&, const HotkeyEvent&) {
    Lock lock(o->_state_lock);
    auto& slot = o->_buffered_assistant_prefixes[identity];
    if (!slot) {
      slot = std::make_shared<BufferedPrefix>();
      slot->entry = copy;
    } else {
      // Counts auto-repeat so that the replay types as many characters as the held key would have:
      // the second press makes it 2, the third 3.
      slot->repeat_count = std::max(1, slot->repeat_count) + 1;
    }
    return false;
  };
  // The release settles the buffered press: replayed when no combination used it, dropped when one
  // did. The record leaves the table first, so the next press starts a new one.
  auto on_release = [this, o, identity](const Json&, const HotkeyEvent&) {
    std::shared_ptr<BufferedPrefix> record;
    {
      Lock lock(o->_state_lock);
      auto it = o->_buffered_assistant_prefixes.find(identity);
      if (it != o->_buffered_assistant_prefixes.end()) {
        record = it->second;
        o->_buffered_assistant_prefixes.erase(it);
      }
    }
    if (record && !record->consumed) _replay_buffered_prefix(*record);
    return false;
  };
  register_entry_press(*copy, on_press, true);
  register_entry_release(*copy, on_release, true);
}

void HotkeyRuntimeRegistry::_consume_buffered_assistant_prefixes(const Json& entries) {
  std::set<QString> identities;
  for (const Json& entry : normalize_hotkey_entries(entries))
    if (is_suppressible_entry(entry) && !is_mouse_entry(entry)) identities.insert(entry_identity(entry));
  Lock lock(owner->_state_lock);
  for (const QString& identity : identities) {
    auto it = owner->_buffered_assistant_prefixes.find(identity);
    // Marked, not erased: if the record were gone, an auto-repeat of the still held key would make
    // a new one, and its release would type the prefix after the combination had already run.
    if (it != owner->_buffered_assistant_prefixes.end()) it->second->consumed = true;
  }
}

void HotkeyRuntimeRegistry::_replay_buffered_prefix(const BufferedPrefix& buffered) {
  const Json entry = buffered.entry ? copy_or_empty(*buffered.entry) : Json::object();
  const int count = std::max(1, buffered.repeat_count);
  const std::vector<std::int64_t> codes = runtime_codes_for_entry(entry);
  if (codes.empty()) return;
  // The first code is enough, as the codes are alternatives for the same key.
  for (int i = 0; i < count; ++i) owner->_keyboard->send(codes.front());
  trace("hotkey.assistant_prefix_replayed", {{"entry", entry}, {"repeat_count", count}});
}

// --- combinations ----------------------------------------------------------

void HotkeyRuntimeRegistry::register_combo_hotkey(const Json& entries, PressCallback callback,
                                                  ReleaseCallback release_callback, bool has_matching_single,
                                                  bool allow_after_single_trigger, bool buffer_suppressible_prefixes) {
  InputManager* o = owner;
  const ComboId combo = combo_id(entries);
  if (!entries.is_array() || entries.empty()) return;
  // The last entry is the trigger, and the ones before it must be held when it goes down. For [A,
  // B, C] the trigger is C, prefix_entry is B and earlier is [A, B].
  const Json trigger = copy_or_empty(entries.back());
  const std::optional<Json> prefix_entry =
      entries.size() >= 2 ? std::optional<Json>(copy_or_empty(entries[entries.size() - 2])) : std::nullopt;
  const QString prefix_identity = prefix_entry ? entry_identity(*prefix_entry) : QString();
  const QString trigger_identity = entry_identity(trigger);
  const bool suppress_trigger = is_suppressible_entry(trigger);
  Json earlier = Json::array();
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) earlier.push_back(entries[i]);

  if (buffer_suppressible_prefixes) {
    for (const Json& entry : earlier) {
      // This key belongs to a single hotkey, whose own hooks already park the press; buffering it
      // as well would handle it twice.
      if (has_matching_single && entry_identity(entry) == prefix_identity) continue;
      _register_buffered_assistant_prefix(entry);
    }
  }
  // A mouse prefix's pressed mark comes from a hook; a key's is asked of
  // the keyboard when the trigger goes down.
  if (prefix_entry && is_mouse_entry(*prefix_entry)) {
    register_entry_press(
        *prefix_entry, [](const Json&, const HotkeyEvent&) { return true; }, false,
        !(has_matching_single && !prefix_identity.isEmpty()));
  }

  auto on_trigger_press = [this, o, combo, earlier, callback, prefix_identity, trigger_identity, suppress_trigger,
                           has_matching_single, allow_after_single_trigger,
                           buffer_suppressible_prefixes](const Json& registered, const HotkeyEvent&) {
    // Paired with the combination, so that combinations sharing a trigger key keep separate marks.
    const std::pair<ComboId, QString> hold{combo, trigger_identity};
    {
      Lock lock(o->_state_lock);
      if (o->_combo_latches.contains(combo)) return !suppress_trigger;
      // The trigger went down earlier without firing the combination. For [A, B], pressing B and
      // then A does not fire on B's auto-repeat; B has to be released and pressed again while A is
      // held.
      if (o->_held_combo_triggers.contains(hold)) return true;
      o->_held_combo_triggers.insert(hold);
    }
    // The trigger alone is ordinary typing and is passed on.
    if (!earlier.empty() && !all_entries_pressed(earlier)) return true;
    if (!_consume_matching_single_if_needed(registered, combo, prefix_identity, has_matching_single,
                                            allow_after_single_trigger))
      return true;
    {
      Lock lock(o->_state_lock);
      o->_combo_latches.insert(combo);
      // Noted only for a press that is swallowed, so that its release is swallowed too and the
      // application never sees half a keystroke.
      if (suppress_trigger) o->_suppressed_combo_trigger_releases.insert(hold);
    }
    // From here on the held prefixes are used up, and their release does not type them.
    if (buffer_suppressible_prefixes) _consume_buffered_assistant_prefixes(earlier);
    callback();
    return !suppress_trigger;
  };
  register_entry_press(trigger, on_trigger_press, suppress_trigger);

  // Each key gets a release hook, because letting go of any one of them ends the combination. For
  // [A, B], releasing A first clears the latch, but B's two marks stay until B itself goes up, so
  // B's auto-repeat cannot fire the combination again.
  for (const Json& entry : normalize_hotkey_entries(entries)) {
    const QString identity = entry_identity(entry);
    const bool suppress_release = is_suppressible_entry(entry);
    const bool track = !(has_matching_single && !prefix_identity.isEmpty() && identity == prefix_identity);
    auto on_release = [o, combo, identity, suppress_release, release_callback](const Json& registered,
                                                                               const HotkeyEvent& event) {
      bool suppress_this_release = false;
      {
        Lock lock(o->_state_lock);
        const std::pair<ComboId, QString> key{combo, identity};
        o->_held_combo_triggers.erase(key);
        if (o->_suppressed_combo_trigger_releases.erase(key) > 0) suppress_this_release = suppress_release;
        o->_combo_latches.erase(combo);
      }
      // Called at the release of each entry, without a check that the combination had fired.
      if (release_callback) release_callback(registered, event);
      return !suppress_this_release;
    };
    register_entry_release(entry, on_release, suppress_release, track);
  }
}

// Decides whether the combination may fire beside the single key it shares a prefix with. With no
// such single, or one that has not run yet, it may. Once the single has run,
// allow_after_single_trigger decides, and an override clears the owner's recording flag before the
// combination's callback is called.
bool HotkeyRuntimeRegistry::_consume_matching_single_if_needed(const Json& registered_entry, const ComboId& combo,
                                                               const QString& prefix_identity, bool has_matching_single,
                                                               bool allow_after_single_trigger) {
  if (!has_matching_single || prefix_identity.isEmpty()) return true;
  const QString state = consume_deferred_single_for_combo(prefix_identity, combo);
  if (state != QLatin1String("triggered")) return true;
  const Json payload = {{"combo", combo_json(combo)}, {"trigger", copy_or_empty(registered_entry)}};
  if (!allow_after_single_trigger) {
    trace("hotkey.combo.blocked_by_single", payload);
    return false;
  }
  owner->_is_recording.store(false);
  trace("hotkey.combo.overrides_single", payload);
  return true;
}

// --- configured registration -----------------------------------------------

void HotkeyRuntimeRegistry::register_hotkey(const Json& entries, PressCallback callback,
                                            ReleaseCallback release_callback, bool shared_prefix,
                                            bool allow_after_single_trigger, bool buffer_suppressible_prefixes) {
  // Normalised before counting, since the number of entries left chooses the path. shared_prefix
  // then has two readings: a single key defers its press, and a combination looks for a parked
  // press to claim.
  const Json clean = normalize_hotkey_entries(entries);
  if (clean.empty()) return;
  if (clean.size() == 1) {
    register_single_hotkey(clean[0], std::move(callback), std::move(release_callback), shared_prefix);
    return;
  }
  register_combo_hotkey(clean, std::move(callback), std::move(release_callback), shared_prefix,
                        allow_after_single_trigger, buffer_suppressible_prefixes);
}

// An unknown name falls through to the press-to-talk list. The reference points into the owner, so
// the caller must hold _entries_lock for as long as it is used.
Json& HotkeyRuntimeRegistry::_field(const QString& name) {
  if (name == QLatin1String("_toggle_entries")) return owner->_toggle_entries;
  if (name == QLatin1String("_system_audio_entries")) return owner->_system_audio_entries;
  return owner->_hotkey_entries;
}

void HotkeyRuntimeRegistry::drop_exact_duplicate_hotkey(const QString& lhs_name, const QString& rhs_name) {
  Json kept, dropped;
  {
    std::lock_guard guard(owner->_entries_lock);
    Json& lhs = _field(lhs_name);
    Json& rhs = _field(rhs_name);
    if (lhs.empty() || rhs.empty() || !hotkeys_conflict(lhs, rhs)) return;
    kept = lhs;
    // The left-hand hotkey wins; the right-hand one is emptied in the owner and is skipped at
    // registration.
    dropped = std::exchange(rhs, Json::array());
  }
  trace("hotkeys.exact_conflict_dropped",
        {{"kept", lhs_name}, {"dropped", rhs_name}, {"kept_entries", kept}, {"dropped_entries", dropped}});
}

// The order sets the priority: press-to-talk, then toggle, then system audio. If all three are
// equal, the first two calls empty the other lists and the third finds nothing to compare.
void HotkeyRuntimeRegistry::drop_duplicate_hotkey_conflicts() {
  drop_exact_duplicate_hotkey(QStringLiteral("_hotkey_entries"), QStringLiteral("_toggle_entries"));
  drop_exact_duplicate_hotkey(QStringLiteral("_hotkey_entries"), QStringLiteral("_system_audio_entries"));
  drop_exact_duplicate_hotkey(QStringLiteral("_toggle_entries"), QStringLiteral("_system_audio_entries"));
}

std::vector<HotkeySpec> HotkeyRuntimeRegistry::configured_hotkey_specs() {
  InputManager* o = owner;
  return {
      {QStringLiteral("press_to_talk"), o->hotkey_entries(), [o] { o->_on_press(); },
       [o](const Json& entry, const HotkeyEvent& event) { o->_on_release(entry, event); }, false, false},
      {QStringLiteral("toggle_recording"), o->toggle_entries(), [o] { o->_on_toggle_press(); }, {}, false, false},
      {QStringLiteral("system_audio"),
       o->system_audio_entries(),
       [o] { o->_on_system_audio_toggle_press(); },
       {},
       true,
       false},
  };
}

// Finds the keys that are a hotkey by themselves and also the first key of a longer one. With the
// hotkeys [F9] and [F9, S] the result is F9. Later keys of a combination are not looked at.
std::set<QString> HotkeyRuntimeRegistry::shared_prefix_identities(const std::vector<HotkeySpec>& hotkey_specs) {
  std::set<QString> singles, shared;
  for (const HotkeySpec& spec : hotkey_specs)
    if (spec.entries.size() == 1) singles.insert(entry_identity(spec.entries[0]));
  for (const HotkeySpec& spec : hotkey_specs) {
    if (spec.entries.size() <= 1) continue;
    const QString first = entry_identity(spec.entries[0]);
    if (singles.contains(first)) shared.insert(first);
  }
  return shared;
}

void HotkeyRuntimeRegistry::register_configured_hotkeys() {
  const std::vector<HotkeySpec> all_hotkeys = configured_hotkey_specs();
  // Worked out over all hotkeys before the first is registered, because a single key must know at
  // registration whether to defer its press, even if the combination comes later in the list.
  const std::set<QString> shared_prefixes = shared_prefix_identities(all_hotkeys);
  for (const HotkeySpec& spec : all_hotkeys) {
    // An unset or dropped hotkey has no first entry to look up below.
    if (spec.entries.empty()) continue;
    const bool shared_prefix = shared_prefixes.contains(entry_identity(spec.entries[0]));
    trace("hotkey.registration", {{"name", spec.name}, {"entries", spec.entries}, {"shared_prefix", shared_prefix}});
    register_hotkey(spec.entries, spec.callback, spec.release_callback, shared_prefix, spec.allow_after_single_trigger,
                    spec.buffer_prefixes);
  }
}

}  // namespace pv
