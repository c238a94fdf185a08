#!/bin/sh
# Runs a command in a private headless Wayland session: a sway compositor
# (headless back end, no input devices, XWayland started at once) and a
# session bus of its own that activates nothing, in a private runtime
# folder. sway refuses to run as root, so root runs everything as the
# unprivileged test user "pvwayland" (created here when missing). The
# command sees WAYLAND_DISPLAY, DISPLAY, SWAYSOCK, DBUS_SESSION_BUS_ADDRESS
# and XDG_CURRENT_DESKTOP=pvtest. Listing a binary's tests needs no session.
# PV_SWAY_XWAYLAND=off starts sway without XWayland (and no DISPLAY).
set -u
for arg in "$@"; do
  case "$arg" in --gtest_list_tests) exec "$@" ;; esac
done

TEST_USER=pvwayland
if [ "$(id -u)" -eq 0 ]; then
  . "$(dirname "$0")/x11_socket_folder.sh"
  open_x11_socket_folder || {
    echo "sway_launch: cannot open /tmp/.X11-unix to XWayland" >&2
    exit 1
  }
  if ! id "$TEST_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$TEST_USER" || {
      echo "sway_launch: cannot create the test user $TEST_USER" >&2
      exit 1
    }
  fi
  # A checkout or build the user cannot enter is shown to it at its own path.
  if [ -z "${PV_SWAY_USER_REACHED:-}" ]; then
    PV_SWAY_USER_REACHED=1 exec "$(dirname "$0")/reach_for_user.sh" "$TEST_USER" "$0" "$@"
  fi
  if ! setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --clear-groups sh -c 'command -v "$1" >/dev/null && test -x "$(command -v "$1")"' sh "$1"; then
    echo "sway_launch: the test user $TEST_USER cannot run $1 (a folder on its path is closed to other users)" >&2
    exit 1
  fi
  exec setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --clear-groups \
    env HOME=/tmp USER="$TEST_USER" LOGNAME="$TEST_USER" "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pv-sway-XXXXXX") || exit 1
chmod 700 "$work"
sway_pid=
bus_pid=
stop_session() {
  [ -n "$sway_pid" ] && kill "$sway_pid" 2>/dev/null && wait "$sway_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
  rm -rf "$work"
}
trap stop_session EXIT
trap 'exit 143' TERM INT

export XDG_RUNTIME_DIR="$work/run" TMPDIR="$work" HOME="$work/home"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$HOME"
unset WAYLAND_DISPLAY DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM XDG_SESSION_TYPE

dbus-daemon --config-file="$(dirname "$0")/private_session_bus.conf" --address="unix:path=$XDG_RUNTIME_DIR/bus" \
  --nofork --nopidfile 2>"$work/bus.log" &
bus_pid=$!
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"

xwayland=force
[ "${PV_SWAY_XWAYLAND:-}" = off ] && xwayland=disable
cat >"$work/sway.conf" <<CONF
xwayland $xwayland
output HEADLESS-1 resolution 1280x800 position 0 0
default_border none
focus_on_window_activation focus
exec sh -c 'echo "\$DISPLAY" > "\$XDG_RUNTIME_DIR/display"'
CONF
XDG_CURRENT_DESKTOP=pvtest WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
sway_pid=$!

tries=0
# Without XWayland the file is written empty.
display_told() {
  if [ "$xwayland" = disable ]; then [ -e "$XDG_RUNTIME_DIR/display" ]; else [ -s "$XDG_RUNTIME_DIR/display" ]; fi
}
while ! display_told || [ ! -S "$XDG_RUNTIME_DIR/bus" ]; do
  if ! kill -0 "$sway_pid" 2>/dev/null || [ "$tries" -ge 400 ]; then
    echo "sway_launch: sway did not start" >&2
    cat "$work/sway.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
DISPLAY=$(cat "$XDG_RUNTIME_DIR/display")
while [ -n "$DISPLAY" ] && [ ! -S "/tmp/.X11-unix/X${DISPLAY#:}" ] && [ "$tries" -lt 400 ]; do
  tries=$((tries + 1))
  sleep 0.05
done
# The socket is sway's; XWayland answers on it once it has started. A
# session ended before that leaves wlroots' starter of XWayland (a copy of
# sway) waiting for ever, with XWayland, after sway itself has gone.
if [ -n "$DISPLAY" ] && ! DISPLAY=$DISPLAY timeout 20 xprop -root >/dev/null 2>&1; then
  echo "sway_launch: XWayland did not answer on $DISPLAY" >&2
  cat "$work/sway.log" >&2
  exit 1
fi
WAYLAND_DISPLAY=$(cd "$XDG_RUNTIME_DIR" && ls wayland-* | grep -v lock | head -n 1)
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -n 1)
# The test's own start points XDG_RUNTIME_DIR elsewhere: the session's is
# kept apart for the programs it starts there.
export DISPLAY WAYLAND_DISPLAY SWAYSOCK XDG_CURRENT_DESKTOP=pvtest XDG_SESSION_TYPE=wayland
[ -n "$DISPLAY" ] || unset DISPLAY
export PV_SESSION_RUNTIME_DIR="$XDG_RUNTIME_DIR"
"$@"
