#!/usr/bin/env bash
# The real program with a private sound server that stalls (SIGSTOP), as a
# hung PulseAudio does. Stalled at the end of a dictation: the dictation's
# reply comes, the program answers its local channel within a second, and
# once the server runs again (SIGCONT) the next dictation works in the same
# run. Stalled before a dictation: the start ends within its bound and says
# why in words. Stalled at quit: the quit ends within --quit-existing's bound
# and the history is stamped as cleanly closed. With no sound server at all,
# the command line names the cause of a refused dictation itself.
#
#   stalled_sound_server.sh PARLOVANCE FAKES_DIR
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home, with the recognition-server stand-in as a sealed runtime package.
set -u

EXE=$1
FAKES=$2

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs stalled_sound_server 20 "$@"; }
note() { echo "stalled_sound_server: $*"; }

need_tools pulseaudio pactl paplay python3 timeout
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-stall-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
cleanup() {
  [ -n "$PULSE_PID" ] && kill -CONT "$PULSE_PID" 2>/dev/null
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  [ -n "${PV_STALL_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# ---- the program, with the recognition-server stand-in ---------------------
lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
EVENTS=$DATA/system-audio-trace.log

# ---- the sound server: a null sink whose monitor is the microphone ---------
start_test_sound_server "$WORK" || fail "the sound server did not start"

# The command line as the program folder's own entry, within LIMIT seconds.
#   cli LIMIT ARGUMENTS...
cli() { run_as_entry "$1" "$ENTRY" "$EXE" "${@:2}"; }
count_in_events() { TRACE=$EVENTS count_in_trace "$1"; }
app_gone() { ! kill -0 "$APP_PID" 2>/dev/null; }
started() { [ "$(count_in_trace app.init.done)" -gt 0 ]; }

(exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
APP_PID=$!
wait_for 30 started || fail "no finished start-up"

# A tone the microphone hears: the null sink's monitor records it.
TONE=$WORK/tone.wav
write_tone "$TONE" 48000 2 2 300 || fail "cannot write the tone"

start_dictation() { start_dictation_when_free "$WORK/$1-start.out" "$ENTRY" "$EXE"; }
# A dictation that runs, with the tone recorded.
dictate_once() {
  local label=$1
  start_dictation "$label"
  grep -q "Listening" "$WORK/$label-start.out" || fail "$label: dictation is not listening: $(cat "$WORK/$label-start.out")"
  paplay --device=pv_test_sink "$TONE" || fail "cannot play the tone"
}
# The stop's reply in $WORK/$1-stop.out; it may say nothing was typed (no
# window here takes text), never that the dictation failed.
stop_dictation() {
  local label=$1
  cli 30 dictate >"$WORK/$label-stop.out" 2>&1
  [ "$?" -ne 124 ] || fail "$label: the stop got no reply within 30 s"
}

# A question the program's main thread answers: a file that is not there.
answers_within() {
  local limit=$1 begin
  begin=$(date +%s%N)
  cli 5 transcribe "$WORK/none.wav" >"$WORK/probe.out" 2>&1
  local code=$? took=$((($(date +%s%N) - begin) / 1000000))
  [ "$code" -ne 124 ] || return 1
  grep -q "not found" "$WORK/probe.out" || fail "the probe got another answer: $(cat "$WORK/probe.out")"
  [ "$took" -le "$limit" ] || { note "the probe took $took ms"; return 1; }
}
answers_within 5000 || fail "the program does not answer its local channel"
# The first answer may include the command line's own start-up; warm now.
answers_within 1000 || fail "an idle program took over a second to answer"

# ---- a dictation that cannot start on a stalled server ---------------------
kill -STOP "$PULSE_PID"
begin=$SECONDS
start_dictation stalled
[ "$START_CODE" -ne 124 ] || fail "a start on a stalled server got no reply within 30 s"
[ "$START_CODE" -ne 0 ] || fail "a start on a stalled server was told as listening: $(cat "$WORK/stalled-start.out")"
grep -qi "sound" "$WORK/stalled-start.out" ||
  fail "a start on a stalled server does not name the sound system: $(cat "$WORK/stalled-start.out")"
note "a start on a stalled server ended after $((SECONDS - begin)) s: $(tr -s ' \n' ' ' <"$WORK/stalled-start.out")"
answers_within 1000 || fail "after the failed start, the program did not answer within a second"
kill -CONT "$PULSE_PID"

# ---- a dictation that ends on a stalled server -----------------------------
dictate_once first
# The enter cue has played; the server stops before the stop and its cue.
kill -STOP "$PULSE_PID"
stop_dictation first
grep -q "Dictation stopped" "$WORK/first-stop.out" || fail "the stop on a stalled server: $(cat "$WORK/first-stop.out")"
answers_within 1000 || fail "with the sound server stalled, the program did not answer within a second"
answers_within 1000 || fail "with the sound server stalled, the program did not answer within a second (again)"
note "dictation ended on a stalled server; the program answers"

# ---- the server runs again: the next dictation works in the same run -------
kill -CONT "$PULSE_PID"
wait_for 15 pactl info >/dev/null 2>&1 || fail "the sound server does not answer after SIGCONT"
requests=$(count_in_events local_inference.request_completed)
dictate_once second
stop_dictation second
grep -q "Dictation stopped" "$WORK/second-stop.out" || fail "the dictation after SIGCONT: $(cat "$WORK/second-stop.out")"
wait_for 30 eval '[ "$(count_in_events local_inference.request_completed)" -gt "$requests" ]' ||
  fail "the dictation after SIGCONT never reached the recognition server"
note "after SIGCONT the next dictation was recognised: $(tr -s ' \n' ' ' <"$WORK/second-stop.out")"

# ---- a quit with the server stalled ----------------------------------------
dictate_once third
kill -STOP "$PULSE_PID"
stop_dictation third
begin=$(date +%s%N)
cli 15 --quit-existing >"$WORK/quit.out" 2>&1
code=$?
took=$((($(date +%s%N) - begin) / 1000000))
[ "$code" -eq 0 ] || fail "the quit with a stalled server ended with $code after $took ms: $(cat "$WORK/quit.out")"
wait_for 5 app_gone || fail "the program still runs after its quit"
wait "$APP_PID" 2>/dev/null
APP_PID=
[ "$took" -le 10000 ] || fail "the quit took $took ms"
stamps=$(find "$DATA" -name '*.db.clean-close' | wc -l)
[ "$stamps" -gt 0 ] || fail "no store was stamped as cleanly closed"
grep -q "main.shutdown_overrun" "$TRACE" "$EVENTS" 2>/dev/null && fail "the quit overran its bound"
note "the quit with a stalled server took $took ms and closed cleanly"

# ---- no sound server at all: the command line says why ---------------------
kill -CONT "$PULSE_PID"
kill "$PULSE_PID" && wait "$PULSE_PID" 2>/dev/null
PULSE_PID=
(exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
APP_PID=$!
wait_for 30 eval '[ "$(count_in_trace app.init.done)" -gt 1 ]' || fail "no finished start-up without a sound server"
for attempt in first again; do
  cli 30 dictate >"$WORK/none-$attempt.out" 2>&1
  code=$?
  said=$(tr -s ' \n' ' ' <"$WORK/none-$attempt.out")
  [ "$code" -ne 124 ] || fail "a dictation without a sound server got no reply ($attempt)"
  [ "$code" -ne 0 ] || fail "a dictation without a sound server was told as listening ($attempt): $said"
  grep -q "window explains why" <<<"$said" && fail "the command line leaves the cause to a window ($attempt): $said"
  grep -qiE "sound|microphone" <<<"$said" || fail "a dictation without a sound server does not say why ($attempt): $said"
  note "without a sound server ($attempt): $said"
done
exit 0
