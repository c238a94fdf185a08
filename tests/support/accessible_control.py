#!/usr/bin/env python3
"""Works a program's window as an assistive technology does, over AT-SPI.

    accessible_control.py enable
    accessible_control.py tree PID
    accessible_control.py where PID ROLE NAME
    accessible_control.py press PID ROLE NAME [checked|unchecked|gone]

enable turns the session's accessibility on, as a screen reader does when
it starts: toolkits started afterwards show their widgets on the
accessibility bus. tree prints the widgets of the program PID. press finds
the one control of PID with ROLE (an AT-SPI role as Debian 12 names it:
"check box", "page tab", "push button"; matched by its value, since newer
at-spi2-core names some roles otherwise, "button" for "push button") and NAME that is showing and enabled, and runs its
first action; with a state given, waits until the control reports it (gone:
no longer showing, as a page's button once its page is left). where prints
the middle of that control on the screen, for a pointer's click. Exits 1 with the reason when the control is not there, not one, hidden or
disabled, or never reaches the state.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402


def enable():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))),
                  None, Gio.DBusCallFlags.NONE, 10000, None)


def application(pid, limit=30):
    # The program registers once its first window exists.
    deadline = time.monotonic() + limit
    while True:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == pid:
                return app
        if time.monotonic() > deadline:
            sys.exit("accessible_control: the program %d is not on the accessibility bus" % pid)
        time.sleep(0.5)


def walk(node, depth=0):
    yield node, depth
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1)


def states(node):
    s = node.get_state_set()
    return {name for name, state in (("showing", Atspi.StateType.SHOWING), ("enabled", Atspi.StateType.ENABLED),
                                     ("checked", Atspi.StateType.CHECKED)) if s.contains(state)}


def tree(pid):
    for node, depth in walk(application(pid)):
        print("%s%s %r %s" % ("  " * depth, node.get_role_name(), node.get_name(), " ".join(sorted(states(node)))))


def role_of(role):
    value = getattr(Atspi.Role, role.upper().replace(" ", "_"), None)
    if value is None:
        sys.exit("accessible_control: no AT-SPI role named %r" % role)
    return value


def find(pid, role, name, deadline):
    wanted = role_of(role)
    while True:
        try:
            found = [n for n, _ in walk(application(pid)) if n.get_role() == wanted and n.get_name() == name]
            ready = [n for n in found if {"showing", "enabled"} <= states(n)]
        except GLib.Error:
            # A widget went while the tree was read (a page rebuilding its
            # rows): read it again.
            found, ready = [], []
        if len(ready) == 1:
            break
        if time.monotonic() > deadline:
            sys.exit("accessible_control: %d %s named %r, %d of them showing and enabled (%s)" %
                     (len(found), role, name, len(ready), "; ".join(" ".join(sorted(states(n))) for n in found)))
        time.sleep(0.5)
    return ready[0]


def where(pid, role, name, limit=30):
    control = find(pid, role, name, time.monotonic() + limit)
    box = control.get_extents(Atspi.CoordType.SCREEN)
    print(box.x + box.width // 2, box.y + box.height // 2)


def press(pid, role, name, want=None, limit=30):
    deadline = time.monotonic() + limit
    control = find(pid, role, name, deadline)
    if control.get_n_actions() == 0:
        sys.exit("accessible_control: the %s %r has no action" % (role, name))
    control.do_action(0)
    if want is None:
        return
    reached = {"checked": lambda s: "checked" in s, "unchecked": lambda s: "checked" not in s,
               "gone": lambda s: "showing" not in s}[want]
    while not reached(states(control)):
        if time.monotonic() > deadline:
            sys.exit("accessible_control: the %s %r did not become %s" % (role, name, want))
        time.sleep(0.2)


if __name__ == "__main__":
    if sys.argv[1:2] == ["enable"]:
        enable()
    elif sys.argv[1:2] == ["tree"] and len(sys.argv) == 3:
        tree(int(sys.argv[2]))
    elif sys.argv[1:2] == ["where"] and len(sys.argv) == 5:
        where(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif sys.argv[1:2] == ["press"] and len(sys.argv) in (5, 6):
        press(int(sys.argv[2]), sys.argv[3], sys.argv[4], *sys.argv[5:])
    else:
        sys.exit(__doc__)
