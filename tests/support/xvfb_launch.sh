#!/bin/sh
# Runs a command on a private X server: starts Xvfb on a display number it
# picks itself (-displayfd), runs the command there with Qt on xcb (the
# server's pid in PV_XVFB_PID), and stops the server by its pid. Listing a test binary's tests needs no display.
set -u
for arg in "$@"; do
  case "$arg" in --gtest_list_tests) exec "$@" ;; esac
done

numfile=$(mktemp "${TMPDIR:-/tmp}/pv-xvfb-XXXXXX") || exit 1
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${PV_XVFB_SCREEN:-1920x1200x24}" 3>"$numfile" 2>/dev/null &
server=$!
stop_server() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -f "$numfile"
}
trap stop_server EXIT
trap 'exit 143' TERM INT

# The server writes its display number once it accepts connections.
tries=0
while ! grep -q . "$numfile" 2>/dev/null; do
  if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 300 ]; then
    echo "xvfb_launch: Xvfb did not start" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done

# No session bus but one the test starts: where dbus-x11 is installed (MATE's
# session manager needs it) a program asking for the bus would start one of
# its own for this display, which activates services (the document portal,
# mounted in the test's runtime folder) that nothing stops.
DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-unix:path=/nonexistent/pv-no-session-bus} \
  DISPLAY=":$(head -n 1 "$numfile")" QT_QPA_PLATFORM=xcb PV_XVFB_PID=$server "$@"
