#!/usr/bin/python3
# Takes the place of cat behind wl-paste (which runs "cat" from PATH on the
# pipe the clipboard's owner writes to) as a program that hangs mid-paste:
# it shrinks the pipe to one page, takes a few pages, waits until the owner
# has filled the pipe again in the middle of one of its pieces, prints
# "stalled" and takes nothing more.
import array
import fcntl
import os
import sys
import termios
import time

F_SETPIPE_SZ = 1031
PAGE = 4096
taken = 0


def waiting():
    count = array.array("i", [0])
    fcntl.ioctl(0, termios.FIONREAD, count)
    return count[0]


def take(n):
    global taken
    while n > 0:
        got = os.read(0, n)
        if not got:
            sys.exit(0)
        taken += len(got)
        n -= len(got)


while True:
    try:
        fcntl.fcntl(0, F_SETPIPE_SZ, PAGE)
        break
    except OSError:
        take(max(1, min(waiting(), 1 << 16)))
# A page past a 64 KiB boundary: the owner is then in the middle of a piece
# of any size that is a multiple of 16 KiB.
take((PAGE - taken) % (1 << 16) or (1 << 16))
while waiting() < PAGE:
    time.sleep(0.01)
print("stalled", flush=True)
time.sleep(3600)
