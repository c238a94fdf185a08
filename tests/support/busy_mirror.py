#!/usr/bin/env python3
"""A Debian mirror on the loopback, as a busy one is: every request is
forwarded to the real mirror, but a request whose path matches REFUSE is
answered "503 Service Unavailable" the first TIMES times (-1: always).
Serves at http://127.0.0.1:PORT/debian, writes PORT to PORT_FILE once it
listens, and logs each refusal and each forwarded path to stdout.

    busy_mirror.py UPSTREAM REFUSE TIMES PORT_FILE
"""
import http.server
import os
import re
import shutil
import sys
import threading
import urllib.error
import urllib.request

UPSTREAM, REFUSE, TIMES, PORT_FILE = sys.argv[1].rstrip("/"), re.compile(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
PASSED_HEADERS = ("Content-Type", "Content-Length", "Last-Modified", "ETag", "Content-Range", "Accept-Ranges")
lock = threading.Lock()
refused = 0


def log(line):
    with lock:
        print(line, flush=True)


class Mirror(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        global refused
        if not self.path.startswith("/debian/"):
            self.send_error(404)
            return
        if REFUSE.search(self.path):
            with lock:
                refuse = TIMES < 0 or refused < TIMES
                refused += refuse
            if refuse:
                log("refused " + self.path)
                self.send_error(503)
                return
        request = urllib.request.Request(UPSTREAM + self.path[len("/debian"):], method=self.command)
        for name in ("Range", "If-Modified-Since", "If-Range"):
            if self.headers.get(name):
                request.add_header(name, self.headers[name])
        try:
            upstream = urllib.request.urlopen(request, timeout=120)
        except urllib.error.HTTPError as error:
            upstream = error
        except OSError as error:
            log("unreachable %s: %s" % (self.path, error))
            self.send_error(502)
            return
        with upstream:
            self.send_response(upstream.status if hasattr(upstream, "status") else upstream.code)
            for name in PASSED_HEADERS:
                if upstream.headers.get(name):
                    self.send_header(name, upstream.headers[name])
            self.end_headers()
            if body:
                shutil.copyfileobj(upstream, self.wfile, 1 << 16)
        log("forwarded " + self.path)

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Mirror)
with open(PORT_FILE + ".part", "w") as f:
    f.write(str(server.server_address[1]))
# Renamed, so a reader never sees half the port.
os.rename(PORT_FILE + ".part", PORT_FILE)
server.serve_forever()
