#!/usr/bin/python3
# Owns the X CLIPBOARD as a program that encodes a picture on demand does:
# its answer for image/x-encoded comes after BUSY_SECONDS of work on the
# processor, the other formats' at once. Prints "owning" once it owns the
# clipboard and ends when another client takes it.
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event

ENCODED = b"".join(bytes([i % 251]) for i in range(64 * 1024))
AFTER = b"after " * 1000


def main():
    busy_seconds = float(sys.argv[1])
    d = display.Display()
    window = d.screen().root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent)
    clipboard = d.intern_atom("CLIPBOARD")
    targets = d.intern_atom("TARGETS")
    encoded = d.intern_atom("image/x-encoded")
    data = {d.intern_atom("UTF8_STRING"): b"words", encoded: ENCODED, d.intern_atom("image/x-after"): AFTER}
    window.set_selection_owner(clipboard, X.CurrentTime)
    d.sync()
    print("owning", flush=True)
    while True:
        e = d.next_event()
        if e.type == X.SelectionClear:
            return
        if e.type != X.SelectionRequest:
            continue
        prop = e.property
        if e.target == targets:
            e.requestor.change_property(prop, Xatom.ATOM, 32, [targets] + list(data))
        elif e.target in data:
            if e.target == encoded:
                until = time.monotonic() + busy_seconds
                while time.monotonic() < until:
                    pass
            e.requestor.change_property(prop, e.target, 8, data[e.target])
        else:
            prop = X.NONE
        notify = event.SelectionNotify(
            time=e.time, requestor=e.requestor, selection=e.selection, target=e.target, property=prop)
        e.requestor.send_event(notify, event_mask=0)
        d.flush()


main()
