#!/usr/bin/python3
# A clipboard watcher as clipboard managers and many editors are: an X
# client that reads the clipboard's text as soon as it changes, wherever the
# focus is, and prints "read <text>" for each read.
import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)


def got(_clipboard, text):
    print("read " + (text or "").replace("\n", " "), flush=True)


clipboard.connect("owner-change", lambda cb, _event: cb.request_text(got))
print("watching", flush=True)
Gtk.main()
