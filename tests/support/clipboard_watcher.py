#!/usr/bin/python3
# A clipboard watcher as clipboard managers are: it asks the clipboard's
# formats and reads its text the moment it changes, without any window.
# Prints "watching" once it watches and "read <text>" after every read.
# By default an X client (on XWayland under a Wayland desktop).
# --data-control: a Wayland client of the compositor's data control, as
# Klipper and the wlroots desktops' managers are (through wl-paste --watch,
# which runs this script again with --one for every change).
import os
import signal
import subprocess
import sys


def say(line):
    print(line, flush=True)


def watch_x():
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, Gtk

    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)

    def changed(*_):
        clipboard.request_targets(lambda *_: None)
        clipboard.request_text(lambda _c, text: say("read %s" % text))

    clipboard.connect("owner-change", changed)
    say("watching")
    Gtk.main()


def watch_data_control():
    # wl-paste reads the selection there as it starts, and only one that
    # is there: it watches from that first read, so start it on a clipboard
    # that holds something.
    watcher = subprocess.Popen(["wl-paste", "--watch", sys.executable, os.path.abspath(__file__), "--one"],
                               stdout=subprocess.PIPE, text=True)
    # It goes with this watcher. Without a wait: a second TERM during the
    # first one's wait would wait for the wait's lock for good.
    signal.signal(signal.SIGTERM, lambda *_: (watcher.terminate(), os._exit(0)))
    told = False
    for line in watcher.stdout:
        if not told:
            told = True
            say("watching")
        print(line, end="", flush=True)
    sys.exit(watcher.wait())


if "--one" in sys.argv[1:]:
    if os.environ.get("CLIPBOARD_STATE", "data") == "data":
        say("read %s" % sys.stdin.read())
    else:
        say("state %s" % os.environ.get("CLIPBOARD_STATE"))
elif "--data-control" in sys.argv[1:]:
    watch_data_control()
else:
    watch_x()
