#!/usr/bin/env bash
# The real program on a private X server under openbox, dictating as a user
# does: Ctrl+Space held while a tone plays into the microphone, the
# recognition-server stand-in giving the text. Three dictations into GNOME
# Terminal (its server on a bus of the script's own) arrive byte for byte,
# each told sent or typed; one into a window that takes the paste chord and
# only asks which formats the clipboard holds is told not typed, its text on
# the card; one into a window closed during the hold sends nothing to the
# window that takes the focus next, and History keeps it as not typed.
#
#   x11_terminal_dictation.sh PARLOVANCE FAKES_DIR DECRYPT_CONFIG_PY
#
# Runs on a display of its own (tests/support/xvfb_launch.sh); PV_X11_KEEP=1
# keeps its folder.
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
ROUNDS=3
SPOKEN="terminal five words here"
SERVER=/usr/libexec/gnome-terminal-server
APP_ID=org.parlovance.TestTerminal

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
# shellcheck source=../support/x11_held_dictation.sh
. "$(dirname "$0")/../support/x11_held_dictation.sh"
fail() { fail_with_logs x11_terminal_dictation 30 "$@"; }
note() { echo "x11_terminal_dictation: $*"; }

need_tools python3 xdotool pulseaudio pactl paplay openbox dbus-daemon gnome-terminal pgrep sqlite3
python3 -c 'import cryptography' 2>/dev/null || fail "python3-cryptography is missing"
[ -x "$SERVER" ] || fail "gnome-terminal-server is missing (scripts/install-deps.sh installs gnome-terminal)"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-x11-terminal-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
PIDS=()
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  if [ -n "${PV_X11_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
export PV_FAKE_WHISPER_TEXT=" $SPOKEN"
EVENTS=$DATA/system-audio-trace.log
start_test_sound_server "$WORK" || fail "no test sound server"
TONE=$WORK/tone.wav
write_tone "$TONE" 16000 1 2.5 220 || fail "cannot write the tone"

openbox >"$WORK/openbox.out" 2>&1 &
PIDS+=($!)

# GNOME Terminal's server on a bus of our own, which activates nothing.
BUS_CONF=$(cd "$(dirname "$0")/../support" && pwd)/private_session_bus.conf
dbus-daemon --config-file="$BUS_CONF" --nofork --print-address=3 3>"$WORK/bus" >"$WORK/bus.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q . "$WORK/bus" || fail "the session bus did not start"
BUS=$(head -n 1 "$WORK/bus")
terminal_env() {
  env DBUS_SESSION_BUS_ADDRESS="$BUS" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 GDK_BACKEND=x11 "$@"
}
terminal_env "$SERVER" --app-id "$APP_ID" >"$WORK/terminal-server.out" 2>&1 &
PIDS+=($!)
PASTED=$WORK/pasted
terminal_window() { xdotool search --onlyvisible --class gnome-terminal 2>/dev/null | head -n 1; }
open_terminal() {
  [ -n "$(terminal_window)" ] && return 0
  terminal_env gnome-terminal --app-id "$APP_ID" -- sh -c "stty raw -echo; exec cat > '$PASTED'" \
    >>"$WORK/terminal.out" 2>&1
  return 1
}
wait_for 30 open_terminal || fail "GNOME Terminal did not open"
TERMINAL=$(terminal_window)

set_up_for_holds "$DECRYPT"
start_and_wait_for 60 || fail "no finished start-up"

focus_window "$TERMINAL"
expected=
for round in $(seq 1 "$ROUNDS"); do
  held_dictation
  expected="$expected$SPOKEN "
  last_told_delivered || fail "round $round: told not typed: $(last_outcome)"
  arrived() { [ "$(cat "$PASTED" 2>/dev/null)" = "$expected" ]; }
  wait_for 10 arrived || fail "round $round: GNOME Terminal holds '$(cat "$PASTED" 2>/dev/null)', not '$expected'"
done
note "GNOME Terminal: $ROUNDS of $ROUNDS dictations arrived, each told sent"

# A window that takes the chord and never asks for the text: not typed.
"$FAKES/paste_target" --formats-only >"$WORK/target.out" 2>&1 &
PIDS+=($!)
target_window() { sed -n 's/^window //p' "$WORK/target.out"; }
wait_for 15 grep -q "^window " "$WORK/target.out" || fail "the formats-only window did not open"
focus_window "$(target_window)"
held_dictation
grep -q "^formats " "$WORK/target.out" || fail "the formats-only window never had the chord"
if ! last_outcome | grep -qE '"typed": *false' || ! last_outcome | grep -qE '"sent": *false'; then
  fail "a window that never asked for the text was told: $(last_outcome)"
fi
grep '"transcription.not_typed"' "$EVENTS" | tail -n 1 | grep -q text_not_read ||
  fail "the not-typed dictation gives no reason: $(grep '"transcription.not_typed"' "$EVENTS" | tail -n 1)"
note "a window that only asked the formats: told not typed"

# The window a dictation started in closes during the hold, and another
# takes the focus: nothing goes there, the dictation is told not typed for
# that reason, and History keeps its text. That other window then takes
# the next dictation, so it would have taken this one.
"$FAKES/paste_target" >"$WORK/closing.out" 2>&1 &
CLOSING_PID=$!
PIDS+=("$CLOSING_PID")
"$FAKES/paste_target" >"$WORK/next.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^window " "$WORK/closing.out" || fail "the window to close did not open"
wait_for 15 grep -q "^window " "$WORK/next.out" || fail "the window that takes the focus next did not open"
NEXT=$(sed -n 's/^window //p' "$WORK/next.out")
focus_window "$(sed -n 's/^window //p' "$WORK/closing.out")"
listening() { [ "$(grep -c '"recording.started"' "$EVENTS")" -gt "$1" ]; }
before=$(outcomes)
started_before=$(grep -c '"recording.started"' "$EVENTS")
xdotool keydown ctrl+space
wait_for 15 listening "$started_before" || fail "the dictation into the closing window did not start"
kill "$CLOSING_PID"
wait "$CLOSING_PID" 2>/dev/null
focus_window "$NEXT"
paplay --device=pv_test_sink "$TONE" || fail "paplay failed"
xdotool keyup space ctrl
told() { [ "$(outcomes)" -gt "$before" ]; }
wait_for 30 told || fail "the program told no outcome"
if ! last_outcome | grep -qE '"typed": *false' || ! last_outcome | grep -qE '"sent": *false'; then
  fail "a dictation whose window closed was told: $(last_outcome)"
fi
grep '"transcription.not_typed"' "$EVENTS" | tail -n 1 | grep -q '"window_closed"' ||
  fail "the dictation whose window closed gives no reason: $(grep '"transcription.not_typed"' "$EVENTS" | tail -n 1)"
DB=$(find "$DATA" -name history.db -print -quit)
[ -n "$DB" ] || fail "no history database"
kept() {
  [ "$(sqlite3 -readonly -cmd ".timeout 5000" "$DB" "SELECT count(*) FROM transcriptions
     WHERE text LIKE '%$SPOKEN%' AND typed = 0 AND not_typed_reason = 'window_closed';")" -eq 1 ]
}
wait_for 15 kept || fail "History does not keep the text as not typed: $(sqlite3 -readonly "$DB" \
  "SELECT typed, not_typed_reason FROM transcriptions;" | sort | uniq -c)"
held_dictation
arrived_next() { grep "^text " "$WORK/next.out" | tail -n 1 | grep -q -- "$SPOKEN"; }
wait_for 10 arrived_next || fail "the window that took the focus did not take the next dictation"
[ "$(grep -c "^text " "$WORK/next.out")" -eq 1 ] && [ "$(grep "^text " "$WORK/next.out")" = "text $SPOKEN " ] ||
  fail "the dictation whose window closed went to the window that took the focus: $(grep "^text " "$WORK/next.out")"
note "a window closed during the hold: nothing sent elsewhere, told not typed, kept in History"
quit_app
echo "3 passed, 0 failed"
