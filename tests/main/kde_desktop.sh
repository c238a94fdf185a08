#!/bin/bash
# The program on a real KDE Plasma 5.27 session: headless KWin with
# XWayland, the real xdg-desktop-portal frontend over xdg-desktop-portal-kde,
# the program started as a user starts it with the recognition-server
# stand-in. Two starts: each binds the shortcuts without KDE's settings
# window, and a press of the shortcut in kglobalaccel reaches the program.
# Then ten dictations in a row by the toggle command (which a KDE custom
# shortcut runs) into a native Qt window, typed through KDE's RemoteDesktop
# portal, each with another user clipboard that must come back and never be
# pasted, and one into xterm; what the command says and what History marks.
# KWin refuses root's session, so root runs it all as the test user pvkde.
#
#   kde_desktop.sh PROGRAM FAKES_DIR DECRYPT_CONFIG_PY
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
ROUNDS=${PV_KDE_ROUNDS:-10}
SPOKEN="plasma six words"
KDE_BACKEND=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
FRONTEND=/usr/libexec/xdg-desktop-portal
TEST_USER=pvkde
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin

. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs kde_desktop 25 "$@"; }

need_tools kwin_wayland dbus-daemon gdbus setpriv python3 pulseaudio pactl paplay xterm wl-copy wl-paste sqlite3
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

EVENTS=$DATA/system-audio-trace.log
export PV_FAKE_WHISPER_TEXT=" $SPOKEN"
start_test_sound_server "$WORK" || fail "the sound server did not start with its null sink as the microphone"
PIDS+=($PULSE_PID)
TONE=$WORK/tone.wav
python3 - "$TONE" <<'PY' || fail "cannot write the tone"
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * 220 * i / 16000)))
                           for i in range(16000 * 2)))
PY

start_app() {
  (exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
  PIDS+=($APP_PID)
}
quit_app() {
  (exec -a "$ENTRY" "$EXE" --quit-existing >>"$WORK/quit.out" 2>&1)
  wait_for 60 app_gone || fail "the program did not quit"
}
cli() { (exec -a "$ENTRY" "$EXE" "$@"); }

# ---- the shortcut portal, at two starts ---------------------------------------
for run in 1 2; do
  start_app
  wait_for 90 bound_with_press_to_talk "$run" ||
    fail "start $run: the portal bound no hold-to-talk shortcut: $(events | grep hotkeys.portal_bind | tail -n 1)"
  [ "$run" -eq 2 ] && break
  # kglobalaccel runs the shortcut as a key press does.
  gdbus call --session -d org.kde.kglobalaccel -o /component/parlovance_shortcuts \
    -m org.kde.kglobalaccel.Component.invokeShortcut press_to_talk >/dev/null ||
    fail "kglobalaccel does not know our shortcuts"
  wait_for 20 activated_at_least 1 || fail "the shortcut's press never reached the program"
  quit_app
  # A user who has set the program up.
  plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" ||
    fail "cannot plant the settings of a set-up program"
done
# KDE's BindShortcuts only opens its settings window: never asked for.
grep -q "BindShortcuts called" "$WORK/backend.out" && fail "the program asked KDE to bind its shortcuts again"
wait_for 60 started 1 || fail "no finished start-up"

# ---- the windows, focused by a KWin script ------------------------------------
"$FAKES/paste_target" --wayland >"$WORK/qt-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^window " "$WORK/qt-target.out" || fail "the Qt window on Wayland did not show"
XTERM_OUT=$WORK/xterm-text
xterm -e sh -c 'stty -icanon -echo; : > "$0.ready"; exec cat > "$0"' "$XTERM_OUT" >"$WORK/xterm.out" 2>&1 &
PIDS+=($!)
wait_for 15 test -e "$XTERM_OUT.ready" || fail "xterm did not start"

# Activates the window whose class is CLASS.
focus() {
  local script=$WORK/focus-$RANDOM.js name=pvfocus$RANDOM
  cat >"$script" <<JS
var cs = workspace.clientList();
for (var i = 0; i < cs.length; i++)
  if (cs[i].resourceClass.toString() == "$1") workspace.activeClient = cs[i];
JS
  gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.loadScript "$script" "$name" >/dev/null &&
    gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.start >/dev/null ||
    fail "KWin did not run the focus script"
  gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.unloadScript "$name" >/dev/null
}

qt_count() { grep "^text " "$WORK/qt-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
xterm_count() { grep -o -- "$SPOKEN" "$XTERM_OUT" 2>/dev/null | wc -l; }
outcomes() { grep -c '"dictation.outcome"' "$EVENTS" 2>/dev/null; }
said() { sed 's/\x1b\[[0-9;]*m//g' "$WORK/$1-stop.out" | tr -s ' \n' ' '; }

# One dictation by the toggle command into WINDOW; waits until it shows the
# text once more and the user's clipboard is back.
dictate_into() {
  local window=$1 counter=$2 round=$3 before outcomes_before
  before=$($counter)
  outcomes_before=$(outcomes)
  wl-copy -- "user-clipboard-$window-$round" || fail "wl-copy failed"
  toggle_dictation "$window-$round" "$TONE" 1 ||
    fail "round $round: the dictation did not listen: $(cat "$WORK/$window-$round-start.out" 2>/dev/null)"
  [ "$STOP_CODE" -eq 0 ] || fail "round $round: dictate ended with $STOP_CODE: $(said "$window-$round")"
  arrived() { [ "$($counter)" -gt "$before" ]; }
  wait_for 20 arrived || fail "round $round: the text did not arrive in $window: $(said "$window-$round")"
  [ "$($counter)" -eq $((before + 1)) ] || fail "round $round: $window got the text $(($($counter) - before)) times"
  told() { [ "$(outcomes)" -gt "$outcomes_before" ]; }
  wait_for 10 told || fail "round $round: the program told no outcome"
  clipboard_back() { [ "$(wl-paste --no-newline 2>/dev/null)" = "user-clipboard-$window-$round" ]; }
  wait_for 10 clipboard_back ||
    fail "round $round: the user's clipboard did not come back: '$(wl-paste --no-newline 2>&1)'"
}

focus paste_target
for round in $(seq 1 "$ROUNDS"); do dictate_into qt qt_count "$round"; done
! grep -q "user-clipboard" "$WORK/qt-target.out" || fail "the Qt window got a stale clipboard"
echo "kde_desktop: Qt on Wayland: $ROUNDS of $ROUNDS dictations arrived; the command said: $(said qt-1)"

focus xterm
dictate_into xterm xterm_count 1
echo "kde_desktop: xterm: the dictation arrived; the command said: $(said xterm-1)"

# ---- what History marks, and the road the native window's texts took -----------
DB=$(find "$DATA" -name history.db -print -quit)
[ -n "$DB" ] || fail "no history database"
rows() { sqlite3 -readonly -cmd ".timeout 5000" "$DB" "SELECT count(*) FROM transcriptions WHERE $1;"; }
all_stored() { [ "$(rows "text LIKE '%$SPOKEN%'")" -eq $((ROUNDS + 1)) ]; }
wait_for 15 all_stored || fail "History holds $(rows 1) dictations, not $((ROUNDS + 1))"
echo "kde_desktop: History marks (typed|reason): $(sqlite3 -readonly "$DB" "SELECT typed, not_typed_reason FROM transcriptions;" | sort | uniq -c | tr -s ' \n' ' ')"
[ "$(rows "typed = 0")" -eq 0 ] || fail "History marks a delivered dictation not typed"
portal=$(grep -o '"event": *"write_completed"[^}]*"road": *"portal"' "$EVENTS" | wc -l)
[ "$portal" -eq "$ROUNDS" ] || fail "$portal of $ROUNDS texts into the Qt window went through KDE's portal"
quit_app
echo "kde_desktop: ok"
