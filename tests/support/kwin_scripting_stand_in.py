#!/usr/bin/python3
"""KWin's script service on the session bus, as far as run_kwin_script uses
it, with KWin's own numbering: loadScript gives a script the number of
scripts loaded at that moment and exports it at that number (a number still
held by a script on its way out is not exported again), and unloadScript
lets the script go only later, as KWin deletes it on a later turn of its
event loop. run() appends the script file's text to LOG, the first time.

  kwin_scripting_stand_in.py LOG --delete-after MS [--kwin5]
"""
import argparse
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SCRIPTING = Gio.DBusNodeInfo.new_for_xml("""<node><interface name="org.kde.kwin.Scripting">
  <method name="loadScript"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="i" direction="out"/></method>
  <method name="unloadScript"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
</interface></node>""").interfaces[0]
SCRIPT = Gio.DBusNodeInfo.new_for_xml("""<node><interface name="org.kde.kwin.Script">
  <method name="run"/><method name="stop"/>
</interface></node>""").interfaces[0]


class Script:
    def __init__(self, path, name):
        self.path = path
        self.name = name
        self.registration = 0
        self.leaving = False
        self.running = False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--delete-after", type=int, required=True)
    parser.add_argument("--kwin5", action="store_true")
    args = parser.parse_args()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    scripts = []

    def object_path(number):
        return f"/{number}" if args.kwin5 else f"/Scripting/Script{number}"

    def on_script(script):
        def call(_connection, _sender, _path, _interface, method, _parameters, invocation):
            if method == "run" and not script.running:  # KWin runs a script once
                try:
                    with open(script.path, encoding="utf-8") as source:
                        text = source.read()
                except OSError:
                    # KWin's answer to a file it cannot read; the script goes.
                    leave(script)
                    invocation.return_dbus_error("org.kde.kwin.Scripting.FileError", f"Could not open {script.path}")
                    return
                script.running = True
                with open(args.log, "a", encoding="utf-8") as log:
                    log.write(text)
            invocation.return_value(None)
        return call

    def delete(script):
        if script.registration:
            bus.unregister_object(script.registration)
        scripts.remove(script)
        return GLib.SOURCE_REMOVE

    def leave(script):
        if not script.leaving:
            script.leaving = True
            GLib.timeout_add(args.delete_after, delete, script)

    def on_scripting(_connection, _sender, _path, _interface, method, parameters, invocation):
        if method == "loadScript":
            path, name = parameters.unpack()
            if any(s.name == name for s in scripts):
                invocation.return_value(GLib.Variant("(i)", (-1,)))
                return
            script = Script(path, name)
            number = len(scripts)
            try:
                script.registration = bus.register_object(object_path(number), SCRIPT, on_script(script), None, None)
            except GLib.Error:
                pass  # the number is still exported by a script being deleted
            scripts.append(script)
            invocation.return_value(GLib.Variant("(i)", (number,)))
        elif method == "unloadScript":
            (name,) = parameters.unpack()
            # As KWin: the first script of that name, one on its way out too.
            script = next((s for s in scripts if s.name == name), None)
            if script:
                leave(script)
            invocation.return_value(GLib.Variant("(b)", (script is not None,)))

    bus.register_object("/Scripting", SCRIPTING, on_scripting, None, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", ("org.kde.KWin", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit("org.kde.KWin is taken")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
