#!/usr/bin/python3
# A clipboard watcher as clipboard managers are: an X client (on XWayland
# under a Wayland desktop) that asks the clipboard's formats and reads its
# text the moment it changes, without any window. Prints "watching" once it
# watches and "read <text>" after every read.
import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)


def changed(*_):
    clipboard.request_targets(lambda *_: None)
    clipboard.request_text(lambda _c, text: say("read %s" % text))


clipboard.connect("owner-change", changed)
say("watching")
Gtk.main()
