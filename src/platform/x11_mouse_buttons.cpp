#include "platform/x11_mouse_buttons.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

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

void grab(Display* display, int device, Window root, int button, bool on) {
  XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
  if (!on) {
    XIUngrabButton(display, device, button, root, 1, &modifiers);
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_ButtonPress);
  XISetMask(bits, XI_ButtonRelease);
  XIEventMask mask{device, sizeof bits, bits};
  XIGrabButton(display, device, button, root, None, XIGrabModeSync, XIGrabModeAsync, False, &mask, 1, &modifiers);
}

void grab_key(Display* display, int device, Window root, int keycode, bool on) {
  XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
  if (!on) {
    XIUngrabKeycode(display, device, keycode, root, 1, &modifiers);
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_KeyRelease);
  XIEventMask mask{device, sizeof bits, bits};
  XIGrabKeycode(display, device, keycode, root, XIGrabModeSync, XIGrabModeAsync, False, &mask, 1, &modifiers);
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
  }
  wake();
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
  }
  wake();
}

void X11MouseButtons::run(const Procedure& procedure, const std::function<void(bool installed)>& ready,
                          const std::atomic<bool>& stop) {
  Display* display = _wake_pipe[0] >= 0 ? XOpenDisplay(nullptr) : nullptr;
  // From 2.1 raw events arrive while another client holds the pointer (the
  // hotkey button let go during a drag in some window); 2.0 loses them.
  int opcode = 0, event_base = 0, error_base = 0, major = 2, minor = 2;
  if (!display || !XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    if (display) XCloseDisplay(display);
    ready(false);
    return;
  }
  const Window root = DefaultRootWindow(display);
  int pointer = 0;
  XIGetClientPointer(display, None, &pointer);
  const int keyboard = master_keyboard(display, pointer);
  const std::set<int> xtest = xtest_devices(display);
  auto injected = [&](int source) { return !_xtest_is_physical && xtest.contains(source); };
  std::set<int> grabbed, grabbed_keys;
  auto apply_grabs = [&] {
    std::set<int> wanted, wanted_keys;
    {
      std::lock_guard guard(_lock);
      wanted = _withheld;
      wanted_keys = _withheld_keys;
    }
    if (wanted == grabbed && wanted_keys == grabbed_keys) return;
    for (int b : grabbed)
      if (!wanted.contains(b)) grab(display, pointer, root, b, false);
    for (int b : wanted)
      if (!grabbed.contains(b)) grab(display, pointer, root, b, true);
    for (int k : grabbed_keys)
      if (!wanted_keys.contains(k)) grab_key(display, keyboard, root, k, false);
    for (int k : wanted_keys)
      if (!grabbed_keys.contains(k)) grab_key(display, keyboard, root, k, true);
    grabbed = std::move(wanted);
    grabbed_keys = std::move(wanted_keys);
    XFlush(display);
  };
  auto key_event = [&](int keycode, bool down, int source) {
    KeyProcedure procedure;
    {
      std::lock_guard guard(_lock);
      procedure = _key_procedure;
    }
    return procedure ? procedure(keycode, down, xtest.contains(source)) : true;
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

  while (!stop.load()) {
    apply_grabs();
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) continue;
      if (cookie->evtype == XI_RawButtonPress || cookie->evtype == XI_RawButtonRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const bool down = cookie->evtype == XI_RawButtonPress;
        // A grabbed press is answered from its device event below.
        if (!(down && grabbed.contains(raw->detail))) procedure(raw->detail, down, injected(raw->sourceid));
      } else if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        const bool down = cookie->evtype == XI_RawKeyPress;
        // A grabbed press is answered from its device event below.
        if (!(down && grabbed_keys.contains(raw->detail))) key_event(raw->detail, down, raw->sourceid);
      } else if (cookie->evtype == XI_KeyPress) {
        // Only grabbed keys arrive as device events: each press (and each
        // autorepeat) activates the passive grab with the keyboard frozen.
        const auto* device = static_cast<const XIDeviceEvent*>(cookie->data);
        const bool pass = key_event(device->detail, true, device->sourceid);
        XIAllowEvents(display, device->deviceid, pass ? XIReplayDevice : XIAsyncDevice, CurrentTime);
        // A withheld press would leave the whole keyboard grabbed until its
        // release: let go at once so every other key and modifier release
        // reaches the focused window; the release comes as a raw event.
        if (!pass) XIUngrabDevice(display, device->deviceid, CurrentTime);
        XFlush(display);
      } else if (cookie->evtype == XI_KeyRelease) {
        // A grab that is still ours when the key goes up reports the
        // release only this way.
        const auto* device = static_cast<const XIDeviceEvent*>(cookie->data);
        key_event(device->detail, false, device->sourceid);
      } else if (cookie->evtype == XI_ButtonPress) {
        const auto* device = static_cast<const XIDeviceEvent*>(cookie->data);
        const bool pass = procedure(device->detail, true, injected(device->sourceid));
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
        procedure(device->detail, false, injected(device->sourceid));
      }
      XFreeEventData(display, cookie);
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {_wake_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    char drain[64];
    while (::read(_wake_pipe[0], drain, sizeof drain) > 0) {
    }
  }
  for (int b : grabbed) grab(display, pointer, root, b, false);
  for (int k : grabbed_keys) grab_key(display, keyboard, root, k, false);
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace pv
