#!/usr/bin/env bash
# "Start at log-in" of the installed package through a session restart on
# Debian 12's Xfce: apt installs the package and the desktop into an
# overlay of the minimal Debian 12 root, a new user's xfce4-session runs on
# a private X server, the user starts the program from its menu entry,
# goes through its set-up and turns the option on in Settings, as an
# assistive technology sees the window (AT-SPI), logs out and in again; the
# session manager then starts the program the entry names once, the
# installed one, with the session's environment.
#
#   x11_installed_autostart.sh DEB TEST_MODELS
#
# DEB is the Debian 12 package of the test models' record, TEST_MODELS the
# folder of those models. Runs as root on a display of its own
# (xvfb_launch.sh), in a mount namespace of its own: the cached root never
# changes and nothing outlives the test.
set -u
DEB=$1
MODELS=$2
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
# shellcheck source=../support/real_program.sh
. "$SUPPORT/real_program.sh"
# shellcheck source=../support/root_overlay.sh
. "$SUPPORT/root_overlay.sh"
fail() { fail_with_logs x11_installed_autostart 30 "$@"; }
note() { echo "x11_installed_autostart: $*"; }

[ "$(id -u)" -eq 0 ] || fail "installing a package into a root needs root"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -f "$DEB" ] || fail "no package at $DEB"
need_tools unshare chroot mount xdotool

if [ "${PV_AUTOSTART_PART:-}" != inside ]; then
  R=$("$SUPPORT/debian_root.sh" bookworm --path)
  [ -f "$R/.parlovance-ready" ] || fail "the bookworm root $R is not made (tests/support/debian_root.sh bookworm)"
  exec env PV_AUTOSTART_PART=inside PV_AUTOSTART_ROOT="$R" \
    unshare --mount --propagation private --pid --fork --kill-child=TERM --mount-proc "$0" "$@"
fi

R=$PV_AUTOSTART_ROOT
WORK=$(mktemp -d /tmp/pv-autostart-XXXXXX) || fail "no work folder"
M=$WORK/root
cleanup() {
  stop_root_processes
  remove_root_overlay
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_root_overlay "$R" bookworm
# The host's X socket; the session's own runtime folders.
mount --bind /tmp "$M/tmp" && mount -t tmpfs -o mode=755 pvrun "$M/run" || fail "cannot bind /tmp into the root"
cp "$DEB" "$M/var/tmp/parlovance.deb" && cp "$SUPPORT/accessible_control.py" "$M/var/tmp/" ||
  fail "cannot copy the package and the accessibility helper into the root"
started=$SECONDS
in_root apt-get update >"$WORK/apt-update.out" 2>&1 || fail "apt-get update failed in the root"
# The desktop's core as its session needs it, and the package.
in_root apt-get install -y --no-install-recommends xfce4-session xfwm4 xfce4-panel xfce4-settings xfconf \
  dbus-x11 dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0 /var/tmp/parlovance.deb >"$WORK/apt-install.out" 2>&1 ||
  fail "apt could not install the desktop and the package: $(tail -n 5 "$WORK/apt-install.out")"
note "installed $(in_root dpkg-query -W -f '${Package} ${Version}, ' parlovance xfce4-session) in $((SECONDS - started)) s"

# A new user, whose session has a runtime folder as a login gives.
in_root useradd --create-home --uid 4321 pvautostart || fail "cannot create the user"
USER_HOME=$M/home/pvautostart
RUNTIME=$M/run/user/4321
mkdir -p "$RUNTIME" && chown 4321:4321 "$RUNTIME" && chmod 700 "$RUNTIME"
# The weightless model under the file name the package's record gives it.
mkdir -p "$USER_HOME/.local/share/Parlovance/models/installed"
cp "$MODELS/for-tests-ggml-base.bin" "$USER_HOME/.local/share/Parlovance/models/installed/ggml-base-q8_0.bin" &&
  chown -R 4321:4321 "$USER_HOME/.local" || fail "cannot give the user the test model"
as_user() {
  chroot --userspec=4321:4321 "$M" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/pvautostart USER=pvautostart \
    LOGNAME=pvautostart DISPLAY="$DISPLAY" XDG_RUNTIME_DIR=/run/user/4321 LANG=C.UTF-8 "$@"
}
# Starts that came up: the line each start prints once its runtime is
# found, wherever its output went (the menu's start, the sessions').
starts() { cat "$WORK"/*.out 2>/dev/null | grep -c '^\[Parlovance runtime\] {'; }

# The installed program's processes (its servers are other programs).
INSTALLED=$(in_root readlink -f /usr/bin/parlovance)
program_pids() {
  local pid
  for pid in $(pgrep -u 4321); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$M$INSTALLED" ] && echo "$pid"
  done
}
program_runs() { [ -n "$(program_pids)" ]; }
session_pid() { pgrep -u 4321 -x xfce4-session; }
SESSIONS=0
start_session() {
  SESSIONS=$((SESSIONS + 1))
  as_user dbus-run-session -- xfce4-session >"$WORK/session-$SESSIONS.out" 2>&1 &
  wait_for 60 eval '[ -n "$(session_pid)" ] && pgrep -u 4321 -x xfwm4 >/dev/null' ||
    fail "session $SESSIONS did not come up"
}

# COMMAND as the panel runs it, with the environment the session gave it.
from_panel() {
  local panel environment
  panel=$(pgrep -u 4321 -x xfce4-panel | head -n 1)
  [ -n "$panel" ] && mapfile -d '' environment <"/proc/$panel/environ" || fail "no panel runs"
  chroot --userspec=4321:4321 "$M" env -i "${environment[@]}" "$@"
}

start_session
wait_for 60 eval 'pgrep -u 4321 -x xfce4-panel >/dev/null' || fail "the session has no panel"
# The user's assistive technology, started with the session, turns the
# session's accessibility on; the program shows its widgets to it.
ui() { from_panel python3 /var/tmp/accessible_control.py "$@"; }
ui enable || fail "cannot turn the session's accessibility on"
# The user starts the program from its menu entry.
read -r -a words <<<"$(sed -n 's/^Exec=//p' "$M/usr/share/applications/org.parlovance.Parlovance.desktop" | head -n 1 |
  sed 's/ *%[fFuUick]//g')"
from_panel "${words[@]}" >"$WORK/menu-start.out" 2>&1 &
wait_for 60 eval '[ "$(starts)" -ge 1 ]' || fail "the program did not start from its menu entry"
inits=$(starts)
pid=$(program_pids)
# The first start's set-up, each page's button pressed (holding the
# shortcut and Ctrl+Space are its first choices), the language clicked.
for button in "Get started" Continue Continue; do
  ui press "$pid" "push button" "$button" gone >>"$WORK/ui.out" 2>&1 || fail "set-up: $(tail -n 1 "$WORK/ui.out")"
done
xy=$(ui where "$pid" label English 2>>"$WORK/ui.out") || fail "set-up: $(tail -n 1 "$WORK/ui.out")"
# shellcheck disable=SC2086  # the two numbers
xdotool mousemove $xy click 1
ui press "$pid" "push button" Finish gone >>"$WORK/ui.out" 2>&1 || fail "set-up: $(tail -n 1 "$WORK/ui.out")"
# The user turns on "Start at log-in" on the Settings tab.
ENTRY=$USER_HOME/.config/autostart/parlovance.desktop
[ ! -e "$ENTRY" ] || fail "an autostart entry was there before the user asked for one"
ui press "$pid" "push button" Settings >>"$WORK/ui.out" 2>&1 &&
  ui press "$pid" "check box" "Start at log-in" checked >>"$WORK/ui.out" 2>&1 ||
  fail "Settings: $(tail -n 1 "$WORK/ui.out")"
[ -f "$ENTRY" ] || fail "the Settings toggle wrote no autostart entry"
grep -qx 'Exec="/usr/bin/parlovance" --background' "$ENTRY" ||
  fail "the entry the Settings toggle wrote does not start the installed program: $(cat "$ENTRY")"
note "Settings' \"Start at log-in\" wrote $(grep '^Exec=' "$ENTRY")"

# Log out as the panel's menu does; the program ends with the session.
from_panel xfce4-session-logout --logout --fast >"$WORK/logout.out" 2>&1
wait_for 30 eval '[ -z "$(session_pid)" ]' || fail "the session did not end"
wait_for 30 eval '! program_runs' || fail "the program outlived the session: $(program_pids)"
note "session 1 ended, and the program with it"

start_session
wait_for 60 eval '[ "$(starts)" -gt "$inits" ]' || fail "the session did not start the program"
sleep 5
pids=$(program_pids)
[ "$(wc -w <<<"$pids")" -eq 1 ] || fail "not one program runs after the log-in: $pids"
[ "$(starts)" -eq $((inits + 1)) ] || fail "the program started $(($(starts) - inits)) times"
parent=$(ps -o ppid= -p "$pids" | tr -d ' ')
[ "$parent" = "$(session_pid)" ] || fail "the program was started by $(ps -o comm= -p "$parent"), not the session"
args=$(tr '\0' ' ' <"/proc/$pids/cmdline")
[ "$args" = "/usr/bin/parlovance --background " ] || fail "the program was started as: $args"
names=$(tr '\0' '\n' <"/proc/$pids/environ" | cut -d= -f1 | sort | tr '\n' ' ')
for name in DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER XDG_RUNTIME_DIR HOME; do
  grep -qw "$name" <<<"$names" || fail "the program's environment lacks the session's $name: $names"
done
note "session 2 started the installed program once ($INSTALLED, as: $args) with the session's environment: $names"
echo "x11_installed_autostart: ok"
