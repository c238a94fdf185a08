#!/usr/bin/env bash
# The real program on sway whose compositor is held still (SIGSTOP) while
# the bubble grows into its text card after a dictation: the program keeps
# answering its commands, a quit ends it promptly with its history closed,
# and a compositor that runs on finds the program going on.
#
#   stopped_compositor.sh PARLOVANCE FAKES_DIR DECRYPT_CONFIG_PY
#
# Runs in a private sway session (tests/support/sway_launch.sh), meant
# without XWayland (PV_SWAY_XWAYLAND=off), where the bubble is a Wayland
# surface of the stopped compositor's.
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
# A command's answer and a quit, with room for a loaded machine; a program
# waiting on the compositor never answers at all.
ANSWER_BOUND=5
QUIT_BOUND=10
# Long enough for the card to grow and its countdown to run many frames.
STOPPED_FOR=4

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() {
  [ -n "${SWAY_PID:-}" ] && kill -CONT "$SWAY_PID" 2>/dev/null
  fail_with_logs stopped_compositor 30 "$@"
}
note() { echo "stopped_compositor: $*"; }

need_tools pulseaudio pactl paplay python3
[ -n "${WAYLAND_DISPLAY:-}" ] && [ -n "${SWAYSOCK:-}" ] || fail "no sway session: run through tests/support/sway_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"
SESSION_RUNTIME=$XDG_RUNTIME_DIR
# sway-ipc.UID.PID.sock
SWAY_PID=$(basename "$SWAYSOCK" .sock | cut -d. -f3)
kill -0 "$SWAY_PID" 2>/dev/null || fail "cannot find sway's process"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-stopped-compositor-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
cleanup() {
  kill -CONT "$SWAY_PID" 2>/dev/null
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
export XDG_RUNTIME_DIR=$SESSION_RUNTIME
cd "$WORK" || fail "cannot enter $WORK"
start_test_sound_server "$WORK" || fail "the sound server did not start"
TONE=$WORK/tone.wav
write_tone "$TONE" 16000 1 2 220 || fail "cannot write the tone"
cli() { (exec -a "$ENTRY" "$EXE" "$@"); }
ms() { date +%s%3N; }
marks() { find "$DATA" -name 'history.db.clean-close' | wc -l; }

start_and_wait() { start_and_wait_for 60 || fail "no finished start-up"; }
start_and_wait
quit_app
plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" ||
  fail "cannot plant the settings of a set-up program"

# A dictation with no window to type into ends in the bubble's text card;
# the compositor stops as the card begins to grow.
dictate_then_stop() {
  toggle_dictation "$1" "$TONE" 1 || fail "$1: no dictation listened: $(cat "$WORK/$1-start.out")"
  kill -STOP "$SWAY_PID"
  note "$1: sway stopped as the card opens ($(tr -s '\n' ' ' <"$WORK/$1-stop.out" | sed 's/\x1b\[[0-9;]*m//g' | cut -c1-100))"
  sleep "$STOPPED_FOR"
}

# A lone release is answered at once by a program that is not stuck.
answers() {
  local begun code
  begun=$(ms)
  run_as_entry "$((ANSWER_BOUND + 5))" "$ENTRY" "$EXE" dictate --release >"$WORK/$1-release.out" 2>&1
  code=$?
  ANSWERED_MS=$(($(ms) - begun))
  [ "$code" -ne 124 ] && [ "$ANSWERED_MS" -le $((ANSWER_BOUND * 1000)) ]
}

# ---- the compositor stopped: a quit ends the program -------------------------
start_and_wait
dictate_then_stop first
answers first || fail "with sway stopped the program did not answer a command within ${ANSWER_BOUND}s (${ANSWERED_MS} ms)"
note "with sway stopped a command was answered in $ANSWERED_MS ms"
before=$(marks)
rm -f "$(find "$DATA" -name 'history.db.clean-close')"
begun=$(ms)
(exec -a "$ENTRY" "$EXE" --quit-existing >>"$WORK/quit.out" 2>&1) &
QUIT_PID=$!
wait_for "$QUIT_BOUND" app_gone || fail "with sway stopped the program did not quit within ${QUIT_BOUND}s"
took=$(($(ms) - begun))
wait "$APP_PID"
status=$?
APP_PID=
quit_gone() { ! kill -0 "$QUIT_PID" 2>/dev/null; }
wait_for "$QUIT_BOUND" quit_gone || fail "with sway stopped the quit command itself did not end within ${QUIT_BOUND}s"
wait "$QUIT_PID" || fail "the quit command with sway stopped ended with code $?: $(cat "$WORK/quit.out")"
command_took=$(($(ms) - begun))
kill -CONT "$SWAY_PID"
[ "$status" -eq 0 ] || fail "the quit with sway stopped ended with code $status"
[ "$(marks)" -ge 1 ] || fail "the quit with sway stopped left no clean-close mark (before: $before)"
note "with sway stopped the program quit in $took ms, the quit command ended in $command_took ms"

# ---- the compositor runs on: so does the program ------------------------------
start_and_wait
dictate_then_stop second
kill -CONT "$SWAY_PID"
answers second || fail "after sway ran on the program did not answer within ${ANSWER_BOUND}s (${ANSWERED_MS} ms)"
# The card of the one before holds a start back for a few seconds.
start_dictation_when_free "$WORK/third-start.out" "$ENTRY" "$EXE"
grep -q "Listening" "$WORK/third-start.out" || fail "after sway ran on no dictation listened: $(cat "$WORK/third-start.out")"
paplay --device=pv_test_sink "$TONE" || fail "cannot play the tone"
cli dictate >"$WORK/third-stop.out" 2>&1
# No window has the focus: the text goes to the card again.
grep -q "your text is shown instead" "$WORK/third-stop.out" ||
  fail "after sway ran on the dictation did not end in the card: $(cat "$WORK/third-stop.out")"
grep -q '"main.display_lost"' "$TRACE" && fail "a stopped compositor was taken for a lost display"
quit_app
note "after sway ran on: answered in $ANSWERED_MS ms, dictated and quit"
echo "1 passed, 0 failed"
