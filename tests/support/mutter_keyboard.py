#!/usr/bin/python3
# The session's keyboard on a headless mutter, which has none of its own: a
# remote-desktop session of mutter's own that gives the seat a keyboard, as
# a plugged-in one does, so that windows take the focus. mutter drops the
# first key of a session, so a Shift goes first. Prints "ready", then does
# what its standard input asks, printing "done" after each line:
#   d CODE / u CODE   an evdev key down / up
#   s MS              wait
#   click X Y         the pointer to (X,Y) on the screen, a left click
#   shot FILE         a picture of the screen (GNOME Shell only)
# and holds the keyboard until it is stopped (mutter ends the session with us).
import sys
import time

from gi.repository import Gio, GLib

SERVICE = "org.gnome.Mutter.RemoteDesktop"
KEY_LEFTSHIFT = 42
BTN_LEFT = 272

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
manager = Gio.DBusProxy.new_sync(bus, 0, None, SERVICE, "/org/gnome/Mutter/RemoteDesktop", SERVICE, None)
path = manager.call_sync("CreateSession", None, 0, -1, None).unpack()[0]
session = Gio.DBusProxy.new_sync(bus, 0, None, SERVICE, path, SERVICE + ".Session", None)
session.call_sync("Start", None, 0, -1, None)


def key(code, down):
    session.call_sync("NotifyKeyboardKeycode", GLib.Variant("(ub)", (code, down)), 0, -1, None)


def move(dx, dy):
    session.call_sync("NotifyPointerMotionRelative", GLib.Variant("(dd)", (float(dx), float(dy))), 0, -1, None)


def button(down):
    session.call_sync("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, down)), 0, -1, None)


def click(x, y):
    # Without a stream there is no absolute motion: from the top left
    # corner (hot corners are off), and a last small move, since a click
    # right after a long move was lost in dialogs.
    move(-10000, -10000)
    time.sleep(0.2)
    move(x - 1, y - 1)
    time.sleep(0.3)
    move(1, 1)
    time.sleep(0.3)
    for down in (True, False):
        button(down)
        time.sleep(0.06)


def shot(file):
    # The shell lets the holders of some names take pictures: GNOME 48 lets
    # in the first, GNOME 51 only the second.
    for name in ("org.gnome.Screenshot", "org.gnome.SettingsDaemon.MediaKeys"):
        bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      GLib.Variant("(su)", (name, 4)), None, 0, -1, None)
    bus.call_sync("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                  "Screenshot", GLib.Variant("(bbs)", (False, False, file)), None, 0, 10000, None)


for down in (True, False):
    key(KEY_LEFTSHIFT, down)
    time.sleep(0.05)
print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    try:
        if len(words) == 2 and words[0] in ("d", "u"):
            key(int(words[1]), words[0] == "d")
        elif len(words) == 2 and words[0] == "s":
            time.sleep(int(words[1]) / 1000.0)
        elif len(words) == 3 and words[0] == "click":
            click(int(words[1]), int(words[2]))
        elif len(words) == 2 and words[0] == "shot":
            shot(words[1])
        else:
            continue
        print("done", flush=True)
    except GLib.Error as error:
        print("error " + error.message, flush=True)
GLib.MainLoop().run()
