#!/usr/bin/python3
# A Wayland socket in front of a compositor that hides some of its globals,
# so a client meets a compositor that offers less (sway's globals as KWin's):
# every client of LISTEN is joined to UPSTREAM, bytes and file descriptors
# pass unchanged, except the wl_registry.global events naming an interface
# given. Prints "listening" once clients may connect.
#
#   wayland_global_filter.py LISTEN_SOCKET UPSTREAM_SOCKET INTERFACE...
import array
import os
import socket
import struct
import sys
import threading

LISTEN, UPSTREAM = sys.argv[1], sys.argv[2]
HIDDEN = {name.encode() for name in sys.argv[3:]}
MAX_FDS = 28
HEADER = 8  # object id, then size << 16 | opcode
DISPLAY_GET_REGISTRY = (1, 1)  # wl_display@1.get_registry(new_id)
REGISTRY_GLOBAL = 0  # wl_registry.global(name, interface, version)


def receive(sock):
    fds = array.array("i")
    data, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(MAX_FDS * fds.itemsize))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[: len(payload) - len(payload) % fds.itemsize])
    return data, list(fds)


def send(sock, data, fds):
    ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
    sock.sendmsg([data], ancillary)
    for fd in fds:
        os.close(fd)


def messages(buffer):
    """Whole messages at the start of buffer, and what is left after them."""
    whole = []
    while len(buffer) >= HEADER:
        obj, word = struct.unpack("<II", buffer[:HEADER])
        size, opcode = word >> 16, word & 0xFFFF
        if size < HEADER or len(buffer) < size:
            break
        whole.append((obj, opcode, buffer[:size]))
        buffer = buffer[size:]
    return whole, buffer


def close_both(a, b):
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def client_to_compositor(client, compositor, registries):
    buffer = b""
    try:
        while True:
            data, fds = receive(client)
            if not data and not fds:
                break
            whole, buffer = messages(buffer + data)
            for obj, opcode, message in whole:
                if (obj, opcode) == DISPLAY_GET_REGISTRY:
                    registries.add(struct.unpack("<I", message[8:12])[0])
            send(compositor, data, fds)
    except OSError:
        pass
    close_both(client, compositor)


def compositor_to_client(compositor, client, registries):
    buffer = b""
    fds = []
    try:
        while True:
            data, more = receive(compositor)
            if not data and not more:
                break
            fds += more
            whole, buffer = messages(buffer + data)
            out = b""
            for obj, opcode, message in whole:
                if obj in registries and opcode == REGISTRY_GLOBAL:
                    length = struct.unpack("<I", message[12:16])[0]
                    if message[16 : 16 + length - 1] in HIDDEN:
                        continue
                out += message
            if out or fds:
                send(client, out, fds)
                fds = []
    except OSError:
        pass
    close_both(compositor, client)


def main():
    try:
        os.unlink(LISTEN)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(LISTEN)
    listener.listen(16)
    print("listening", flush=True)
    while True:
        client, _ = listener.accept()
        compositor = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        compositor.connect(UPSTREAM)
        registries = set()
        for target, args in ((client_to_compositor, (client, compositor, registries)),
                             (compositor_to_client, (compositor, client, registries))):
            threading.Thread(target=target, args=args, daemon=True).start()


if __name__ == "__main__":
    main()
