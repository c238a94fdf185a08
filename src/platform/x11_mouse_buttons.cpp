#include "platform/x11_mouse_buttons.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/x11_display_loss.h"

namespace pv {
namespace {

std::set<int> xtest_devices(Display* display) {
  std::set<int> ids;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i)
    if (devices[i].name && std::strstr(devices[i].name, "XTEST")) ids.insert(devices[i].deviceid);
  if (devices) XIFreeDeviceInfo(devices);
  return ids;
}

constexpr unsigned MODIFIER_COMBINATIONS = 256;

void ungrab(Display* display, int device, Window root, bool key, int detail) {
  XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
  // Any-modifier also removes our grabs of single combinations.
  if (key)
    XIUngrabKeycode(display, device, detail, root, 1, &any);
  else
    XIUngrabButton(display, device, detail, root, 1, &any);
}

// Grabs with each of `masks` (XIAnyModifier alone, or single combinations);
// the masks the server refused because another client holds them.
std::set<unsigned> xi_grab(Display* display, int device, Window root, bool key, int detail,
                           const std::vector<int>& masks) {
  std::vector<XIGrabModifiers> modifiers;
  for (int mask : masks) modifiers.push_back({mask, 0});
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, key ? XI_KeyPress : XI_ButtonPress);
  XISetMask(bits, key ? XI_KeyRelease : XI_ButtonRelease);
  XIEventMask mask{device, sizeof bits, bits};
  const int count = static_cast<int>(modifiers.size());
  // The failed combinations come back at the front of the list.
  const int failed = key ? XIGrabKeycode(display, device, detail, root, XIGrabModeSync, XIGrabModeAsync, False, &mask,
                                         count, modifiers.data())
                         : XIGrabButton(display, device, detail, root, None, XIGrabModeSync, XIGrabModeAsync, False,
                                        &mask, count, modifiers.data());
  std::set<unsigned> refused;
  for (int i = 0; i < failed && i < count; ++i) refused.insert(static_cast<unsigned>(modifiers[i].modifiers));
  return refused;
}

// The combinations another client holds through the core protocol: each is
// grabbed on the probe connection, which gets BadAccess where one is held,
// and let go at once. Checked requests keep the errors off Xlib's one
// process-wide error handler. A press in that instant goes to the probe;
// `pressed` tells, and the probe lets go of the device at once so that
// the rest of the keyboard or pointer is not held with it.
std::set<unsigned> core_holders(xcb_connection_t* probe, Window root, bool key, int detail, bool& pressed) {
  std::set<unsigned> held;
  if (!probe) return held;
  const auto window = static_cast<xcb_window_t>(root);
  std::vector<xcb_void_cookie_t> cookies;
  for (unsigned mask = 0; mask < MODIFIER_COMBINATIONS; ++mask) {
    const auto modifiers = static_cast<uint16_t>(mask);
    cookies.push_back(key ? xcb_grab_key_checked(probe, 0, window, modifiers, static_cast<xcb_keycode_t>(detail),
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)
                          : xcb_grab_button_checked(probe, 0, window, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                                    static_cast<uint8_t>(detail), modifiers));
  }
  // The first check waits for all of them in one round trip.
  for (unsigned mask = 0; mask < MODIFIER_COMBINATIONS; ++mask) {
    if (xcb_generic_error_t* error = xcb_request_check(probe, cookies[mask])) {
      if (error->error_code == XCB_ACCESS) held.insert(mask);
      std::free(error);
    }
  }
  if (key)
    xcb_ungrab_key(probe, static_cast<xcb_keycode_t>(detail), window, XCB_MOD_MASK_ANY);
  else
    xcb_ungrab_button(probe, static_cast<uint8_t>(detail), window, XCB_MOD_MASK_ANY);
  // Every event of the probe's grabs has arrived once this is answered.
  std::free(xcb_get_input_focus_reply(probe, xcb_get_input_focus(probe), nullptr));
  pressed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(probe)) {
    const auto type = event->response_type & 0x7f;
    pressed = pressed || type == XCB_KEY_PRESS || type == XCB_BUTTON_PRESS;
    std::free(event);
  }
  if (pressed) {
    if (key)
      xcb_ungrab_keyboard(probe, XCB_CURRENT_TIME);
    else
      xcb_ungrab_pointer(probe, XCB_CURRENT_TIME);
  }
  xcb_flush(probe);
  return held;
}

// Whether another client holds the keyboard with an active grab (a menu's),
// asked on a connection of its own by grabbing it and letting go at once.
bool keyboard_held_elsewhere(Window root) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool held = false;
  if (!xcb_connection_has_error(c)) {
    xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(
        c,
        xcb_grab_keyboard(c, 0, static_cast<xcb_window_t>(root), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                          XCB_GRAB_MODE_ASYNC),
        nullptr);
    if (reply) {
      held = reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED || reply->status == XCB_GRAB_STATUS_FROZEN;
      if (reply->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
      std::free(reply);
    }
    xcb_flush(c);
  }
  xcb_disconnect(c);
  return held;
}

// Our combinations for the report: X's masks to the report's bits, the
// lock modifiers dropped; combinations with Mod3 or Mod5 (AltGr) are no
// hotkey of ours.
std::set<unsigned> report_combinations(const std::set<unsigned>& masks) {
  std::set<unsigned> out;
  for (unsigned mask : masks) {
    if (mask & (Mod3Mask | Mod5Mask)) continue;
    unsigned bits = 0;
    if (mask & ShiftMask) bits |= X11MouseButtons::SHIFT;
    if (mask & ControlMask) bits |= X11MouseButtons::CTRL;
    if (mask & Mod1Mask) bits |= X11MouseButtons::ALT;
    if (mask & Mod4Mask) bits |= X11MouseButtons::WINDOWS;
    out.insert(bits);
  }
  return out;
}

// One grabbed key or button: the combinations left to other clients.
struct Held {
  std::set<unsigned> core;   // held through the core protocol when we asked
  std::set<unsigned> taken;  // core ones and those our grab was refused
};

// Grabs what the other clients leave free; nothing when they hold every
// combination. `pressed` as core_holders tells it.
std::optional<Held> grab_free(Display* display, xcb_connection_t* probe, int device, Window root, bool key, int detail,
                              bool& pressed) {
  Held held;
  held.core = core_holders(probe, root, key, detail, pressed);
  if (held.core.empty() && xi_grab(display, device, root, key, detail, {static_cast<int>(XIAnyModifier)}).empty())
    return held;
  held.taken = held.core;
  std::vector<int> free;
  for (unsigned mask = 0; mask < MODIFIER_COMBINATIONS; ++mask)
    if (!held.taken.contains(mask)) free.push_back(static_cast<int>(mask));
  if (!free.empty())
    for (unsigned mask : xi_grab(display, device, root, key, detail, free)) held.taken.insert(mask);
  if (held.taken.size() >= MODIFIER_COMBINATIONS) return std::nullopt;
  return held;
}

// The master keyboard paired with the client pointer.
int master_keyboard(Display* display, int pointer) {
  int count = 0, keyboard = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, pointer, &count);
  if (count > 0) keyboard = devices[0].attachment;
  if (devices) XIFreeDeviceInfo(devices);
  return keyboard;
}

}  // namespace

void X11MouseButtons::set_key_procedure(KeyProcedure procedure) {
  std::lock_guard guard(_lock);
  _key_procedure = std::move(procedure);
}

void X11MouseButtons::set_withheld_keys(const std::set<int>& keycodes) {
  {
    std::lock_guard guard(_lock);
    _withheld_keys = keycodes;
    ++_changes;
  }
  wake();
}

void X11MouseButtons::set_key_grab_report(GrabReport report) {
  std::lock_guard guard(_lock);
  _key_grab_report = std::move(report);
}

void X11MouseButtons::set_key_taken_report(KeyTakenReport report) {
  std::lock_guard guard(_lock);
  _key_taken_report = std::move(report);
}

void X11MouseButtons::set_button_grab_report(GrabReport report) {
  std::lock_guard guard(_lock);
  _button_grab_report = std::move(report);
}

X11MouseButtons::X11MouseButtons(bool xtest_is_physical) : _xtest_is_physical(xtest_is_physical) {
  if (::pipe2(_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) _wake_pipe[0] = _wake_pipe[1] = -1;
}

X11MouseButtons::~X11MouseButtons() {
  for (int fd : _wake_pipe)
    if (fd >= 0) ::close(fd);
}

void X11MouseButtons::wake() {
  if (_wake_pipe[1] < 0) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(_wake_pipe[1], &byte, 1);
}

void X11MouseButtons::set_withheld_buttons(const std::set<int>& buttons) {
  {
    std::lock_guard guard(_lock);
    _withheld = buttons;
    ++_changes;
  }
  wake();
}

void X11MouseButtons::run(const Procedure& procedure, const std::function<void(bool installed)>& ready,
                          const std::atomic<bool>& stop) {
  Display* display = _wake_pipe[0] >= 0 ? XOpenDisplay(nullptr) : nullptr;
  // A lost server ends this listener, not the whole process under the
  // program's feet.
  std::atomic<bool> lost{false};
  x11_display_loss::keep_running(display, &lost);
  // From 2.1 raw events arrive while another client holds the pointer (the
  // hotkey button let go during a drag in some window); 2.0 loses them.
  int opcode = 0, event_base = 0, error_base = 0, major = 2, minor = 2;
  if (!display || !XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    if (display) {
      x11_display_loss::forget(display);
      XCloseDisplay(display);
    }
    ready(false);
    return;
  }
  const Window root = DefaultRootWindow(display);
  int pointer = 0;
  XIGetClientPointer(display, None, &pointer);
  const int keyboard = master_keyboard(display, pointer);
  const std::set<int> xtest = xtest_devices(display);
  auto injected = [&](int source) { return !_xtest_is_physical && xtest.contains(source); };
  // Our own connection for asking who holds what, open while the grabs are
  // applied (between changes it would only hold its buffers); without it
  // only other XInput2 grabs are seen.
  xcb_connection_t* probe = nullptr;
  std::map<int, Held> grabbed, grabbed_keys;
  std::optional<std::uint64_t> applied;
  // Grabs what is wanted and lets go of the rest; a key or button that is
  // kept is grabbed again when its core holders changed or an XInput2 client
  // held part of it (which only a new grab can tell). What was left to
  // others; `pressed` gets the kept ones whose press the probe took, `fresh`
  // those grabbed anew (their presses until then come as raw events).
  auto regrab = [&](bool key, int device, const std::set<int>& wanted, std::map<int, Held>& held,
                    std::vector<int>& pressed, std::set<int>& fresh) {
    for (auto it = held.begin(); it != held.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      ungrab(display, device, root, key, it->first);
      it = held.erase(it);
    }
    std::map<int, std::set<unsigned>> report;
    for (int detail : wanted) {
      bool probe_pressed = false;
      if (auto it = held.find(detail); it != held.end()) {
        const Held& kept = it->second;
        if (kept.taken == kept.core && core_holders(probe, root, key, detail, probe_pressed) == kept.core) {
          report[detail] = report_combinations(kept.taken);
          if (probe_pressed) pressed.push_back(detail);
          continue;
        }
        ungrab(display, device, root, key, detail);
        held.erase(it);
      }
      bool grab_pressed = false;
      std::set<unsigned> taken;
      if (std::optional<Held> now = grab_free(display, probe, device, root, key, detail, grab_pressed)) {
        taken = now->taken;
        held[detail] = std::move(*now);
        fresh.insert(detail);
      } else {
        for (unsigned mask = 0; mask < MODIFIER_COMBINATIONS; ++mask) taken.insert(mask);
      }
      report[detail] = report_combinations(taken);
    }
    return report;
  };
  auto key_event = [&](int keycode, bool down, int source) {
    KeyProcedure procedure;
    {
      std::lock_guard guard(_lock);
      procedure = _key_procedure;
    }
    return procedure ? procedure(keycode, down, xtest.contains(source)) : true;
  };
  // Grabbed anew by the last apply_grabs, and how many of the queued events
  // came before those grabs: a raw press among them is not the grab's.
  std::set<int> fresh_buttons, fresh_keys;
  int before_grabs = 0;
  // Grabbed buttons and keys whose press was told from its raw event as one
  // from before the grabs, with the answer, until their release: a press
  // that came after its grab but before the pass ended is the grab's too,
  // and its device event gets that answer instead of being told again.
  std::map<int, bool> raw_told_buttons, raw_told_keys;
  // Grabbed keys whose raw press came without the grab's device press yet;
  // and whether a round trip was made since: the server sends both at once,
  // so a device press not here after one never comes.
  std::set<int> awaiting_device_press;
  bool awaited_round_trip = false;
  // Keys reported taken, until their release: a held key's repeats are not
  // told again. A key released before its report is not held.
  std::set<int> taken_down, released_awaiting;
  // The withheld key whose press holds the keyboard's grab, until it or
  // another key is let go or pressed; 0: none (no key has code 0).
  int holding_grab = 0;
  auto tell_raw = [](std::map<int, bool>& told, bool grabbed_now, int detail, bool down, bool pass) {
    if (!down)
      told.erase(detail);
    else if (grabbed_now)
      told[detail] = pass;
  };
  // The answer told for this press from its raw event, taken; none when it
  // was not told.
  auto take_told = [](std::map<int, bool>& told, int detail) -> std::optional<bool> {
    const auto it = told.find(detail);
    if (it == told.end()) return std::nullopt;
    const bool pass = it->second;
    told.erase(it);
    return pass;
  };
  auto apply_grabs = [&] {
    std::set<int> wanted, wanted_keys;
    GrabReport key_report, button_report;
    {
      std::lock_guard guard(_lock);
      if (applied == _changes) return;
      applied = _changes;
      wanted = _withheld;
      wanted_keys = _withheld_keys;
      key_report = _key_grab_report;
      button_report = _button_grab_report;
    }
    std::vector<int> probed_buttons, probed_keys;
    fresh_buttons.clear();
    fresh_keys.clear();
    probe = xcb_connect(XDisplayString(display), nullptr);
    if (xcb_connection_has_error(probe)) {
      xcb_disconnect(probe);
      probe = nullptr;
    }
    const auto buttons = regrab(false, pointer, wanted, grabbed, probed_buttons, fresh_buttons);
    const auto keys = regrab(true, keyboard, wanted_keys, grabbed_keys, probed_keys, fresh_keys);
    if (probe) xcb_disconnect(probe);
    probe = nullptr;
    // A press of a kept key the probe took reaches us only as its raw event,
    // among the events from before the grabs (a modifier pressed first, its
    // release after): read them all and take that press from its raw event,
    // in its place. Replayed on its own it came before the modifier.
    fresh_buttons.insert(probed_buttons.begin(), probed_buttons.end());
    fresh_keys.insert(probed_keys.begin(), probed_keys.end());
    if (!probed_buttons.empty() || !probed_keys.empty()) XSync(display, False);
    // The grab replies came after every event from before the grabs.
    before_grabs = XEventsQueued(display, QueuedAlready);
    XFlush(display);
    if (button_report && !buttons.empty()) button_report(buttons);
    if (key_report && !keys.empty()) key_report(keys);
  };

  // The grabs are in place before the first press is observed.
  apply_grabs();
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(display, root, &mask, 1);
  XSync(display, False);
  ready(true);

  while (!stop.load() && !lost.load()) {
    apply_grabs();
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      const bool before_grab = before_grabs > 0;
      if (before_grabs > 0) --before_grabs;
      auto grabs_button = [&](int button) {
        return grabbed.contains(button) && !(before_grab && fresh_buttons.contains(button));
      };
      auto grabs_key = [&](int keycode) {
        return grabbed_keys.contains(keycode) && !(before_grab && fresh_keys.contains(keycode));
      };
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) continue;
      if (cookie->evtype == XI_RawButtonPress || cookie->evtype == XI_RawButtonRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const bool down = cookie->evtype == XI_RawButtonPress;
        // A grabbed press is answered from its device event below.
        if (!(down && grabs_button(raw->detail)))
          tell_raw(raw_told_buttons, grabbed.contains(raw->detail), raw->detail, down,
                   procedure(raw->detail, down, injected(raw->sourceid)));
      } else if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const bool down = cookie->evtype == XI_RawKeyPress;
        // A grabbed press is answered from its device event below.
        if (!down) {
          taken_down.erase(raw->detail);
          if (awaiting_device_press.contains(raw->detail)) released_awaiting.insert(raw->detail);
        }
        if (down && grabs_key(raw->detail))
          awaiting_device_press.insert(raw->detail);
        else
          tell_raw(raw_told_keys, grabbed_keys.contains(raw->detail), raw->detail, down,
                   key_event(raw->detail, down, raw->sourceid));
      } else if (cookie->evtype == XI_KeyPress) {
        // A grabbed key's press activates its passive grab with the keyboard
        // frozen; while a withheld key holds the grab, every key comes here,
        // its own repeats too.
        const auto* device = static_cast<const XIDeviceEvent*>(cookie->data);
        awaiting_device_press.erase(device->detail);
        released_awaiting.erase(device->detail);
        const std::optional<bool> told =
            (device->flags & XIKeyRepeat) ? std::nullopt : take_told(raw_told_keys, device->detail);
        const bool pass = told ? *told : key_event(device->detail, true, device->sourceid);
        // A withheld key keeps the grab, one event at a time, until its
        // release: let go at the press, each autorepeat would take it again
        // and the focused window would lose and regain the focus every time.
        // Anything else goes on to that window, which ends the grab.
        XIAllowEvents(display, device->deviceid, pass ? XIReplayDevice : XISyncDevice, CurrentTime);
        if (pass)
          holding_grab = 0;
        else if (holding_grab == 0)
          holding_grab = device->detail;
        XFlush(display);
      } else if (cookie->evtype == XI_KeyRelease) {
        // A grab that is still ours when a key goes up reports the release
        // only this way.
        const auto* device = static_cast<const XIDeviceEvent*>(cookie->data);
        raw_told_keys.erase(device->detail);
        // Another key let go (a modifier before the hotkey's key) is the
        // focused window's; the held key's own release ends the grab. Gone
        // before the release is told: what that sends (a prefix replayed)
        // must not come inside it.
        const bool other = holding_grab != 0 && holding_grab != device->detail;
        XIAllowEvents(display, device->deviceid, other ? XIReplayDevice : XIAsyncDevice, CurrentTime);
        if (!other) XIUngrabDevice(display, device->deviceid, CurrentTime);
        holding_grab = 0;
        XSync(display, False);
        key_event(device->detail, false, device->sourceid);
      } else if (cookie->evtype == XI_ButtonPress) {
        const auto* device = static_cast<const XIDeviceEvent*>(cookie->data);
        const std::optional<bool> told = take_told(raw_told_buttons, device->detail);
        const bool pass = told ? *told : procedure(device->detail, true, injected(device->sourceid));
        XIAllowEvents(display, device->deviceid, pass ? XIReplayDevice : XIAsyncDevice, CurrentTime);
        // A withheld press would keep the pointer grabbed until its release
        // and take every other click and wheel turn of the hold: let go at
        // once; the release comes as a raw event (to the window under the
        // pointer too, unpaired, which toolkits drop).
        if (!pass) XIUngrabDevice(display, device->deviceid, CurrentTime);
        XFlush(display);
      } else if (cookie->evtype == XI_ButtonRelease) {
        // Released before the grab was let go: while the grab is ours the
        // release comes only this way, not as a raw event.
        const auto* device = static_cast<const XIDeviceEvent*>(cookie->data);
        raw_told_buttons.erase(device->detail);
        procedure(device->detail, false, injected(device->sourceid));
      }
      XFreeEventData(display, cookie);
    }
    if (lost.load()) break;
    if (!awaiting_device_press.empty()) {
      if (!std::exchange(awaited_round_trip, true)) {
        XSync(display, False);
        continue;
      }
      const std::set<int> taken = std::exchange(awaiting_device_press, {});
      awaited_round_trip = false;
      KeyTakenReport report;
      {
        std::lock_guard guard(_lock);
        report = _key_taken_report;
      }
      const std::set<int> released = std::exchange(released_awaiting, {});
      if (report && keyboard_held_elsewhere(root))
        for (int keycode : taken) {
          if (taken_down.insert(keycode).second) report(keycode);
          if (released.contains(keycode)) taken_down.erase(keycode);
        }
    }
    awaited_round_trip = false;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {_wake_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    char drain[64];
    while (::read(_wake_pipe[0], drain, sizeof drain) > 0) {
    }
  }
  if (!lost.load()) {
    for (const auto& [button, held] : grabbed) ungrab(display, pointer, root, false, button);
    for (const auto& [keycode, held] : grabbed_keys) ungrab(display, keyboard, root, true, keycode);
    XSync(display, False);
  }
  x11_display_loss::forget(display);
  XCloseDisplay(display);
}

}  // namespace pv
