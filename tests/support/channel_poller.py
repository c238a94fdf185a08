#!/usr/bin/env python3
"""Asks the running program a cheap question on its local channel every
20 ms, from before it starts until STOP_FILE appears, and writes to OUT_FILE:
the slowest answer in milliseconds, how many answers came, how many asks got
none (no answer within the limit, a connection dropped without one, or,
once the channel has answered, a channel that refuses or is gone), the
longest time in milliseconds between two answers, how many asks were made,
the wall-clock times (milliseconds since the epoch) of the first and the
last answer, and the poller's own longest lateness waking from its 20 ms
sleep: how long a process of this machine waited for a processor then.
READY_FILE is written once it asks.
An answer that does not come within the limit counts as that limit. The
asks made before the first answer wait for the program's own start, which
the start benchmark measures: they count as answers, not in the slowest.

    channel_poller.py SOCKET STOP_FILE OUT_FILE READY_FILE [LIMIT_MS]
"""
import json, os, socket, sys, time

path, stop_file, out_file = sys.argv[1], sys.argv[2], sys.argv[3]
ready_file = sys.argv[4]
limit = float(sys.argv[5]) / 1000 if len(sys.argv) > 5 else 5.0
request = (json.dumps({"mcp": "get_transcription", "arguments": {"job_id": "none"}}) + "\n").encode()
slowest, answers, stalls, asks = 0.0, 0, 0, 0
last_answer, longest_gap = None, 0.0
first_wall, last_wall = 0.0, 0.0
late = 0.0
open(ready_file, "w").close()
while not os.path.exists(stop_file):
    slept = time.monotonic()
    time.sleep(0.02)
    late = max(late, time.monotonic() - slept - 0.02)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(limit)
    try:
        s.connect(path)
    except OSError:
        s.close()
        # Before its first answer the program may not listen yet.
        if answers:
            asks += 1
            stalls += 1
        continue
    asks += 1
    began = time.monotonic()
    after_start = answers > 0
    try:
        s.sendall(request)
        reply = b""
        while not reply.endswith(b"\n"):
            part = s.recv(65536)
            if not part:
                break
            reply += part
        done = time.monotonic()
        if reply.endswith(b"\n"):
            answers += 1
            if after_start:
                slowest = max(slowest, done - began)
            if last_answer is not None:
                longest_gap = max(longest_gap, done - last_answer)
            last_answer = done
            last_wall = time.time()
            first_wall = first_wall or last_wall
        else:
            stalls += 1
    except socket.timeout:
        stalls += 1
        slowest = max(slowest, limit)
    except OSError:
        stalls += 1
    finally:
        s.close()
with open(out_file, "w") as f:
    f.write("%d %d %d %d %d %d %d %d\n" % (round(slowest * 1000), answers, stalls, round(longest_gap * 1000), asks,
                                          round(first_wall * 1000), round(last_wall * 1000), round(late * 1000)))
