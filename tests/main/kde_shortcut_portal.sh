#!/bin/bash
# The hotkey through the shortcut portal of a real KDE Plasma 5.27 session:
# headless KWin with XWayland, the real xdg-desktop-portal frontend over
# xdg-desktop-portal-kde, and the real program started as a user starts it.
# Two starts: each binds the shortcuts without KDE's settings window, and a
# press of the shortcut in kglobalaccel reaches the program as Activated.
# KWin refuses root's session, so root runs it all as the test user pvkde.
#
#   kde_shortcut_portal.sh PROGRAM FAKES_DIR
set -u

EXE=$1
FAKES=$2
KDE_BACKEND=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
FRONTEND=/usr/libexec/xdg-desktop-portal
TEST_USER=pvkde
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin

. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs kde_shortcut_portal 25 "$@"; }

need_tools kwin_wayland dbus-daemon gdbus setpriv python3
[ -x "$KDE_BACKEND" ] || fail "xdg-desktop-portal-kde is missing (scripts/install-deps.sh installs it)"
[ -x "$FRONTEND" ] || fail "xdg-desktop-portal is missing (scripts/install-deps.sh installs it)"
[ -x "$EXE" ] || fail "no program at $EXE"

if [ "$(id -u)" -eq 0 ]; then
  id "$TEST_USER" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$TEST_USER" ||
    fail "cannot create the test user $TEST_USER"
  exec setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --clear-groups \
    env -i PATH="$PATH" USER="$TEST_USER" LOGNAME="$TEST_USER" HOME=/tmp TMPDIR="${TMPDIR:-/tmp}" "$0" "$@"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-kde-XXXXXX") || fail "no temporary folder"
chmod 700 "$WORK"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "${PV_KDE_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

use_temporary_home "$WORK" || fail "cannot make the temporary home"
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
export WAYLAND_DISPLAY=pvkde-$$
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
unset DISPLAY QT_QPA_PLATFORM

# The installed kwin_wayland carries a file capability, which a session
# without it may not execute; a plain copy runs.
cp "$(command -v kwin_wayland)" "$WORK/kwin_wayland" || fail "cannot copy kwin_wayland"
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >"$WORK/bus.out" 2>&1 &
PIDS+=($!)
wait_for 10 test -S "$XDG_RUNTIME_DIR/bus" || fail "the session bus did not start"
printf '#!/bin/sh\necho "$DISPLAY" > "%s/display"\nexec sleep infinity\n' "$WORK" >"$WORK/inner.sh"
chmod 755 "$WORK/inner.sh"
QT_LOGGING_RULES="kwin_*.debug=false" "$WORK/kwin_wayland" --virtual --width 1280 --height 800 \
  --socket "$WAYLAND_DISPLAY" --xwayland --exit-with-session "$WORK/inner.sh" >"$WORK/kwin.out" 2>&1 &
PIDS+=($!)
wait_for 60 test -s "$WORK/display" || fail "KWin did not start its XWayland"
export DISPLAY=$(cat "$WORK/display")

on_bus() {
  gdbus call --session -d org.freedesktop.DBus -o / -m org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null |
    grep -q true
}
QT_QPA_PLATFORM=wayland "$KDE_BACKEND" >"$WORK/backend.out" 2>&1 &
PIDS+=($!)
wait_for 30 on_bus org.freedesktop.impl.portal.desktop.kde || fail "xdg-desktop-portal-kde did not start"
mkdir -p "$WORK/portals" && cp /usr/share/xdg-desktop-portal/portals/kde.portal "$WORK/portals/" ||
  fail "no kde.portal"
XDG_DESKTOP_PORTAL_DIR=$WORK/portals "$FRONTEND" >"$WORK/frontend.out" 2>&1 &
PIDS+=($!)
wait_for 30 on_bus org.freedesktop.portal.Desktop || fail "xdg-desktop-portal did not start"

DATA=$XDG_DATA_HOME/Parlovance
TRACE=$DATA/boot-trace.log
APPDIR=$WORK/app
ENTRY=$APPDIR/parlovance.exe
seal_runtime_package "$APPDIR" "$FAKES" || fail "cannot lay out the runtime package from $FAKES"
mkdir -p "$DATA/models/installed" && cp "$FAKES/models/ggml-large-v3-q5_0.bin" "$DATA/models/installed/" ||
  fail "no stand-in model"

events() { cat "$DATA"/*.log 2>/dev/null; }
count_events() { events | grep -c -- "\"event\": \"$1\""; }
bound_with_press_to_talk() {
  [ "$(events | grep '"event": "hotkeys.portal_bound"' | grep -c '"press_to_talk"')" -ge "$1" ]
}
activated_at_least() { [ "$(count_events hotkey.portal.activated)" -ge "$1" ]; }
app_gone() { ! kill -0 "$APP_PID" 2>/dev/null; }

for run in 1 2; do
  (exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
  PIDS+=($APP_PID)
  wait_for 90 bound_with_press_to_talk "$run" ||
    fail "start $run: the portal bound no hold-to-talk shortcut: $(events | grep hotkeys.portal_bind | tail -n 1)"
  # kglobalaccel runs the shortcut as a key press does.
  gdbus call --session -d org.kde.kglobalaccel -o /component/parlovance_shortcuts \
    -m org.kde.kglobalaccel.Component.invokeShortcut press_to_talk >/dev/null ||
    fail "start $run: kglobalaccel does not know our shortcuts"
  wait_for 20 activated_at_least "$run" || fail "start $run: the shortcut's press never reached the program"
  (exec -a "$ENTRY" "$EXE" --quit-existing >>"$WORK/quit.out" 2>&1)
  wait_for 60 app_gone || fail "start $run: the program did not quit"
done

# KDE's BindShortcuts only opens its settings window: never asked for.
grep -q "BindShortcuts called" "$WORK/backend.out" && fail "the program asked KDE to bind its shortcuts again"
echo "kde_shortcut_portal: ok"
