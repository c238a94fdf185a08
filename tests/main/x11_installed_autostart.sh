#!/usr/bin/env bash
# "Start at log-in" of the installed package through a session restart on
# Debian 12's Xfce: apt installs the package and the desktop into an
# overlay of the minimal Debian 12 root, a new user's xfce4-session runs on
# a private X server, the user starts the program from its menu entry,
# goes through its set-up and turns the option on in Settings, as an
# assistive technology sees the window (AT-SPI), logs out and in again; the
# session manager then starts the program the entry names once, the
# installed one, with the session's environment, and a held Ctrl+Space
# into xfce4-terminal gives the chosen model's words there, told sent.
#
#   x11_installed_autostart.sh DEB TEST_MODELS SPEAKING_MODEL
#
# DEB is the Debian 12 package of the test models' record, TEST_MODELS the
# folder of its weightless model, SPEAKING_MODEL the made-up model it
# records as small. Runs as root on a display of its own
# (xvfb_launch.sh), in a mount namespace of its own: the cached root never
# changes and nothing outlives the test.
set -u
DEB=$1
MODELS=$2
SPEAKING_MODEL=$3
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
# shellcheck source=../support/real_program.sh
. "$SUPPORT/real_program.sh"
# shellcheck source=../support/root_overlay.sh
. "$SUPPORT/root_overlay.sh"
# shellcheck source=../support/package_archives.sh
. "$SUPPORT/package_archives.sh"
# shellcheck source=../support/x11_held_dictation.sh
. "$SUPPORT/x11_held_dictation.sh"
# shellcheck source=../support/accessible_set_up.sh
. "$SUPPORT/accessible_set_up.sh"
fail() { fail_with_logs x11_installed_autostart 60 "$@"; }
note() { echo "x11_installed_autostart: $*"; }

[ "$(id -u)" -eq 0 ] || fail "installing a package into a root needs root"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -f "$DEB" ] || fail "no package at $DEB"
need_tools unshare chroot mount xdotool setpriv pulseaudio pactl paplay espeak-ng sqlite3

enter_root_namespace bookworm "$@"
R=$PV_ROOT_PATH
WORK=$(mktemp -d /tmp/pv-autostart-XXXXXX) || fail "no work folder"
# The user's sound server runs outside the root, its socket inside.
chmod 711 "$WORK"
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
root_apt bookworm update >"$WORK/apt-update.out" 2>&1 || fail "apt-get update failed in the root"
# The desktop's core as its session needs it, and the package.
root_apt bookworm install -y --no-install-recommends xfce4-session xfwm4 xfce4-panel xfce4-settings xfconf \
  dbus-x11 dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0 xfce4-terminal /var/tmp/parlovance.deb >"$WORK/apt-install.out" 2>&1 ||
  fail "apt could not install the desktop and the package: $(tail -n 5 "$WORK/apt-install.out")"
note "installed $(in_root dpkg-query -W -f '${Package} ${Version}, ' parlovance xfce4-session) in $((SECONDS - started)) s"

# A new user, whose session has a runtime folder as a login gives.
in_root useradd --create-home --uid 4321 pvautostart || fail "cannot create the user"
USER_HOME=$M/home/pvautostart
RUNTIME=$M/run/user/4321
mkdir -p "$RUNTIME" && chown 4321:4321 "$RUNTIME" && chmod 700 "$RUNTIME"
# The package's record's models under the names it gives them: the
# weightless one as base, the one that always says the same words as small.
DATA=$USER_HOME/.local/share/Parlovance
TRACE=$DATA/system-audio-trace.log
mkdir -p "$DATA/models/installed"
cp "$MODELS/for-tests-ggml-base.bin" "$DATA/models/installed/ggml-base-q8_0.bin" &&
  cp "$SPEAKING_MODEL" "$DATA/models/installed/ggml-small-q8_0.bin" &&
  chown -R 4321:4321 "$USER_HOME/.local" || fail "cannot give the user the test models"
# The user's sound server, whose microphone hears what is played into
# pv_test_sink, where the session's programs find it.
"$SUPPORT/reach_for_user.sh" 4321:4321 setpriv --reuid=4321 --regid=4321 --clear-groups \
  env -i PATH="$PATH" HOME="$RUNTIME" \
  bash -c '. "$1" && start_test_sound_server "$2"' _ "$SUPPORT/real_program.sh" "$RUNTIME" ||
  fail "the user's sound server did not start: $(cat "$RUNTIME/pulse.out" 2>/dev/null)"
export PULSE_SERVER=unix:$RUNTIME/pulse/native
TONE=$WORK/speech.wav
espeak-ng -v en -s 150 -w "$TONE" "The program started at log-in hears this." || fail "espeak-ng cannot speak"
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
# A control not found: what the window showed instead, kept with the logs.
ui_fail() {
  ui tree "$pid" >"$WORK/ui-tree.out" 2>&1
  fail "$1: $(tail -n 1 "$WORK/ui.out")"
}
# The user starts the program from its menu entry.
read -r -a words <<<"$(sed -n 's/^Exec=//p' "$M/usr/share/applications/org.parlovance.Parlovance.desktop" | head -n 1 |
  sed 's/ *%[fFuUick]//g')"
from_panel "${words[@]}" >"$WORK/menu-start.out" 2>&1 &
wait_for 60 eval '[ "$(starts)" -ge 1 ]' || fail "the program did not start from its menu entry"
inits=$(starts)
pid=$(program_pids)
go_through_set_up "$pid" "$WORK/ui.out"
# The user turns on "Start at log-in" on the Settings tab.
ENTRY=$USER_HOME/.config/autostart/parlovance.desktop
[ ! -e "$ENTRY" ] || fail "an autostart entry was there before the user asked for one"
ui press "$pid" "push button" Settings >>"$WORK/ui.out" 2>&1 &&
  ui press "$pid" "check box" "Start at log-in" checked >>"$WORK/ui.out" 2>&1 ||
  ui_fail Settings
[ -f "$ENTRY" ] || fail "the Settings toggle wrote no autostart entry"
grep -qx 'Exec="/usr/bin/parlovance" --background' "$ENTRY" ||
  fail "the entry the Settings toggle wrote does not start the installed program: $(cat "$ENTRY")"
note "Settings' \"Start at log-in\" wrote $(grep '^Exec=' "$ENTRY")"
# The model that gives words, chosen on the Models tab with the pointer.
ui press "$pid" "push button" Models >>"$WORK/ui.out" 2>&1 &&
  xy=$(ui where "$pid" "check box" "Use this model" 2>>"$WORK/ui.out") || ui_fail Models
activations=$(count_in_trace '"transcription_model.activation_finished".*"ok": *true')
# shellcheck disable=SC2086  # the two numbers
xdotool mousemove $xy click 1
chosen() { [ "$(count_in_trace '"transcription_model.activation_finished".*"ok": *true')" -gt "$activations" ]; }
wait_for 60 chosen || fail "Models: the click chose no model: $(grep activation "$TRACE" | tail -n 2)"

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

# One held dictation into the session's terminal, from the program the
# session started: the model's words arrive once and are told sent.
TYPED=/home/pvautostart/typed.txt
from_panel xfce4-terminal --disable-server -x sh -c "stty raw -echo; : > $TYPED.ready; exec cat > $TYPED" \
  >"$WORK/terminal.out" 2>&1 &
wait_for 30 test -e "$M$TYPED.ready" || fail "xfce4-terminal did not run its command"
terminal=$(xdotool search --onlyvisible --class xfce4-terminal | tail -n 1)
[ -n "$terminal" ] || fail "no xfce4-terminal window"
focus_window "$terminal"
held_dictation 60
DB=$(find "$DATA" -name history.db -print -quit)
kept=$(sqlite3 -readonly -cmd ".timeout 5000" "$DB" "SELECT text FROM transcriptions ORDER BY created_at DESC LIMIT 1;")
[ "$(wc -w <<<"$kept")" -eq 20 ] || fail "History keeps '$kept', not the model's twenty words; told $(last_outcome)"
# The program puts a space after each dictation, for the next one.
arrived() { [ "$(cat "$M$TYPED")" = "$kept " ]; }
wait_for 15 arrived || fail "the terminal holds '$(cat "$M$TYPED")', not '$kept '; told $(last_outcome)"
last_told_delivered || fail "the text arrived but was told $(last_outcome)"
note "a held dictation from the program the session started arrived in xfce4-terminal, told sent: $kept"
echo "x11_installed_autostart: ok"
