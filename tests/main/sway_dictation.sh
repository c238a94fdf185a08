#!/usr/bin/env bash
# The program itself on a headless sway, dictating as a user does: sway's
# own key binding runs "parlovance dictate --press" and "--release" on the
# hold of Ctrl+Space, which a virtual keyboard presses while a tone plays
# into the microphone; the recognition-server stand-in gives the text. Ten
# dictations in a row go into foot and into a Qt window on Wayland, and
# five into a GTK window on Wayland that reads the clipboard whenever it
# changes, each with another clipboard of the user's that must come back
# and never be pasted, each told as sent, while clipboard managers read
# every change; with XWayland one more goes into xterm. Then the toggle command's
# own answer, what History marks, and that the text into native windows
# went through the program's delivery and no other road; a text of 600
# characters into the GTK window's lines, byte for byte; a 100 MiB clipboard
# of the user's back after a dictation, still served after a reader quit
# halfway through it; a dictation whose window closed during the hold sent
# nowhere and kept; a 4K picture copied in a Qt window on Wayland, every
# format back after a dictation into it and after quit.
#
#   sway_dictation.sh PARLOVANCE FAKES_DIR DECRYPT_CONFIG_PY
#
# Runs in a private sway session (tests/support/sway_launch.sh; with
# PV_SWAY_XWAYLAND=off, one without XWayland) with a private PulseAudio.
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
ROUNDS=${PV_SWAY_ROUNDS:-10}
GTK_ROUNDS=${PV_SWAY_GTK_ROUNDS:-5}
GI_PYTHON=/usr/bin/python3  # Debian's, which has GTK's bindings
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
SPOKEN="wayland six words"

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
# shellcheck source=../support/sway_session.sh
. "$SUPPORT/sway_session.sh"
# shellcheck source=../support/long_dictation.sh
. "$SUPPORT/long_dictation.sh"
# shellcheck source=../support/clipboard_digests.sh
. "$SUPPORT/clipboard_digests.sh"
# shellcheck source=../support/large_clipboard_rounds.sh
. "$SUPPORT/large_clipboard_rounds.sh"
TEST_NAME=sway_dictation
fail() { fail_with_logs sway_dictation 30 "$@"; }
note() { echo "sway_dictation: $*"; }

need_tools pulseaudio pactl paplay swaymsg foot wl-copy wl-paste sqlite3 python3
[ -n "${WAYLAND_DISPLAY:-}" ] || fail "no Wayland session: run through tests/support/sway_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"
"$GI_PYTHON" -c 'import gi; gi.require_version("Gtk", "3.0"); from gi.repository import Gtk' 2>/dev/null ||
  fail "GTK's Python bindings are missing (scripts/install-deps.sh installs them)"
XWAYLAND=${DISPLAY:+yes}
[ -z "$XWAYLAND" ] || need_tools xterm
SESSION_RUNTIME=$XDG_RUNTIME_DIR

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-sway-dictation-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
KEYS_PID=
TARGET_PIDS=
cleanup() {
  swaymsg -q -- unbindsym --release Ctrl+space 2>/dev/null
  swaymsg -q -- unbindsym Ctrl+space 2>/dev/null
  exec 3>&- 2>/dev/null
  for pid in $APP_PID $KEYS_PID $TARGET_PIDS; do kill "$pid" 2>/dev/null; done
  # The program's children (the recognition server) run from the temporary home.
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  # The session's folder goes with the session: PV_SWAY_KEEP=FOLDER keeps a copy.
  [ -z "${PV_SWAY_KEEP:-}" ] || cp -a "$WORK" "$PV_SWAY_KEEP" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

use_temporary_home "$WORK" || fail "cannot make the temporary home"
# The session's Wayland socket and bus are in its own runtime folder.
export XDG_RUNTIME_DIR=$SESSION_RUNTIME
mkdir -p "$WORK/media" "$WORK/bin" "$WORK/commands"
DATA=$XDG_DATA_HOME/Parlovance
TRACE=$DATA/boot-trace.log
EVENTS=$DATA/system-audio-trace.log
export PV_FAKE_WHISPER_TEXT=" $SPOKEN"
PV_FAKE_WHISPER_SCRIPT=$(long_dictation_script) || fail "cannot write the stand-in's script"
export PV_FAKE_WHISPER_SCRIPT

# ---- a sound server whose microphone hears what is played -----------------
start_test_sound_server "$WORK" || fail "the sound server did not start with its null sink as the microphone"
TONE=$WORK/media/tone.wav
python3 - "$TONE" <<'EOF' || fail "cannot write the tone"
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * 220 * i / 16000)))
                           for i in range(16000 * 3)))
EOF

# ---- the program, installed with the recognition-server stand-in ----------
APPDIR=$WORK/app
ENTRY=$APPDIR/parlovance.exe
seal_runtime_package "$APPDIR" "$FAKES" || fail "cannot lay out the runtime package from $FAKES"
mkdir -p "$DATA/models/installed"
cp "$FAKES"/models/*.bin "$DATA/models/installed/" || fail "no stand-in model in $FAKES/models"

start_app() {
  (exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}
start_and_wait() { start_and_wait_for 60 || fail "no finished start-up"; }
quit_app() {
  (exec -a "$ENTRY" "$EXE" --quit-existing >>"$WORK/quit.out" 2>&1)
  wait_for 30 app_gone || fail "the program did not quit"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}

# A user who has set the program up: the first start made the settings.
start_and_wait
quit_app
plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" ||
  fail "cannot plant the settings of a set-up program"
start_and_wait
note "started"

# ---- its windows carry the menu entry's id ------------------------------------
# On Wayland the app id is the entry's name; through XWayland (where the
# bubble is a window sway does not manage) the X windows name it as GTK's
# application id and have its StartupWMClass as X class.
ENTRY_FILE=$SUPPORT/../../packaging/org.parlovance.Parlovance.desktop
wm_class=$(sed -n 's/^StartupWMClass=//p' "$ENTRY_FILE")
[ -n "$wm_class" ] || fail "the menu entry names no StartupWMClass"
window_ids() {
  if [ -n "$XWAYLAND" ]; then
    local w
    for w in $(xdotool search --all --pid "$APP_PID" 2>/dev/null); do
      xprop -id "$w" _GTK_APPLICATION_ID WM_CLASS 2>/dev/null | tr -d '",' |
        awk '/^_GTK_APPLICATION_ID.* = / {id = $NF} /^WM_CLASS.* = / {class = $NF} END {if (id != "" || class != "") print (id == "" ? "-" : id), (class == "" ? "-" : class)}'
    done
    return
  fi
  swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    if n.get("pid") == int(sys.argv[1]):
        print("%s %s" % (n.get("app_id") or "-", (n.get("window_properties") or {}).get("class") or "-"))
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        walk(c)
walk(json.load(sys.stdin))' "$APP_PID"
}
wait_for 15 eval '[ -n "$(window_ids)" ]' || fail "no window of the program is seen"
while read -r app_id class; do
  [ "$app_id" = - ] || [ "$app_id" = org.parlovance.Parlovance ] || fail "a window's app id is $app_id"
  [ "$class" = - ] || [ "$class" = "$wm_class" ] || fail "a window's X class is $class, the entry's $wm_class"
done < <(window_ids)
note "its windows: $(window_ids | sort -u | tr '\n' ' ')"

# ---- "parlovance" on the path of sway's bindings, for this home ------------
write_binding_command "$WORK/bin/parlovance" || fail "cannot write the bindings' command"
swaymsg -q -- bindsym --no-repeat Ctrl+space exec "$WORK/bin/parlovance dictate --press" ||
  fail "sway refused the press binding"
swaymsg -q -- bindsym --release Ctrl+space exec "$WORK/bin/parlovance dictate --release" ||
  fail "sway refused the release binding"

# ---- the keyboard, and the windows the text goes to ------------------------
mkfifo "$WORK/keys.in"
"$FAKES/virtual_keyboard" <"$WORK/keys.in" >"$WORK/keyboard.out" 2>&1 &
KEYS_PID=$!
exec 3>"$WORK/keys.in"
wait_for 10 grep -qx ready "$WORK/keyboard.out" || fail "the virtual keyboard did not start"

FOOT_OUT=$WORK/foot-text
foot -- sh -c 'stty -icanon -echo; : > "$0.ready"; exec cat > "$0"' "$FOOT_OUT" \
  >"$WORK/foot.out" 2>&1 &
TARGET_PIDS="$TARGET_PIDS $!"
wait_for 15 test -e "$FOOT_OUT.ready" || fail "foot did not start"

"$FAKES/paste_target" --wayland >"$WORK/qt-target.out" 2>&1 &
TARGET_PIDS="$TARGET_PIDS $!"
wait_for 15 grep -q "^window " "$WORK/qt-target.out" || fail "the Qt window on Wayland did not show"

# A GTK window on Wayland that reads the clipboard whenever it changes, as
# many editors do, and clipboard managers that read every change too: one
# through data control, as the wlroots desktops' managers do, and with
# XWayland an X client, which sees the clipboard while an X window has the
# focus. No read of theirs is the paste.
"$GI_PYTHON" "$SUPPORT/gtk_paste_target.py" --read-on-change --multi-line "$WORK/gtk-field" </dev/null \
  >"$WORK/gtk-target.out" 2>&1 &
TARGET_PIDS="$TARGET_PIDS $!"
wait_for 15 grep -q "^window" "$WORK/gtk-target.out" || fail "the GTK window on Wayland did not show"
wl-copy -- "before the watchers" || fail "wl-copy failed"
"$GI_PYTHON" "$SUPPORT/clipboard_watcher.py" --data-control >"$WORK/watcher.out" 2>&1 &
TARGET_PIDS="$TARGET_PIDS $!"
wait_for 15 grep -qs "^watching" "$WORK/watcher.out" || fail "the data control clipboard watcher did not start"
if [ -n "$XWAYLAND" ]; then
  GDK_BACKEND=x11 "$GI_PYTHON" "$SUPPORT/clipboard_watcher.py" >"$WORK/x-watcher.out" 2>&1 &
  TARGET_PIDS="$TARGET_PIDS $!"
  wait_for 15 grep -qs "^watching" "$WORK/x-watcher.out" || fail "the X clipboard watcher did not start"
fi

if [ -n "$XWAYLAND" ]; then
  XTERM_OUT=$WORK/xterm-text
  xterm -e sh -c 'stty -icanon -echo; : > "$0.ready"; exec cat > "$0"' "$XTERM_OUT" \
    >"$WORK/xterm.out" 2>&1 &
  TARGET_PIDS="$TARGET_PIDS $!"
  wait_for 15 test -e "$XTERM_OUT.ready" || fail "xterm did not start"
fi

focus() { sway_focus "$@"; }

# How many times the spoken text is in what the window got.
foot_count() { grep -o -- "$SPOKEN" "$FOOT_OUT" 2>/dev/null | wc -l; }
xterm_count() { grep -o -- "$SPOKEN" "$XTERM_OUT" 2>/dev/null | wc -l; }
# The Qt and GTK windows print their whole field after every change.
qt_count() { grep "^text " "$WORK/qt-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
gtk_count() { grep "^text " "$WORK/gtk-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
outcomes() { TRACE=$EVENTS count_in_trace '"dictation.outcome"'; }

# Every type the user's clipboard offers now with a digest of its bytes:
# the Wayland selection, or (X) the X clipboard without X bookkeeping.
clipboard_types() {
  if [ "${1:-}" = x ]; then x_clipboard_types; else WL_PASTE=wl-paste wayland_clipboard_types; fi
}
# Set: the user's rich clipboard (RICH_ROAD x: on the X clipboard) that
# must come back type by type instead of a plain one each round.
RICH=
RICH_ROAD=

# One hold of Ctrl+Space with the tone played into the microphone; waits
# until the window shows the text once more and the user's clipboard is back.
hold_into() {
  local window=$1 counter=$2 round=$3 before holds
  before=$($counter)
  [ -n "$RICH" ] || wl-copy -- "user-clipboard-$window-$round" || fail "wl-copy failed"
  holds=$(grep -c -x done "$WORK/keyboard.out")
  local outcomes_before
  outcomes_before=$(outcomes)
  paplay --device=pv_test_sink "$TONE" &
  local tone=$!
  echo "hold 2500 29 57" >&3
  held() { [ "$(grep -c -x done "$WORK/keyboard.out")" -gt "$holds" ]; }
  # 2.5 s held and two compositor round trips, which a loaded machine
  # can stretch well past that.
  wait_for 30 held || fail "the keyboard did not hold the key"
  wait "$tone"
  arrived() { [ "$($counter)" -gt "$before" ]; }
  wait_for 30 arrived || fail "round $round: the text did not arrive in $window"
  [ "$($counter)" -eq $((before + 1)) ] || fail "round $round: $window got the text $(($($counter) - before)) times"
  told() { [ "$(outcomes)" -gt "$outcomes_before" ]; }
  wait_for 10 told || fail "round $round: the program told no outcome"
  grep '"dictation.outcome"' "$EVENTS" | tail -n 1 | grep -qE '"(typed|sent)": *true' ||
    fail "round $round: the text arrived in $window but was told as not typed"
  if [ -n "$RICH" ]; then
    rich_back() { [ "$(clipboard_types $RICH_ROAD)" = "$RICH" ]; }
    wait_for 10 rich_back ||
      fail "round $round: the user's rich clipboard did not come back: $(clipboard_types $RICH_ROAD | tr '\n' ' ') instead of $(echo "$RICH" | tr '\n' ' ')"
    return
  fi
  clipboard_back() { [ "$(wl-paste --no-newline 2>/dev/null)" = "user-clipboard-$window-$round" ]; }
  wait_for 10 clipboard_back ||
    fail "round $round: the user's clipboard did not come back: '$(wl-paste --no-newline 2>&1)'"
}

focus app_id foot
for round in $(seq 1 "$ROUNDS"); do hold_into foot foot_count "$round"; done
! grep -q "user-clipboard" "$FOOT_OUT" || fail "foot got a stale clipboard: $(cat "$FOOT_OUT")"
note "foot: $ROUNDS of $ROUNDS dictations arrived"

focus app_id paste_target
for round in $(seq 1 "$ROUNDS"); do hold_into qt qt_count "$round"; done
! grep -q "user-clipboard" "$WORK/qt-target.out" || fail "the Qt window got a stale clipboard"
note "Qt on Wayland: $ROUNDS of $ROUNDS dictations arrived"

focus app_id gtk_paste_target.py
for round in $(seq 1 "$GTK_ROUNDS"); do hold_into gtk gtk_count "$round"; done
! grep "^text " "$WORK/gtk-target.out" | grep -q "user-clipboard" || fail "the GTK window got a stale clipboard"
grep -q "^read .*$SPOKEN" "$WORK/gtk-target.out" || fail "the GTK window never read a dictation as it changed"
grep -q "^read .*$SPOKEN" "$WORK/watcher.out" || fail "the data control clipboard watcher never read a dictation"
note "GTK on Wayland: $GTK_ROUNDS of $GTK_ROUNDS dictations arrived"


# The program chose X11 for its own windows; the programs it starts (the
# recognition server here) choose their own.
if [ -n "$XWAYLAND" ]; then
  grep -q '"x11_clipboard": *true' "$TRACE" "$EVENTS" 2>/dev/null || fail "the program's windows are not on X11"
  children=$(pgrep -P "$APP_PID")
  [ -n "$children" ] || fail "the program runs no child to look at"
  for child in $children; do
    ! tr '\0' '\n' <"/proc/$child/environ" | grep -q '^QT_QPA_PLATFORM=' ||
      fail "$(tr '\0' ' ' <"/proc/$child/cmdline") inherited the program's QT_QPA_PLATFORM"
  done
  note "children without the platform choice: $(echo $children | wc -w)"
fi

# The toggle command waits for the outcome and says where the text went:
# foot cannot tell whether a text field took it.
focus app_id foot
before=$(foot_count)
cli() { (exec -a "$ENTRY" "$EXE" "$@"); }
toggle_dictation toggle "$TONE" 1 || fail "the dictation did not listen: $(cat "$WORK/toggle-start.out" 2>/dev/null)"
[ "$STOP_CODE" -eq 0 ] || fail "dictate stop ended with $STOP_CODE: $(cat "$WORK/toggle-stop.out")"
grep -q "Dictation stopped · text sent to foot" "$WORK/toggle-stop.out" ||
  fail "the stop did not say where the text went: $(cat "$WORK/toggle-stop.out")"
toggled_arrived() { [ "$(foot_count)" -gt "$before" ]; }
wait_for 10 toggled_arrived || fail "the toggled dictation did not arrive in foot"
# The user's clipboard comes back after the toggle as after a hold; till
# then it holds the dictated text, which no later step may take for the
# user's.
toggle_clipboard_back() { [ "$(wl-paste --no-newline 2>/dev/null)" = "user-clipboard-gtk-$GTK_ROUNDS" ]; }
wait_for 10 toggle_clipboard_back ||
  fail "the user's clipboard did not come back after the toggle: '$(wl-paste --no-newline 2>&1)'"
note "toggle: $(sed 's/\x1b\[[0-9;]*m//g' "$WORK/toggle-stop.out" | tr -s ' ')"

if [ -n "$XWAYLAND" ]; then
  focus class XTerm
  hold_into xterm xterm_count 1
  # sway shows the X clipboard to X clients while an X window has the focus.
  grep -q "^read .*$SPOKEN" "$WORK/x-watcher.out" || fail "the X clipboard watcher never read the dictation into xterm"
  note "xterm: the dictation arrived"
fi

# ---- what the commands said ------------------------------------------------
HOLDS=$((ROUNDS * 2 + GTK_ROUNDS))
[ -z "$XWAYLAND" ] || HOLDS=$((HOLDS + 1))
# sway ran our press and release commands for every hold, and each of
# them answered at once, the release with what became of the text.
[ "$(grep -c '^run dictate --' "$WORK/bindings.out")" -eq $((HOLDS * 2)) ] ||
  fail "sway ran $(grep -c '^run dictate --' "$WORK/bindings.out") of $((HOLDS * 2)) commands"
answered() { [ "$(binding_answers)" -eq "$1" ]; }
wait_for 10 answered $((HOLDS * 2)) ||
  fail "$(find "$WORK/commands" -name '*.code' | wc -l) of $((HOLDS * 2)) commands answered"
said() { sed 's/\x1b\[[0-9;]*m//g' "$@" | tr -s ' '; }
! wrong=$(wrong_binding_answer) || fail "$wrong"
note "release commands: $(grep -l -- --release "$WORK"/commands/*.args | sed 's/args$/out/' | xargs cat |
  said | sort | uniq -c | tr -s ' \n' ' ')"

# ---- what History marks ----------------------------------------------------
DB=$(find "$DATA" -name history.db -print -quit)
[ -n "$DB" ] || fail "no history database"
TOTAL=$((HOLDS + 1))
rows() { sqlite3 -readonly -cmd ".timeout 5000" "$DB" "SELECT count(*) FROM transcriptions WHERE $1;"; }
all_stored() { [ "$(rows "text LIKE '%$SPOKEN%'")" -eq "$TOTAL" ]; }
wait_for 15 all_stored || fail "History holds $(rows 1) dictations, not $TOTAL"
# Sent where no one can tell whether a field took it: marked neither typed
# nor not typed.
[ "$(rows "typed IS NULL")" -eq "$TOTAL" ] ||
  fail "History marks what it cannot know: $(sqlite3 -readonly "$DB" "SELECT typed, not_typed_reason FROM transcriptions;" | sort | uniq -c)"

# ---- the road each text took -----------------------------------------------
roads=$(grep -o '"event": *"write_completed"[^}]*"road": *"[a-z_]*"' "$EVENTS" | grep -o '"road": *"[a-z_]*"' | sort | uniq -c)
native=$(grep -o '"event": *"write_completed"[^}]*"road": *"virtual_keyboard"' "$EVENTS" | wc -l)
[ "$native" -eq $((ROUNDS * 2 + GTK_ROUNDS + 1)) ] || fail "the native windows' texts took these roads: $roads"
note "roads: $(echo "$roads" | tr -s ' \n' ' ')"

# ---- the long text --------------------------------------------------------
focus app_id gtk_paste_target.py
sway_clipboard() { wl-paste --no-newline 2>/dev/null; }
long_dictation_into long "$WORK/gtk-field" sway_clipboard

# ---- a large clipboard, and a reader that goes away mid-read ---------------
# The user copied a 100 MiB log; after a dictation the program serves it
# again, every type byte for byte, and a reader that quits after a few
# bytes (a watcher piped into head, a paste that gave up) ends that read,
# not the program.
focus app_id paste_target
head -c $((100 * 1024 * 1024)) /dev/zero | tr '\0' L >"$WORK/large-copy.txt"
wl-copy <"$WORK/large-copy.txt" || fail "wl-copy failed"
RICH=$(clipboard_types) || fail "the large copy could not be read: $RICH"
large_copied() { grep -q "^text/plain.* $(sha256sum <"$WORK/large-copy.txt" | cut -c1-16)\$" <<<"$RICH"; }
large_copied || fail "the large copy is not the clipboard: $RICH"
hold_into qt qt_count large
[ "$(wl-paste --no-newline | head -c 5)" = LLLLL ] || fail "the large clipboard's first bytes did not come"
# Read again whole, which a program that ended cannot serve.
whole=yes
[ "$(clipboard_types)" = "$RICH" ] || whole=no
! app_gone || fail "the program ended when a reader of the clipboard it served went away"
[ "$whole" = yes ] || fail "the large clipboard was not served whole after a reader went away"
RICH=
note "a 100 MiB clipboard back after the dictation, served on after a reader went away"

# ---- the user's rich clipboard after a dictation ---------------------------
# Copied in another program (HTML, text and a PNG), it comes back type by
# type after the dictation and is still there once the program has quit
# (below); then whoever keeps it lets go at the next copy. With XWayland the
# dictation goes into xterm through the X clipboard, without it into the
# Qt window through data control.
if [ -n "$XWAYLAND" ]; then
  RICH_ROAD=x
  # A copy in an X program while a native window has the focus is not the
  # user's on sway: an X window has the focus first.
  focus class XTerm
  mkfifo "$WORK/rich.in" && exec 6<>"$WORK/rich.in" || fail "no pipe to the rich clipboard's owner"
  QT_QPA_PLATFORM=xcb "$FAKES/rich_field" --no-window <"$WORK/rich.in" >"$WORK/rich.out" 2>&1 &
  TARGET_PIDS="$TARGET_PIDS $!"
  wait_for 15 grep -qs "^owner" "$WORK/rich.out" || fail "the rich clipboard's owner did not start"
  echo "rich rich-before-quit" >&6
  wait_for 10 grep -qs "^copied rich-before-quit" "$WORK/rich.out" || fail "the rich clipboard was not copied"
  rich_target=xterm rich_counter=xterm_count
else
  "$FAKES/rich_copy" rich-before-quit >"$WORK/rich.out" 2>&1 &
  TARGET_PIDS="$TARGET_PIDS $!"
  wait_for 15 grep -qs "^owner" "$WORK/rich.out" || fail "the rich clipboard's owner did not start"
  focus app_id paste_target
  rich_target=qt rich_counter=qt_count
fi
# The copy is the user's once the display has taken it.
rich_copied() {
  RICH=$(clipboard_types $RICH_ROAD) && grep -q '^image/png ' <<<"$RICH" && grep -q '^text/html ' <<<"$RICH"
}
wait_for 10 rich_copied || fail "no rich clipboard to start with: $RICH"
hold_into $rich_target $rich_counter rich
note "rich clipboard back after the dictation: $(echo "$RICH" | cut -d' ' -f1 | tr '\n' ' ')"

# ---- a window closed during the hold ---------------------------------------
# The window a dictation started in closes while the key is still held, and
# sway gives the focus to another: nothing is sent there, the dictation is
# told not typed for that reason, History keeps it, and the user's clipboard
# is left as it was.
"$FAKES/paste_target" --wayland >"$WORK/closing.out" 2>&1 &
CLOSING_PID=$!
TARGET_PIDS="$TARGET_PIDS $CLOSING_PID"
wait_for 15 grep -q "^window " "$WORK/closing.out" || fail "the window to close did not show"
focused_pid() {
  swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    if n.get("focused"): return n.get("pid")
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        found = walk(c)
        if found is not None: return found
print(walk(json.load(sys.stdin)) or "")'
}
# The client has its surface before sway maps it: asked until it has.
wait_for 10 swaymsg -q -- "[pid=$CLOSING_PID] focus" 2>/dev/null || fail "sway cannot focus the window to close"
closing_focused() { [ "$(focused_pid)" = "$CLOSING_PID" ]; }
wait_for 5 closing_focused || fail "the window to close did not get the focus"
received() { echo "$(foot_count) $(qt_count) $(gtk_count) $([ -z "$XWAYLAND" ] || xterm_count)"; }
received_before=$(received)
outcomes_before=$(outcomes)
captures() { TRACE=$EVENTS count_in_trace '"recording.started"'; }
started_before=$(captures)
holds=$(grep -c -x done "$WORK/keyboard.out")
paplay --device=pv_test_sink "$TONE" &
tone=$!
echo "hold 2500 29 57" >&3
listening() { [ "$(captures)" -gt "$started_before" ]; }
wait_for 15 listening || fail "the dictation into the window to close did not start"
kill "$CLOSING_PID"
held() { [ "$(grep -c -x done "$WORK/keyboard.out")" -gt "$holds" ]; }
wait_for 30 held || fail "the keyboard did not hold the key"
wait "$tone"
told() { [ "$(outcomes)" -gt "$outcomes_before" ]; }
wait_for 30 told || fail "the dictation whose window closed told no outcome"
outcome=$(grep '"dictation.outcome"' "$EVENTS" | tail -n 1)
grep -qE '"typed": *false' <<<"$outcome" && grep -qE '"sent": *false' <<<"$outcome" ||
  fail "a dictation whose window closed was told: $outcome"
grep '"transcription.not_typed"' "$EVENTS" | tail -n 1 | grep -q '"window_closed"' ||
  fail "the dictation whose window closed gives no reason: $(grep '"transcription.not_typed"' "$EVENTS" | tail -n 1)"
[ "$(received)" = "$received_before" ] ||
  fail "the dictation whose window closed went to another window: $received_before, now $(received)"
kept() { [ "$(rows "typed = 0 AND not_typed_reason = 'window_closed' AND text LIKE '%$SPOKEN%'")" -eq 1 ]; }
wait_for 15 kept || fail "History does not keep the dictation whose window closed"
[ "$(clipboard_types $RICH_ROAD)" = "$RICH" ] || fail "the dictation whose window closed changed the clipboard"
note "a window closed during the hold: nothing sent to the one that took the focus, told not typed, kept"

# ---- a release with nothing held, and a storm of quick taps ---------------
started_ms=$(date +%s%3N)
cli dictate --release >"$WORK/lone.out" 2>&1
LONE_CODE=$?
took=$(($(date +%s%3N) - started_ms))
[ "$LONE_CODE" -eq 1 ] && grep -q "No dictation was held, so there was nothing to stop" "$WORK/lone.out" ||
  fail "a release with nothing held ended with $LONE_CODE: $(said "$WORK/lone.out")"
[ "$took" -lt 5000 ] || fail "a release with nothing held took $took ms to answer"
note "lone release: $(said "$WORK/lone.out") ($took ms)"

TAPS=${PV_SWAY_TAPS:-100}
rm -f "$WORK"/commands/*
holds=$(grep -c -x done "$WORK/keyboard.out")
for _ in $(seq 1 "$TAPS"); do echo "hold 15 29 57" >&3; done
tapped() { [ "$(grep -c -x done "$WORK/keyboard.out")" -ge $((holds + TAPS)) ]; }
wait_for 60 tapped || fail "the keyboard did not make $TAPS taps"
wait_for 120 answered $((TAPS * 2)) ||
  fail "$(find "$WORK/commands" -name '*.code' | wc -l) of $((TAPS * 2)) tap commands answered"
# Every refusal names its own cause: the window explains none of them.
! grep -l "Its window explains why" "$WORK"/commands/*.out >/dev/null 2>&1 ||
  fail "a tap was told its window explains: $(grep -h "Its window explains why" "$WORK"/commands/*.out | said | sort | uniq -c)"
for code in "$WORK"/commands/*.code; do
  [ -s "${code%.code}.out" ] || fail "$(cat "${code%.code}.args") answered nothing"
done
note "taps: $(cat "$WORK"/commands/*.out | said | sed 's/ · .*//' | sort | uniq -c | tr -s ' \n' ' ')"
# Nothing stays held once the storm is over.
cli dictate --release >"$WORK/after.out" 2>&1
grep -q "No dictation was held" "$WORK/after.out" ||
  fail "a dictation was still held after the taps: $(said "$WORK/after.out")"

# ---- the user's rich clipboard after quit ----------------------------------
quit_app
after_quit=$(clipboard_types $RICH_ROAD)
[ "$after_quit" = "$RICH" ] ||
  fail "the user's clipboard after quit: $(echo "$after_quit" | tr '\n' ' ') instead of $(echo "$RICH" | tr '\n' ' ')"
# What keeps it now serves this session alone and ends at the next copy.
keepers() {
  local display=$SESSION_RUNTIME/$WAYLAND_DISPLAY
  [ -z "$XWAYLAND" ] || display=$DISPLAY
  pgrep -f -- "--keep-clipboard [a-z0-9]+ $display( --x-names)?\$"
}
[ "$(keepers | wc -l)" -eq 1 ] || fail "$(keepers | wc -l) keepers of the clipboard run: $(pgrep -af -- --keep-clipboard)"
if [ -n "$XWAYLAND" ]; then
  printf 'copied later' | xclip -selection clipboard -loops 1 &
  TARGET_PIDS="$TARGET_PIDS $!"
else
  wl-copy -- "copied later"
fi
no_keeper() { [ -z "$(keepers)" ]; }
wait_for 10 no_keeper || fail "the clipboard's keeper still runs after the next copy"
note "rich clipboard still there after quit, let go at the next copy"

# ---- a 4K picture copied in a Qt window on Wayland --------------------------
# Every format Qt offers for it comes back after a dictation into that
# window and, once the user's program and ours have quit, from the keeper.
start_and_wait
focus_qt_field() { focus app_id rich_field; }
start_qt_field || fail "the Qt field did not show"
TARGET_PIDS="$TARGET_PIDS $QT_FIELD_PID"
# The keyboard as the desktops' keyboards take keys.
press_keys() {
  local line before
  before=$(grep -c -x done "$WORK/keyboard.out")
  for line in "$@"; do echo "$line" >&3; done
  pressed() { [ "$(grep -c -x done "$WORK/keyboard.out")" -ge $((before + $#)) ]; }
  wait_for 30 pressed "$@"
}
# The user's clipboard as Wayland's programs see it.
user_clipboard_types() { clipboard_types; }
dictate_round() {
  local holds
  holds=$(grep -c -x done "$WORK/keyboard.out")
  paplay --device=pv_test_sink "$TONE" &
  local tone=$!
  echo "hold 2500 29 57" >&3
  held() { [ "$(grep -c -x done "$WORK/keyboard.out")" -gt "$holds" ]; }
  wait_for 30 held
  wait "$tone"
}
told_delivered() { told_typed; }
check() {
  local what=$1
  shift
  "$@" || fail "$what"
  note "ok: $what"
}
image_round_into qt-field field_count "Qt field"
kill "$QT_FIELD_PID" && wait "$QT_FIELD_PID" 2>/dev/null
quit_app
check_kept_after_quit "a 4K picture" 24576 image_types
note "passed"
