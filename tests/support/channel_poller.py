#!/usr/bin/env python3
"""Asks the running program a cheap question on its local channel every
20 ms, from before it starts until STOP_FILE appears, and writes the slowest
answer in milliseconds (and how many it got) to OUT_FILE. An answer that does
not come within the limit counts as that limit.

    channel_poller.py SOCKET STOP_FILE OUT_FILE [LIMIT_MS]
"""
import json, os, socket, sys, time

path, stop_file, out_file = sys.argv[1], sys.argv[2], sys.argv[3]
limit = float(sys.argv[4]) / 1000 if len(sys.argv) > 4 else 5.0
request = (json.dumps({"mcp": "get_transcription", "arguments": {"job_id": "none"}}) + "\n").encode()
slowest, answers, stalls = 0.0, 0, 0
while not os.path.exists(stop_file):
    time.sleep(0.02)
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(limit)
        s.connect(path)
    except OSError:
        continue  # not listening yet, or gone
    began = time.monotonic()
    try:
        s.sendall(request)
        reply = b""
        while not reply.endswith(b"\n"):
            part = s.recv(65536)
            if not part:
                break
            reply += part
        took = time.monotonic() - began
        if reply:
            answers += 1
            slowest = max(slowest, took)
    except socket.timeout:
        stalls += 1
        slowest = max(slowest, limit)
    except OSError:
        pass
    finally:
        s.close()
with open(out_file, "w") as f:
    f.write("%d %d %d\n" % (round(slowest * 1000), answers, stalls))
