#!/usr/bin/env bash
# The real program whose sound library never comes back from its start
# (PortAudio's Pa_Initialize held for good inside its JACK client start, as
# a stale lock of JACK's metadata store holds it): the program answers and
# refuses a dictation in words, and a quit ends within its bound, closes its
# stores cleanly and says in its trace which thread it left.
#
#   frozen_sound_library.sh PARLOVANCE FAKES_DIR
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home, with the recognition-server stand-in as a sealed runtime package.
set -u

EXE=$1
FAKES=$2

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs frozen_sound_library 30 "$@"; }
note() { echo "frozen_sound_library: $*"; }

need_tools pulseaudio pactl timeout
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"
[ -f "$FAKES/libfrozen_jack.so" ] || fail "no $FAKES/libfrozen_jack.so"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-frozen-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  [ -n "${PV_FROZEN_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
start_test_sound_server "$WORK" || fail "the sound server did not start"
FROZEN=$WORK/frozen.log
cli() { run_as_entry "$1" "$ENTRY" "$EXE" "${@:2}"; }

(export LD_PRELOAD=$FAKES/libfrozen_jack.so PV_FROZEN_JACK_LOG=$FROZEN
 exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
APP_PID=$!
wait_for 30 started 0 || fail "no finished start-up"
# The capture thread opens the sound library soon after the start.
wait_for 15 grep -qs "^frozen" "$FROZEN" || fail "the sound library's start was never reached"
note "the sound library's start is frozen"

EVENTS=$DATA/system-audio-trace.log

# ---- the program answers, and a dictation is refused in words --------------
cli 30 dictate >"$WORK/dictate.out" 2>&1
code=$?
said=$(tr -s ' \n' ' ' <"$WORK/dictate.out")
[ "$code" -ne 124 ] || fail "a dictation on a frozen sound library got no reply within 30 s"
[ "$code" -ne 0 ] || fail "a dictation on a frozen sound library was told as listening: $said"
note "a dictation: $said"

# ---- the quit ends within its bound, and says what it left -----------------
begin=$(date +%s%N)
cli 15 --quit-existing >"$WORK/quit.out" 2>&1
code=$?
wait_for 10 app_gone || fail "the program still runs after its quit"
took=$((($(date +%s%N) - begin) / 1000000))
[ "$code" -eq 0 ] || fail "the quit ended with $code after $took ms: $(cat "$WORK/quit.out")"
wait "$APP_PID"
exit_code=$?
APP_PID=
[ "$exit_code" -eq 0 ] || fail "the program ended with $exit_code"
# The process's own deadline is 10 s: the quit must not need it.
[ "$took" -le 8000 ] || fail "the quit took $took ms"
grep -q "main.shutdown_overrun" "$TRACE" && fail "the quit overran its bound"
grep -q "main.exit_leaving_threads ParlovanceAudioCapture" "$TRACE" ||
  fail "the trace does not say the capture thread was left"
grep -q '"event": *"shutdown.capture_thread_left"' "$EVENTS" || fail "the events do not say the capture thread was left"
stamps=$(find "$DATA" -name '*.db.clean-close' | wc -l)
[ "$stamps" -gt 0 ] || fail "no store was stamped as cleanly closed"
note "the quit took $took ms, left the frozen capture thread and closed cleanly"
exit 0
