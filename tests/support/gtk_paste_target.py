#!/usr/bin/python3
# A GTK window with one text field, native on Wayland: prints "window" once
# the field has the focus, then "active" or "inactive" whenever the window
# takes or loses it, and "text <text>" after every change. A line
# "copy <text>" on its standard input puts that text on the clipboard, as a
# user copying in the window does, and prints "copied <text>".
# --read-on-change: the window reads the clipboard as soon as it changes, as
# many editors do, and prints "read <text>".
# --multi-line FILE: the field takes lines, as an editor's does; its printed
# text shows a tab as \t, a line break as \n and a backslash as \\, and
# FILE holds its whole text byte for byte after every change.
# A line "menu" pops a menu up over the field, which holds the keyboard and
# pointer as GTK's menus do, and prints "menu shown".
# --menu-bar: the window has a menu bar, whose menu F10 opens as in an
# editor ("menu shown" too).
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


def shown(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


window = Gtk.Window(title="pv-gtk-target")
window.set_default_size(480, 120)
if "--multi-line" in sys.argv[1:]:
    dump = sys.argv[sys.argv.index("--multi-line") + 1]
    entry = Gtk.TextView()
    buffer = entry.get_buffer()

    def changed(_buffer):
        text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
        with open(dump + ".part", "wb") as out:
            out.write(text.encode("utf-8"))
        os.replace(dump + ".part", dump)
        say("text " + shown(text))

    buffer.connect("changed", changed)
else:
    entry = Gtk.Entry()
    entry.connect("changed", lambda field: say("text " + field.get_text()))
if "--menu-bar" in sys.argv[1:]:
    bar = Gtk.MenuBar()
    file_item = Gtk.MenuItem(label="File")
    submenu = Gtk.Menu()
    submenu.append(Gtk.MenuItem(label="Open"))
    submenu.connect("show", lambda *_: GLib.timeout_add(200, lambda: say("menu shown")))
    file_item.set_submenu(submenu)
    bar.append(file_item)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    box.pack_start(bar, False, False, 0)
    box.pack_start(entry, True, True, 0)
    window.add(box)
else:
    window.add(entry)
menu = Gtk.Menu()
menu.append(Gtk.MenuItem(label="Open"))
menu.show_all()
menu.connect("popped-up", lambda *_: say("menu shown"))
window.connect("destroy", Gtk.main_quit)
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
told = False


def focused(*_):
    global told
    if not told and window.is_active() and entry.has_focus():
        told = True
        say("window")
    elif told:
        say("active" if window.is_active() else "inactive")
    return False


def command(source, _condition):
    line = source.readline()
    if not line:
        return False
    if line.strip() == "menu":
        menu.popup_at_widget(entry, Gdk.Gravity.SOUTH_WEST, Gdk.Gravity.NORTH_WEST, None)
    if line.startswith("copy "):
        text = line[len("copy "):].rstrip("\n")
        clipboard.set_text(text, -1)
        say("copied " + text)
    return True


if "--read-on-change" in sys.argv[1:]:
    clipboard.connect("owner-change", lambda *_: clipboard.request_text(lambda _c, text: say("read %s" % text)))
window.connect("notify::is-active", focused)
window.show_all()
entry.grab_focus()
GLib.idle_add(focused)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
