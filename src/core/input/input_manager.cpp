/*
 * Owns the way from a key press to a signal and from a text to the focused window. Hooks, or the
 * desktop's shortcut portal on Wayland, call the trigger handlers, which check the switches and
 * emit recording signals; one atomic flag tells whether a hold is running. Changed hotkeys are
 * cleaned, stripped of duplicates, registered on the hooks and bound at the portal, in that order.
 * Writing picks one writer for the session and refuses to nest. Capture borrows the same hooks to
 * record a new hotkey. Signals are emitted after the locks are released, since slots may call back
 * in.
 */
#include "core/input/input_manager.h"

#include <sys/stat.h>

#include <QClipboard>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <algorithm>

#include "core/common/atomic_file.h"
#include "core/common/posix_file.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/input/clipboard_text_writer.h"
#include "core/input/focused_input.h"
#include "platform/x11_keyboard.h"
#include "core/input/hotkey_utils.h"
#include "core/input/wayland_text_writer.h"
#include "core/settings/secure_store.h"
#include "platform/portal_global_shortcuts.h"
#include "platform/portal_probe.h"
#include "platform/portal_remote_desktop.h"
#include "platform/portal_request.h"
#include "platform/wayland_seat.h"

namespace pv {
namespace {

using namespace hotkey_utils;

void trace(std::string_view event, const Json& payload = Json::object()) {
  diag_trace::trace_event("input_manager", event, payload);
}

// A timer that never fires, for schedules that arrive after shutdown.
struct InertTimer : OneShotTimer {
  void start() override {}
  void cancel() override {}
};

// Ids of our hotkeys (also at the GlobalShortcuts portal), and the texts the
// desktop shows for them.
constexpr const char* PORTAL_PRESS_TO_TALK = "press_to_talk";
constexpr const char* PORTAL_TOGGLE_RECORDING = "toggle_recording";
constexpr const char* PORTAL_SYSTEM_AUDIO = "system_audio";
constexpr std::pair<const char*, const char*> PORTAL_DESCRIPTIONS[] = {
    {PORTAL_PRESS_TO_TALK, "shortcut_ptt_title"},
    {PORTAL_TOGGLE_RECORDING, "shortcut_toggle_title"},
    {PORTAL_SYSTEM_AUDIO, "history_live_system_audio_title"}};

// The RemoteDesktop portal's restore token, kept between runs. It opens a
// keyboard session without asking, so it is stored protected, for the user
// alone.
constexpr const char* PORTAL_TOKEN_FILE = "portal-restore-token";

QString portal_token_path() {
  return QDir(runtime_settings::get_user_data_dir(true)).filePath(QString::fromLatin1(PORTAL_TOKEN_FILE));
}

const char* const CAPTURE_MOUSE_BUTTONS[] = {pv::MOUSE_BUTTON_MIDDLE, pv::MOUSE_BUTTON_X1, pv::MOUSE_BUTTON_X2};

// An entry with no modifier or an unknown one gives 0 and so adds nothing to the mask built in
// held_elsewhere.
unsigned modifier_bit(const Json& entry) {
  const std::string modifier = entry.value("modifier", std::string());
  if (modifier == MODIFIER_CTRL) return held_modifiers::CTRL;
  if (modifier == MODIFIER_ALT) return held_modifiers::ALT;
  if (modifier == MODIFIER_SHIFT) return held_modifiers::SHIFT;
  if (modifier == MODIFIER_WINDOWS) return held_modifiers::WINDOWS;
  return 0;
}

// Another program holds one of the hotkey's grabbed keys or buttons with
// exactly the hotkey's modifiers.
bool held_elsewhere(const Json& entries, const std::map<QString, std::set<unsigned>>& held) {
  // The mask has to be complete before any key is compared, since a modifier may follow its key in
  // the list. For Ctrl+Shift+K it is CTRL | SHIFT; a grab of K held elsewhere with CTRL alone is a
  // different combination and does not count.
  unsigned modifiers = 0;
  for (const Json& entry : entries)
    if (is_modifier_entry(entry)) modifiers |= modifier_bit(entry);
  for (const Json& entry : entries) {
    if (!is_suppressible_entry(entry)) continue;
    auto it = held.find(hotkey_entry_identity(entry));
    if (it != held.end() && it->second.contains(modifiers)) return true;
  }
  return false;
}

}  // namespace

InputManager::InputManager(Parts parts)
    : _keyboard(std::move(parts.keyboard)),
      _paste(std::move(parts.paste)),
      _focused_editable(std::move(parts.focused_editable)),
      _focus(std::move(parts.focus)),
      _timers(std::move(parts.timers)) {
  _now = parts.now ? std::move(parts.now) : [] { return std::chrono::steady_clock::now(); };
  if (!parts.mouse_buttons) parts.mouse_buttons = make_x11_mouse_buttons();
  // The mouse button source is passed here before the next statement moves it into the mouse hook.
  // The callback reads _mouse_hook only when it runs, so it must not be called before that
  // statement has set the member.
  if (!_keyboard) _keyboard = make_x11_keyboard_hook(parts.mouse_buttons, [this] { _mouse_hook->start_listener(); });
  _mouse_hook = std::make_unique<MouseHookManager>(std::move(parts.mouse_buttons));
  // Scan codes become entry identities here, as buttons do below, so that both hooks feed one map
  // and held_elsewhere needs no case for either.
  _keyboard->on_held_elsewhere([this](const KeyboardHookFacility::HeldElsewhere& keys) {
    std::map<QString, std::set<unsigned>> by_identity;
    for (const auto& [scan, combinations] : keys)
      by_identity[hotkey_entry_identity(Json{{"kind", HOTKEY_KIND_KEYBOARD}, {"code", scan}})] = combinations;
    _on_held_elsewhere(by_identity);
  });
  _keyboard->on_press_taken([this](std::int64_t scan) {
    _on_press_taken(hotkey_entry_identity(Json{{"kind", HOTKEY_KIND_KEYBOARD}, {"code", scan}}));
  });
  _mouse_hook->on_held_elsewhere([this](const std::map<QString, std::set<unsigned>>& buttons) {
    std::map<QString, std::set<unsigned>> by_identity;
    for (const auto& [button, combinations] : buttons)
      by_identity[hotkey_entry_identity(Json{{"kind", HOTKEY_KIND_MOUSE}, {"button", button}})] = combinations;
    _on_held_elsewhere(by_identity);
  });
  _capture_timeout_timer.setSingleShot(true);
  connect(&_capture_timeout_timer, &QTimer::timeout, this, &InputManager::_on_hotkey_capture_timeout);
  // A thread is started only when no timer factory was handed in. The factory comes from that
  // thread, so shutdown drops both together.
  if (!_timers) {
    _timer_thread = std::make_unique<TimerThread>(QStringLiteral("ParlovanceHotkeyTimer"));
    _timers = _timer_thread->factory();
  }
  // Roads handed in are taken as they are: no seat is connected and no portal is asked. Otherwise
  // only a Wayland session is probed, and an X11 session keeps the default roads.
  if (parts.roads) {
    _roads = *parts.roads;
  } else if (session_roads::wayland_session()) {
    _start_wayland_roads(parts);
  }
  if (_roads.wayland)
    _focus_probe = make_wayland_focus_probe(_wayland_seat, QGuiApplication::platformName() == QLatin1String("xcb"));
  else
    _focus_probe = make_x11_focus_probe();
}

// Our own compositor connection at once; the portal's roads as soon as it
// answers, which a portal starting at log-in may do only after a while.
void InputManager::_start_wayland_roads(Parts& parts) {
  // The order matters: the seat is needed by the probe, and the token functions and the adjustment
  // must be in place before _open_portal_roads or a late answer uses them.
  _wayland_seat = WaylandSeat::connect();
  _portal_bus = parts.bus.value_or(QDBusConnection::sessionBus());
  _adjust_roads = std::move(parts.adjust_roads);
  _load_portal_token = parts.load_portal_token ? std::move(parts.load_portal_token) : load_portal_token;
  _store_portal_token = parts.store_portal_token ? std::move(parts.store_portal_token) : store_portal_token;
  _roads = session_roads::probe(_wayland_seat.get());
  _ask_portal(true);
  // The wait is bounded so that a slow portal cannot hold up the start. Without an answer the
  // roads stay as the seat alone gave them, and _portal_answered adds the portal's when they come.
  const auto versions = _portal_probe->wait(PORTAL_PROBE_WAIT_MS);
  if (versions) {
    session_roads::set_portal_versions(_roads, *versions);
    _roads.portal_running = _portal_runs(*versions);
  } else
    trace("session.portal_slow", {{"waited_ms", PORTAL_PROBE_WAIT_MS}});
  if (_adjust_roads) _adjust_roads(_roads);
  trace("session.roads", session_roads::to_json(_roads));
  _open_portal_roads();
  // Only for an answer that came in time but left interfaces out. When the wait itself ran out,
  // the probe is still asking and reports through _portal_answered.
  if (versions) _ask_portal_again_if_unanswered(*versions);
  // A portal that starts later is asked again.
  auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(portal_request::PORTAL_SERVICE), _portal_bus,
                                          QDBusServiceWatcher::WatchForRegistration);
  _portal_watcher.reset(watcher);
  connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
    // One ask at a time: one still on its way answers for this start too.
    if (_portal_probe && !_portal_probe->answered()) return;
    // A newly started portal gets the full number of asks again, whatever was used up on the one
    // before.
    _portal_asks_left = PORTAL_ASKS;
    _ask_portal(false);
  });
}

// A GlobalShortcuts the portal answered as absent, from a portal that is on
// the bus: it has no shortcut service, rather than not being there.
bool InputManager::_portal_runs(const std::map<QString, unsigned>& versions) const {
  // An interface missing from the map was not answered for, which says nothing about the portal.
  // Only an entry for it, even one with version 0, lets the bus be asked whether the service is
  // there.
  if (!versions.count(QString::fromLatin1(PortalGlobalShortcuts::INTERFACE))) return false;
  const QDBusConnectionInterface* daemon = _portal_bus.interface();
  return daemon && daemon->isServiceRegistered(QString::fromLatin1(portal_request::PORTAL_SERVICE)).value();
}

void InputManager::_ask_portal(bool waited) {
  // One ask at a time: a probe still asking answers for this one too.
  if (_portal_probe && !_portal_probe->answered()) return;
  // Counted for each probe really started, not for calls turned away above.
  // _ask_portal_again_if_unanswered stops at zero, so a portal that stays silent is not asked for
  // ever.
  --_portal_asks_left;
  _portal_probe = std::make_unique<PortalProbe>(
      _portal_bus, session_roads::portal_interfaces(), this,
      [this](const PortalProbe::Versions& v) { _portal_answered(v); }, waited);
}

// An interface whose ask ran out of time is asked again, a few times: a
// portal that is still starting answers once it is up.
void InputManager::_ask_portal_again_if_unanswered(const std::map<QString, unsigned>& versions) {
  // The map holds one entry for each interface that was answered, so equal sizes mean that nothing
  // is left to ask.
  if (versions.size() == static_cast<std::size_t>(session_roads::portal_interfaces().size())) return;
  if (_portal_asks_left <= 0) {
    trace("session.portal_unanswered");
    return;
  }
  _ask_portal(false);
}

void InputManager::_portal_answered(const std::map<QString, unsigned>& versions) {
  if (_shut_down) return;
  _ask_portal_again_if_unanswered(versions);
  // The answer is worked into a copy, so that it can be compared with what is in force. If version
  // 1 is stored and a later answer says 0, the maximum stays 1, nothing differs and no signal goes
  // out.
  session_roads::Roads roads = _roads;
  session_roads::set_portal_versions(roads, versions);
  roads.portal_running = roads.portal_running || _portal_runs(versions);
  if (_adjust_roads) _adjust_roads(roads);
  // Roads once opened stay: only new ones are taken.
  roads.global_shortcuts = std::max(roads.global_shortcuts, _roads.global_shortcuts);
  roads.remote_desktop = std::max(roads.remote_desktop, _roads.remote_desktop);
  if (roads.global_shortcuts == _roads.global_shortcuts && roads.remote_desktop == _roads.remote_desktop &&
      roads.portal_running == _roads.portal_running)
    return;
  _roads = roads;
  trace("session.roads", session_roads::to_json(_roads));
  _open_portal_roads();
  emit roads_changed();
}

// Opens the roads the session offers that are not open yet.
void InputManager::_open_portal_roads() {
  // May be called again after each new portal answer or finished write. The pointer test keeps a
  // second call from making another shortcut object and binding the hotkeys twice.
  if (_roads.global_shortcuts && !_portal_shortcuts) {
    _portal_shortcuts = std::make_unique<PortalGlobalShortcuts>(_portal_bus);
    if (!_portal_shortcuts->listening()) trace("hotkeys.portal_signals_unavailable");
    connect(_portal_shortcuts.get(), &PortalGlobalShortcuts::activated, this, &InputManager::_on_portal_activated);
    connect(_portal_shortcuts.get(), &PortalGlobalShortcuts::deactivated, this, &InputManager::_on_portal_deactivated);
    connect(_portal_shortcuts.get(), &PortalGlobalShortcuts::bound, this,
            [this](const QStringList& ids, const QString& error) {
              Json bound = Json::array();
              for (const QString& id : ids) bound.push_back(id);
              trace(error.isEmpty() ? "hotkeys.portal_bound" : "hotkeys.portal_bind_failed",
                    {{"shortcuts", bound}, {"error", error}});
              // A desktop that granted nothing sends no key: its own binding must run our commands.
              // Without its shortcut service nobody was asked: that is told apart.
              const bool missing = error == QLatin1String(PortalGlobalShortcuts::BACKEND_MISSING);
              // An empty list of ids counts as a refusal unless the error names the missing
              // service. No ids with BACKEND_MISSING sets only the missing flag; no ids with an
              // empty error sets only the refused flag. Ready needs both to be false.
              const bool refused = ids.isEmpty() && !missing;
              _set_shortcut_state([refused, missing](session_roads::Roads& roads) {
                roads.shortcuts_refused = refused;
                roads.shortcuts_service_missing = missing;
                roads.shortcuts_ready = !refused && !missing;
                roads.shortcuts_lost = roads.shortcuts_binding = false;
              });
            });
    // Until the portal is back and has bound them again, the desktop's own
    // binding is the road, as Settings then says.
    connect(_portal_shortcuts.get(), &PortalGlobalShortcuts::lost, this, [this](const QString& reason) {
      trace("hotkeys.portal_lost", {{"reason", reason}});
      _set_shortcut_state([](session_roads::Roads& roads) {
        roads.shortcuts_lost = true;
        roads.shortcuts_ready = roads.shortcuts_binding = roads.shortcuts_service_missing = false;
      });
    });
    // Hotkeys set before the portal answered are bound now.
    if (!hotkey_entries().empty() || !toggle_entries().empty() || !system_audio_entries().empty())
      _bind_portal_shortcuts();
  }
  const bool portal_paste = session_roads::paste_road(_roads) == QLatin1String("portal");
  // An existing writer is kept, with one exception: the portal has become the paste road and no
  // session object exists yet. Then the writer is built again, because its portal callbacks are
  // set only at construction.
  if (_wayland_writer && !(portal_paste && !_remote_desktop)) return;
  // The write on the stack keeps the writer it began with.
  if (_writing) return;
  WaylandTextWriter::Parts writer;
  writer.seat = _wayland_seat;
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    // Under XWayland an X window with the focus is reached as on X11.
    writer.x11_writer = std::make_shared<ClipboardTextWriter>();
    writer.x11_writer->set_target_closed([this] { return dictation_window_closed(); });
    writer.xwayland_focused = [] { return xwayland_focused_window() != 0; };
  }
  writer.target_closed = [this] { return dictation_window_closed(); };
  if (portal_paste) {
    _start_remote_desktop();
    writer.portal_keyboard = true;
    writer.portal_x11_clipboard = !_roads.data_control && _roads.x11_clipboard;
    // An empty string means ready; other strings are the reason for the failure. The session is
    // looked up again after the wait, so one that went away meanwhile is told as gone instead of
    // being read through an empty pointer.
    writer.portal_ready = [this]() -> QString {
      if (!_remote_desktop) return QString::fromLatin1(PortalRemoteDesktop::PORTAL_GONE);
      if (_remote_desktop->wait_started(PORTAL_CONSENT_TIMEOUT_MS)) return {};
      return _remote_desktop ? _remote_desktop->failure() : QString::fromLatin1(PortalRemoteDesktop::PORTAL_GONE);
    };
    // Read under the lock that dictation_stopped writes it under, and at the time of the call, so
    // the writer sees the latest stop and not the one known when it was built.
    writer.last_stop = [this] {
      std::lock_guard guard(_entries_lock);
      return _last_stop;
    };
    // The modifiers of the chord itself are passed on when asking which ones to let go, so that
    // keys the user still holds can be told from those the chord needs.
    writer.portal_chord = [this](PasteChord chord) {
      const auto [modifiers, key] = evdev_chord(chord);
      return _remote_desktop && _remote_desktop->send_chord(modifiers, key, evdev_modifiers_to_let_go(modifiers));
    };
  }
  _wayland_writer = std::make_unique<WaylandTextWriter>(std::move(writer));
}

QString InputManager::load_portal_token() {
  const QString path = portal_token_path();
  // Only a regular file of ours: a link, folder or FIFO planted at the name
  // is set aside, and nothing is ever waited on.
  const std::optional<QByteArray> stored = posix_file::read_own(path, 64 * 1024).data;
  // An empty token stands for none at all: _start_remote_desktop then leaves the session closed
  // until a paste needs it.
  if (!stored) return {};
  std::error_code error;
  // Narrows a file that group or others can reach. Mode 0644 & 077 is 044, which is not zero, so
  // it becomes 0600; a file at 0600 is left alone. A link is not followed here.
  if (const auto status = posix_file::stat(path, error, false); status && status->regular() && (status->mode & 077))
    ::chmod(QFile::encodeName(path).constData(), 0600);
  try {
    return QString::fromUtf8(secure_store::unprotect_bytes(*stored));
  } catch (const std::exception& error) {
    // Without it the desktop asks again: nothing worse.
    diag_trace::trace_exception("input_manager", "portal.restore_token_unreadable", "PORTAL_TOKEN_UNREADABLE", &error);
    return {};
  }
}

void InputManager::store_portal_token(const QString& token) {
  try {
    // An empty token removes the stored one, so that the next run does not offer the portal a
    // token that no longer holds.
    if (token.isEmpty()) {
      QFile::remove(portal_token_path());
      return;
    }
    // A folder planted at the name would refuse the rename into place.
    posix_file::clear_planted(portal_token_path());
    atomic_file::write_atomic(portal_token_path(), secure_store::protect_bytes(token.toUtf8()), true, 0600);
  } catch (const std::exception& error) {
    diag_trace::trace_exception("input_manager", "portal.restore_token_store_failed", "PORTAL_TOKEN_STORE_FAILED",
                                &error);
  }
}

// The session is opened at the first paste that needs it, or now where a
// kept token lets the desktop restore it without asking.
void InputManager::_start_remote_desktop() {
  _remote_desktop = std::make_unique<PortalRemoteDesktop>(_portal_bus, _load_portal_token());
  // The function is copied into the connection, so the slot does not reach back into the manager
  // for it.
  connect(_remote_desktop.get(), &PortalRemoteDesktop::restore_token_changed, this,
          [store = _store_portal_token](const QString& token) { store(token); });
  connect(_remote_desktop.get(), &PortalRemoteDesktop::state_changed, this, [this] {
    // Indexed by the numeric value of the state, so the names must stand in the order of the
    // enumeration, one for each state. A new state needs a name here as well.
    static constexpr const char* NAMES[] = {"closed", "opening", "started", "refused"};
    trace("paste.portal_session",
          {{"state", NAMES[static_cast<int>(_remote_desktop->state())]}, {"failure", _remote_desktop->failure()}});
  });
  // Both conditions are needed: without a token, or with a portal below PERSIST_VERSION, opening
  // now would put the desktop's question up before the user has dictated anything.
  if (!_remote_desktop->restore_token().isEmpty() && _remote_desktop->version() >= PortalRemoteDesktop::PERSIST_VERSION)
    _remote_desktop->open();
}

void InputManager::_bind_portal_shortcuts() {
  if (!_portal_shortcuts) return;
  // Goes from id to text key to shown text: "press_to_talk" becomes "shortcut_ptt_title", which is
  // then looked up. Without a lookup the text key itself is shown.
  auto text = [this](const char* id) {
    QString key = QString::fromLatin1(id);
    for (const auto& [shortcut, text_key] : PORTAL_DESCRIPTIONS)
      if (key == QLatin1String(shortcut)) key = QString::fromLatin1(text_key);
    return _text_lookup ? _text_lookup(key) : key;
  };
  // Bound once per hotkey change: the switches only gate the handlers, so
  // a result on screen never makes the desktop ask again.
  std::vector<PortalGlobalShortcuts::Shortcut> shortcuts;
  const std::pair<const char*, Json> hotkeys[] = {{PORTAL_PRESS_TO_TALK, hotkey_entries()},
                                                  {PORTAL_TOGGLE_RECORDING, toggle_entries()},
                                                  {PORTAL_SYSTEM_AUDIO, system_audio_entries()}};
  for (const auto& [id, entries] : hotkeys) {
    // An unset hotkey is not offered. If all three are empty, bind still gets the empty list, and
    // the state below is then neither binding nor ready.
    if (entries.empty()) continue;
    shortcuts.push_back({QString::fromLatin1(id), text(id), session_roads::portal_trigger(entries)});
  }
  _portal_shortcuts->bind(shortcuts);
  // The desktop sends no key before it answers: until then the shortcut is
  // told as getting ready.
  const bool binding = !shortcuts.empty();
  _set_shortcut_state([binding](session_roads::Roads& roads) {
    roads.shortcuts_binding = binding;
    roads.shortcuts_ready = false;
  });
}

void InputManager::_set_shortcut_state(const std::function<void(session_roads::Roads&)>& change) {
  // Compares the five shortcut flags and nothing else, so a change made through here to another
  // field of the roads would go out without a signal.
  const session_roads::Roads before = _roads;
  change(_roads);
  if (_roads.shortcuts_refused == before.shortcuts_refused && _roads.shortcuts_lost == before.shortcuts_lost &&
      _roads.shortcuts_service_missing == before.shortcuts_service_missing &&
      _roads.shortcuts_binding == before.shortcuts_binding && _roads.shortcuts_ready == before.shortcuts_ready)
    return;
  emit roads_changed();
}

void InputManager::_on_portal_activated(const QString& id) {
  trace("hotkey.portal.activated", {{"shortcut", id}});
  // The handlers test the switches themselves, so an activation that arrives while hotkeys are off
  // is traced and then dropped.
  if (id == QLatin1String(PORTAL_PRESS_TO_TALK)) _on_press();
  if (id == QLatin1String(PORTAL_TOGGLE_RECORDING)) _on_toggle_press();
  if (id == QLatin1String(PORTAL_SYSTEM_AUDIO)) _on_system_audio_toggle_press();
}

void InputManager::_on_portal_deactivated(const QString& id) {
  trace("hotkey.portal.deactivated", {{"shortcut", id}});
  // Only push-to-talk has a meaning on release; the two toggles act on the press alone. This takes
  // the same path as a release command, including its handling of a release with no hold.
  if (id == QLatin1String(PORTAL_PRESS_TO_TALK)) hold_released();
}

// The desktop starts one command per key event and does not wait for it: a
// quick tap's release may arrive before its press. A press right after a
// release that found nothing held is that tap's own, and starts nothing.
InputManager::HoldChange InputManager::hold_pressed() {
  const auto now = _now();
  {
    // The lock covers only the stored time and is released before _on_press, whose signal may
    // reach slots that call dictation_stopped, which takes the same lock.
    std::lock_guard guard(_entries_lock);
    if (_lone_release && now - *_lone_release < std::chrono::milliseconds(HOLD_REORDER_WINDOW_MS)) {
      // Used up by this one press, so the next press starts a hold even if it comes within the
      // window.
      _lone_release.reset();
      trace("hotkey.command.press_after_its_release");
      return HoldChange::tap_over;
    }
    // A release older than the window belongs to an earlier tap and is forgotten, so it cannot
    // swallow a later press.
    _lone_release.reset();
  }
  return _on_press();
}

InputManager::HoldChange InputManager::hold_released() {
  // With nothing held there are two cases: the key listener has just ended this hold, or the
  // release came before its press. The first must be tested first, or the time noted as a lone
  // release would swallow the user's next press.
  if (!_is_recording.load()) {
    const auto now = _now();
    std::lock_guard guard(_entries_lock);
    // Under XWayland our own listener hears the same key and may end the
    // hold first: this release is that hold's, not a lone one.
    if (_hold_ended_by_key && now - *_hold_ended_by_key < std::chrono::milliseconds(HOLD_ENDED_BY_KEY_WINDOW_MS)) {
      // Cleared so that it explains one release only; a second one within the window counts as a
      // lone release.
      _hold_ended_by_key.reset();
      return HoldChange::ended_by_key;
    }
    _lone_release = now;
    return HoldChange::not_held;
  }
  if (!_hotkeys_enabled.load() || !_ptt_enabled.load()) return HoldChange::off;
  bool expected = true;
  // The exchange decides between two releases arriving at once: the one that turns the flag off
  // emits the signal, the other reports that nothing was held.
  if (!_is_recording.compare_exchange_strong(expected, false)) return HoldChange::not_held;
  emit recording_stopped();
  return HoldChange::changed;
}

InputManager::~InputManager() { shutdown(); }

// Never returns null, so callers can start and cancel the result without a test. The lock is the
// one shutdown takes to drop the factory, so a schedule either gets a real timer before that or an
// inert one after it.
std::shared_ptr<OneShotTimer> InputManager::_make_timer(double seconds, std::function<void()> callback) {
  std::lock_guard guard(_timers_lock);
  if (!_timers) return std::make_shared<InertTimer>();
  return _timers(seconds, std::move(callback));
}

// Returns a copy made under the lock, so callers can loop over it while another thread sets new
// hotkeys. The same goes for the two getters below.
Json InputManager::hotkey_entries() const {
  std::lock_guard guard(_entries_lock);
  return _hotkey_entries;
}
Json InputManager::toggle_entries() const {
  std::lock_guard guard(_entries_lock);
  return _toggle_entries;
}
Json InputManager::system_audio_entries() const {
  std::lock_guard guard(_entries_lock);
  return _system_audio_entries;
}

QStringList InputManager::taken_hotkeys() const {
  std::lock_guard guard(_held_lock);
  return _taken_hotkeys;
}

void InputManager::_on_held_elsewhere(const std::map<QString, std::set<unsigned>>& by_identity) {
  {
    std::lock_guard guard(_held_lock);
    // Each report replaces what was known for the identities it names and leaves the rest, so a
    // key that is free again has to be reported with an empty set. Keyboard and mouse reports
    // therefore do not wipe out each other.
    for (const auto& [identity, combinations] : by_identity) _held_elsewhere[identity] = combinations;
  }
  _refresh_taken_hotkeys();
}

void InputManager::_on_press_taken(const QString& identity) {
  if (!_hotkeys_enabled.load()) return;
  const std::pair<const char*, Json> hotkeys[] = {{PORTAL_PRESS_TO_TALK, hotkey_entries()},
                                                  {PORTAL_TOGGLE_RECORDING, toggle_entries()},
                                                  {PORTAL_SYSTEM_AUDIO, system_audio_entries()}};
  // Hotkeys already listed as taken are skipped below, since taken_hotkeys_changed has told of
  // them.
  const QStringList taken = taken_hotkeys();
  for (const auto& [name, entries] : hotkeys) {
    if (taken.contains(QString::fromLatin1(name))) continue;
    // The taken key is one of the shortcut's, with every other key of it down.
    bool has_key = false;
    // Starts true so that a hotkey of a single key counts with nothing else held. For Ctrl+Shift+K
    // with K taken, both Ctrl and Shift must be down; otherwise the press was not meant for this
    // hotkey.
    bool others_down = true;
    for (const Json& entry : hotkey_utils::normalize_hotkey_entries(entries)) {
      if (hotkey_entry_identity(entry) == identity)
        has_key = true;
      else
        others_down = others_down && _hotkey_runtime.is_entry_pressed(entry);
    }
    if (!has_key || !others_down) continue;
    trace("hotkeys.press_taken", {{"hotkey", name}});
    emit hotkey_press_taken(QString::fromLatin1(name));
    // One press is reported for one hotkey only, the first that fits in the order above.
    return;
  }
}

void InputManager::_refresh_taken_hotkeys() {
  // The entries are copied before _held_lock is taken, so that this lock and _entries_lock are not
  // held together here.
  const std::pair<const char*, Json> hotkeys[] = {{PORTAL_PRESS_TO_TALK, hotkey_entries()},
                                                  {PORTAL_TOGGLE_RECORDING, toggle_entries()},
                                                  {PORTAL_SYSTEM_AUDIO, system_audio_entries()}};
  QStringList taken;
  {
    std::lock_guard guard(_held_lock);
    for (const auto& [name, entries] : hotkeys)
      if (held_elsewhere(entries, _held_elsewhere)) taken << QString::fromLatin1(name);
    // The names are collected in a fixed order, so equal lists mean an equal state, and a repeated
    // report from a hook emits nothing.
    if (taken == _taken_hotkeys) return;
    _taken_hotkeys = taken;
  }
  Json names = Json::array();
  for (const QString& name : taken) names.push_back(name);
  trace("hotkeys.held_elsewhere", {{"hotkeys", names}});
  emit taken_hotkeys_changed();
}

// --- trigger handlers ------------------------------------------------------

InputManager::HoldChange InputManager::_on_press() {
  // The caller learns why nothing started: off when a switch is off, already_held when a hold is
  // running. A key that repeats while held therefore emits no second recording_started.
  if (!_hotkeys_enabled.load() || !_ptt_enabled.load()) return HoldChange::off;
  // Test and set in one step: two hook threads never both start a hold.
  bool expected = false;
  if (!_is_recording.compare_exchange_strong(expected, true)) return HoldChange::already_held;
  emit recording_started();
  return HoldChange::changed;
}

void InputManager::_on_release(const Json&, const HotkeyEvent&) {
  if (!_hotkeys_enabled.load() || !_ptt_enabled.load() || !_is_recording.load()) return;
  // The release of one entry ends the hold only once the hotkey as a whole is no longer down.
  if (_hotkey_runtime.all_entries_pressed(hotkey_entries())) return;
  bool expected = true;
  if (!_is_recording.compare_exchange_strong(expected, false)) return;
  {
    // Noted before the signal goes out, so that a release command for the same key finds it in
    // hold_released and is not taken for a lone release.
    std::lock_guard guard(_entries_lock);
    _hold_ended_by_key = _now();
  }
  emit recording_stopped();
}

void InputManager::dictation_started() {
  // The window is noted at the start, because the user may move on or close it before the text is
  // ready. dictation_window_closed later asks about this window and not about the one in focus.
  _dictation_window = _focus_probe ? _focus_probe->focused_window_ref() : WindowRef{};
  // A large clipboard is read while the user speaks, not after.
  if (_paste) return;
  if (_wayland_writer)
    _wayland_writer->prefetch_user_clipboard();
  else if (QGuiApplication::platformName() == QLatin1String("xcb"))
    _x11_text_writer().prefetch_user_clipboard();
}

bool InputManager::dictation_window_closed() {
  // A window that could not be named counts as open, as does any window once the probe is gone.
  // The answer is true only when the probe says that a known window has closed.
  return !_dictation_window.empty() && _focus_probe && !_focus_probe->is_open(_dictation_window);
}

void InputManager::dictation_stopped() {
  // The time is handed to the Wayland writer through its last_stop callback when the portal is the
  // paste road.
  std::lock_guard guard(_entries_lock);
  _last_stop = _now();
}

void InputManager::prepare_typing() {
  // The paste chord's connection, once the X11 road has typed (about 0.5 ms).
  if (_text_writer) x11_keyboard::available();
}

void InputManager::release_typing() {
  focused_input::release_focused_input_connection();
  x11_keyboard::close_connection();
}

// Looks at the hotkeys switch alone, as the system audio handler does: turning push-to-talk off
// leaves both toggles working.
void InputManager::_on_toggle_press() {
  if (!_hotkeys_enabled.load()) return;
  trace("hotkey.toggle_recording.triggered");
  emit recording_toggled();
}

void InputManager::_on_system_audio_toggle_press() {
  if (!_hotkeys_enabled.load()) return;
  trace("hotkey.system_audio.triggered");
  emit system_audio_toggled();
}

// Does not look at the switches, because callers have often just turned them off, and _on_release
// would then return without ending the hold. The exchange keeps it to one recording_stopped for
// each hold that was started.
void InputManager::_stop_recording_if_holding() {
  bool expected = true;
  if (_is_recording.compare_exchange_strong(expected, false)) emit recording_stopped();
}

// --- switches and hotkeys --------------------------------------------------

void InputManager::set_ptt_enabled(bool enabled) {
  _ptt_enabled.store(enabled);
  if (!enabled) _stop_recording_if_holding();
}

void InputManager::set_hotkeys_enabled(bool enabled) {
  if (_hotkeys_enabled.load() == enabled) {
    // Enabling twice must not touch the hooks, or a key held at that moment would lose its state.
    // Disabling twice clears them once more, which also removes hooks registered in between.
    if (enabled) return;
    _hotkey_runtime.clear_state();
    _hotkey_runtime.reset_hooks();
    return;
  }
  // The flag changes before the hooks do, so a handler that fires during the teardown already sees
  // hotkeys as off.
  _hotkeys_enabled.store(enabled);
  if (!enabled) _stop_recording_if_holding();
  _hotkey_runtime.clear_state();
  _hotkey_runtime.reset_hooks();
  if (_hotkeys_enabled.load()) _hotkey_runtime.register_configured_hotkeys();
}

void InputManager::set_hotkeys(const Json& hotkey_entries, const Json& toggle_entries,
                               const Json& system_audio_entries) {
  trace("hotkeys.apply_started");
  try {
    // A running capture has its own handlers on these hooks and must end first. The hold is
    // stopped next, while the old hotkey is still known, because its release would no longer be
    // heard after the hooks are reset.
    finish_hotkey_capture();
    _stop_recording_if_holding();
    _hotkey_runtime.clear_state();
    _hotkey_runtime.reset_hooks();
    {
      // Cleaned before the lock is taken, so the lock covers only the three moves and readers
      // never see a mix of old and new hotkeys. The parameters hide the getters of the same name,
      // hence the explicit this in the trace below.
      Json ptt = normalize_hotkey_entries(hotkey_entries);
      Json toggle = normalize_hotkey_entries(toggle_entries);
      Json system_audio = normalize_hotkey_entries(system_audio_entries);
      std::lock_guard guard(_entries_lock);
      _hotkey_entries = std::move(ptt);
      _toggle_entries = std::move(toggle);
      _system_audio_entries = std::move(system_audio);
    }
    // Must come before the three steps that follow: they read the stored entries again, and a
    // duplicate left in would be reported, registered and bound twice.
    _hotkey_runtime.drop_duplicate_hotkey_conflicts();
    _refresh_taken_hotkeys();
    if (_hotkeys_enabled.load()) _hotkey_runtime.register_configured_hotkeys();
    _bind_portal_shortcuts();
    trace("hotkeys.applied", {{"press_to_talk", this->hotkey_entries()},
                              {"toggle_recording", this->toggle_entries()},
                              {"system_audio", this->system_audio_entries()}});
  } catch (const std::exception& error) {
    // A failure part-way may leave some hooks registered. All are taken down, so the result is no
    // working hotkey rather than half of a combination; entries stored by then stay stored.
    _hotkey_runtime.clear_state();
    _hotkey_runtime.reset_hooks();
    diag_trace::trace_exception("input_manager", "hotkeys.apply_failed", "HOTKEY_APPLY_FAILED", &error);
  } catch (...) {
    _hotkey_runtime.clear_state();
    _hotkey_runtime.reset_hooks();
    diag_trace::trace_exception("input_manager", "hotkeys.apply_failed", "HOTKEY_APPLY_FAILED");
  }
}

// Also run by the destructor after an explicit call, so each step has to bear being repeated. The
// return value tells whether the mouse hook stopped in time.
bool InputManager::shutdown() {
  _hotkeys_enabled.store(false);
  // The reports are cut off first, so that the hooks do not call into the manager while the rest
  // is taken apart.
  _keyboard->on_held_elsewhere({});
  _keyboard->on_press_taken({});
  _mouse_hook->on_held_elsewhere({});
  _capture_timeout_timer.stop();
  {
    std::lock_guard guard(_capture_lock);
    _reset_capture_state_locked();
  }
  _hotkey_runtime.clear_state();
  // A failure to stop the keyboard hook is traced and swallowed, because the portal, the mouse
  // hook and the timers still have to be ended.
  try {
    _keyboard->unhook_all();
    _keyboard->stop();
  } catch (const std::exception& error) {
    diag_trace::trace_exception("input_manager", "keyboard_hook.stop_failed", "KEYBOARD_HOOK_STOP_FAILED", &error);
  } catch (...) {
    diag_trace::trace_exception("input_manager", "keyboard_hook.stop_failed", "KEYBOARD_HOOK_STOP_FAILED");
  }
  _portal_watcher.reset();
  _portal_probe.reset();
  _portal_shortcuts.reset();
  // Set before the test below: the guard in write_text reads it when the write returns and then
  // releases the paste roads in place of this call.
  _shut_down = true;
  if (_writing) {
    // The writer, the portal and the seat are on the write's stack: its
    // consent wait ends now and they go when it returns.
    trace("paste.shutdown_during_write");
    if (_remote_desktop) _remote_desktop->give_up();
  } else {
    _release_paste_roads();
  }
  _mouse_hook->clear_all();
  const bool stopped = _mouse_hook->stop(1.0);
  if (!stopped) trace("mouse_hook.stop_timed_out");
  // A deferred key that is firing finishes before the thread is joined.
  std::unique_ptr<TimerThread> ending;
  {
    std::lock_guard guard(_timers_lock);
    _timers = nullptr;
    // Moved out under the lock but destroyed after it. Joining inside the lock could hang: a
    // callback still running on the thread may call _make_timer, which waits for the same lock.
    ending = std::move(_timer_thread);
  }
  ending.reset();
  return stopped;
}

void InputManager::_release_paste_roads() {
  // The user's clipboard outlives us, while the seat still offers it.
  if (_wayland_writer) _wayland_writer->keep_user_clipboard();
  if (_text_writer) _text_writer->keep_user_clipboard();
  // The writer and the focus probe were given the seat, so they go before it; the clipboard had to
  // be kept earlier still, while the writers existed.
  _wayland_writer.reset();
  _remote_desktop.reset();
  _focus_probe.reset();
  // Joins the seat's thread.
  _wayland_seat.reset();
}

bool InputManager::write_may_wait() const {
  // Without a portal session object nothing can ask for consent. With one, all states but Started
  // count as a possible wait, even a refused one.
  return _remote_desktop && _remote_desktop->state() != PortalRemoteDesktop::State::Started;
}

bool InputManager::write_text(const QString& text) {
  // Returns before anything is cleared, so last failure and note still describe the write before.
  if (text.isEmpty()) return false;
  // Another dictation delivered while one waits for the portal's consent
  // would type before it and take its clipboard backup for the user's.
  if (_writing) {
    trace("paste.write_during_write");
    // Sets the failure but not the clipboard loss. The running write stores its own outcome when
    // it returns and then replaces this one.
    _last_write_failure = QString::fromLatin1(WRITE_IN_PROGRESS);
    _last_write_note.clear();
    return false;
  }
  // The flag is reset in a destructor so that no way out of the write, an exception included, can
  // leave it set and block all later writes. If shutdown came during the write, the roads it left
  // alone are released here.
  struct Writing {
    InputManager& manager;
    explicit Writing(InputManager& m) : manager(m) { manager._writing = true; }
    ~Writing() {
      manager._writing = false;
      if (manager._shut_down) {
        manager._release_paste_roads();
      } else if (manager._roads.wayland) {
        // A road the portal offered during the write opens now. An X11
        // session has none: its writes stay on the X11 writer.
        QMetaObject::invokeMethod(
            &manager,
            [m = &manager] {
              if (!m->_shut_down) m->_open_portal_roads();
            },
            Qt::QueuedConnection);
      }
    }
  } writing(*this);
  return _write_text(text);
}

// Made at first use, and prepare_typing takes its existence as the sign that the X11 road is in
// use. Go through this function rather than the member where the writer may not exist yet.
ClipboardTextWriter& InputManager::_x11_text_writer() {
  if (!_text_writer) {
    _text_writer = std::make_unique<ClipboardTextWriter>();
    // On X the window's own request for the text tells that it took it.
    _text_writer->confirm_target_reads();
    _text_writer->set_target_closed([this] { return dictation_window_closed(); });
  }
  return *_text_writer;
}

bool InputManager::_write_text(const QString& text) {
  // Cleared at the start, so that what is read afterwards describes this write; a paste function
  // handed in leaves all three empty.
  _last_write_failure.clear();
  _last_write_note.clear();
  _last_loss = {};
  if (_paste) return _paste(text);
  if (_wayland_writer) {
    const bool typed = _wayland_writer->write_text(text);
    _last_write_failure = _wayland_writer->last_failure();
    _last_loss = _wayland_writer->last_clipboard_loss();
    // The refusal stays in force for later writes, so the note is given once, while the failure
    // itself is reported each time.
    if (_last_write_failure == QLatin1String(PortalRemoteDesktop::REFUSED) && !_portal_refusal_told) {
      _portal_refusal_told = true;
      _last_write_note = QString::fromLatin1(PORTAL_REFUSED_NOTE);
    }
    // The question stays up for the next dictation: told each time.
    if (_last_write_failure == QLatin1String(PortalRemoteDesktop::TIMED_OUT))
      _last_write_note = QString::fromLatin1(PORTAL_UNANSWERED_NOTE);
    return typed;
  }
  // This call makes the writer if need be, so the member is set for the lines below.
  const bool typed = _x11_text_writer().write_text(text);
  _last_write_failure = _text_writer->last_failure();
  _last_loss = _text_writer->last_clipboard_loss();
  if (_last_write_failure == QLatin1String(ClipboardTextWriter::TEXT_NOT_READ))
    _last_write_note = QString::fromLatin1(TEXT_NOT_READ_NOTE);
  return typed;
}

void InputManager::copy_text(const QString& text) {
  // The seat is tried first where it offers data control. A result of 0 means that the selection
  // was not set, and the text then goes to Qt's clipboard instead.
  if (_wayland_seat && _wayland_seat->has_data_control() && _wayland_seat->set_selection(text_selection(text)) != 0)
    return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

bool InputManager::has_focused_editable_input() {
  if (_focused_editable) return _focused_editable();
  // Everything but a clear none counts as a field, so a window whose field cannot be judged is not
  // turned away.
  return focused_window().field != FocusedWindow::Field::none;
}

FocusedWindow InputManager::focused_window() {
  // A full focus function comes first, then the plain yes-or-no one, whose answer is turned into a
  // field with an empty rest, and the session's own probe last.
  if (_focus) return _focus();
  if (_focused_editable) return {_focused_editable() ? FocusedWindow::Field::editable : FocusedWindow::Field::none, {}};
  // After shutdown nothing is asked: no field.
  return _focus_probe ? _focus_probe->focused_window() : FocusedWindow{};
}

// --- capture ---------------------------------------------------------------

bool InputManager::capture_active() const {
  std::lock_guard guard(_capture_lock);
  return _capture_active;
}

// The caller holds _capture_lock. All four go together: a count left over from an earlier capture
// would keep the next one from finishing.
void InputManager::_reset_capture_state_locked() {
  _capture_active = false;
  _capture_entries = Json::array();
  _capture_entry_ids.clear();
  _capture_pressed_counts.clear();
}

void InputManager::_release_capture_hooks() {
  {
    std::lock_guard guard(_capture_lock);
    _reset_capture_state_locked();
  }
  // Outside the lock, because the capture handlers on these hooks take the same lock. With the
  // state already reset, an event that still slips through is let past as inactive.
  _hotkey_runtime.reset_hooks();
}

// May be called with no capture running, as set_hotkeys does. It does not register the configured
// hotkeys; set_hotkeys does that after storing the entries.
void InputManager::finish_hotkey_capture() {
  _capture_timeout_timer.stop();
  _release_capture_hooks();
}

bool InputManager::start_hotkey_capture() {
  try {
    finish_hotkey_capture();
    _hotkey_runtime.clear_state();
    _hotkey_runtime.reset_hooks();
    // Thrown so that a missing display takes the same path as a hook that fails: clean up, trace
    // and return false.
    if (!_keyboard->available()) throw std::runtime_error("No keyboard events can be observed without an X display");
    {
      std::lock_guard guard(_capture_lock);
      _reset_capture_state_locked();
      // Set before the hooks are put on, since a handler that finds the capture inactive lets the
      // event through and records nothing.
      _capture_active = true;
    }
    _keyboard->hook_all([this](const KeyboardEvent& event) { return _handle_capture_keyboard_event(event); }, false);
    // Only the middle and the two side buttons are hooked, so left and right clicks keep working,
    // for example to close the dialog.
    for (const char* button : CAPTURE_MOUSE_BUTTONS) {
      _mouse_hook->on_button_down(
          QString::fromLatin1(button),
          [this](const MouseButtonEvent& event) -> std::optional<bool> { return _handle_capture_mouse_press(event); },
          true);
      _mouse_hook->on_button_up(
          QString::fromLatin1(button),
          [this](const MouseButtonEvent& event) -> std::optional<bool> { return _handle_capture_mouse_release(event); },
          true);
    }
    _capture_timeout_timer.start(HOTKEY_CAPTURE_TIMEOUT_MS);
  } catch (const std::exception& error) {
    // Takes down whichever hooks were already put on before the failure and marks the capture
    // inactive again.
    finish_hotkey_capture();
    diag_trace::trace_exception("input_manager", "hotkey_capture.start_failed", "HOTKEY_CAPTURE_START_FAILED", &error);
    return false;
  }
  trace("hotkey_capture.started");
  emit hotkey_capture_updated(Json::array());
  return true;
}

void InputManager::_on_hotkey_capture_timeout() {
  // The event handlers finish or cancel a capture without stopping the timer, so it may run out
  // after the capture is over; this test drops that late call.
  if (!capture_active()) return;
  trace("hotkey_capture.timed_out", {{"timeout_ms", HOTKEY_CAPTURE_TIMEOUT_MS}});
  finish_hotkey_capture();
  emit hotkey_capture_canceled();
}

bool InputManager::_handle_capture_keyboard_event(const KeyboardEvent& event) {
  // The outcome is gathered under the lock and emitted after it, because a slot may call
  // finish_hotkey_capture, which takes the same lock.
  Json emitted;
  CaptureOutcome outcome = CaptureOutcome::None;
  bool canceled = false;
  {
    std::lock_guard guard(_capture_lock);
    if (!_capture_active) return true;
    const std::optional<Json> entry = keyboard_event_to_hotkey_entry(Json(event.scan_code));
    const QString type = event.event_type.trimmed().toLower();
    // Escape cancels also as the second key, and is never captured.
    if (type == QLatin1String("down") && event.name == QLatin1String("esc")) {
      _reset_capture_state_locked();
      canceled = true;
    } else if (!entry) {
      return false;
    } else {
      outcome = _process_capture_event_locked(entry, type, emitted);
    }
  }
  if (canceled) {
    _hotkey_runtime.reset_hooks();
    trace("hotkey_capture.canceled", {{"reason", "escape"}});
    emit hotkey_capture_canceled();
    // The handler returns true to let an event through and false to withhold it. Escape goes on to
    // other programs, while the captured keys do not.
    return true;
  }
  if (outcome == CaptureOutcome::Updated) emit hotkey_capture_updated(emitted);
  if (outcome == CaptureOutcome::Finished) {
    _hotkey_runtime.reset_hooks();
    emit hotkey_capture_finished(emitted);
  }
  return false;
}

bool InputManager::_handle_capture_mouse_press(const MouseButtonEvent& event) {
  return _handle_capture_mouse_event(event, true);
}

bool InputManager::_handle_capture_mouse_release(const MouseButtonEvent& event) {
  return _handle_capture_mouse_event(event, false);
}

bool InputManager::_handle_capture_mouse_event(const MouseButtonEvent& event, bool down) {
  Json emitted;
  CaptureOutcome outcome = CaptureOutcome::None;
  {
    std::lock_guard guard(_capture_lock);
    if (!_capture_active) return true;
    // A button that gives no entry leaves the outcome at None but is still withheld.
    const std::optional<Json> entry = mouse_button_to_hotkey_entry(Json(event.button.toStdString()));
    if (entry) outcome = _process_capture_event_locked(entry, QString::fromLatin1(down ? "down" : "up"), emitted);
  }
  if (outcome == CaptureOutcome::Updated) emit hotkey_capture_updated(emitted);
  if (outcome == CaptureOutcome::Finished) {
    _hotkey_runtime.reset_hooks();
    emit hotkey_capture_finished(emitted);
  }
  // Withheld from other applications while a capture runs.
  return false;
}

// The caller holds _capture_lock and emits what is returned. Ctrl down gives [Ctrl] and Updated; K
// down gives both and Updated; K up leaves Ctrl counted and gives None; Ctrl up empties the counts
// and gives Finished with both. The hotkey is thus what was pressed until all keys were up, in
// whatever order they were let go.
InputManager::CaptureOutcome InputManager::_process_capture_event_locked(const std::optional<Json>& entry,
                                                                         const QString& event_type, Json& emitted) {
  const Json copy = entry && entry->is_object() ? *entry : Json::object();
  const QString identity = HotkeyRuntimeRegistry::entry_identity(copy);
  if (identity.isEmpty()) return CaptureOutcome::None;
  if (event_type == QLatin1String("down")) {
    // Leaves an existing count at 1, so the repeated downs of a held key are cleared by its single
    // release.
    _capture_pressed_counts.try_emplace(identity, 1);
    if (_capture_entry_ids.contains(identity)) return CaptureOutcome::None;
    // A key beyond the limit is not recorded, but it was counted above, so the capture finishes
    // only when it too has been released.
    if (static_cast<int>(_capture_entries.size()) >= HOTKEY_MAX_ENTRIES) return CaptureOutcome::None;
    _capture_entries.push_back(copy);
    _capture_entry_ids.insert(identity);
    emitted = normalize_hotkey_entries(_capture_entries);
    return CaptureOutcome::Updated;
  }
  auto it = _capture_pressed_counts.find(identity);
  // The release of a key that was already down when the capture began finds no count and changes
  // nothing.
  if (it != _capture_pressed_counts.end() && it->second != 0) {
    if (--it->second <= 0) _capture_pressed_counts.erase(it);
  }
  if (!_capture_pressed_counts.empty()) return CaptureOutcome::None;
  const Json result = normalize_hotkey_entries(_capture_entries);
  // With nothing recorded yet, such a stray release must not end the capture with an empty hotkey.
  if (result.empty()) return CaptureOutcome::None;
  // Reset within the same lock, so that no later event can add to or finish this capture again
  // before the caller has taken the hooks off.
  _reset_capture_state_locked();
  emitted = result;
  return CaptureOutcome::Finished;
}

}  // namespace pv
