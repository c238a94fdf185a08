#!/usr/bin/env bash
# The README's road to local recognition with whisper.cpp's own
# whisper-server, as a user follows it: the server and models in a folder of
# the user's own, the packaging command run from the project root, the model
# copied into the data folder of a source build, the program started as
# "parlovance", then a dictation with speech played into the microphone and a
# file transcription, both answered by the real server. The test model has no
# weights, so the server hears no words: both must end in the no-speech
# outcome after a request the server accepted and whose answer was read,
# never in an error.
#
#   real_server_road.sh PARLOVANCE PROJECT_ROOT WHISPER_SERVER TEST_MODELS
#
# PARLOVANCE is a program-only build given the test models' record and voice
# activity digest at configure time. Runs on a display of its own
# (tests/support/xvfb_launch.sh) with a private PulseAudio server.
set -u

EXE=$1
ROOT=$2
SERVER=$3
MODELS=$4

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() {
  [ -s "${EVENTS:-}" ] && cp "$EVENTS" "$WORK/events.out"
  fail_with_logs real_server_road 40 "$@"
}
note() { echo "real_server_road: $*"; }

need_tools pulseaudio pactl paplay espeak-ng pgrep
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"
[ -x "$SERVER" ] || fail "no whisper-server at $SERVER"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-road-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  # The program's children (the recognition server) run from the temporary home.
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  rm -rf "$ROOT/runtime"
  [ -n "${PV_ROAD_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

use_temporary_home "$WORK" || fail "cannot make the temporary home"

# ---- a sound server whose microphone hears what is played -----------------
start_test_sound_server "$WORK" || fail "the sound server did not start with its null sink as the microphone"

# ---- what the user brings: the server they built and the models -----------
USER_TREE=$WORK/whisper.cpp
mkdir -p "$USER_TREE/build/bin" "$USER_TREE/models"
cp "$SERVER" "$USER_TREE/build/bin/whisper-server"
# Its libraries and ggml's backends, beside it as a shared build leaves them.
for library in "$(dirname "$SERVER")"/lib*.so*; do
  [ -f "$library" ] && cp "$library" "$USER_TREE/build/bin/"
done
cp "$MODELS/for-tests-silero-v6.2.0-ggml.bin" "$USER_TREE/models/ggml-silero-v6.2.0.bin"
# The weightless model under a file name of the build's model list.
cp "$MODELS/for-tests-ggml-base.bin" "$USER_TREE/models/ggml-base-q8_0.bin"

# ---- step 4: the runtime package, made from the project root ---------------
(cd "$ROOT" && scripts/package-runtime.sh --server "$USER_TREE/build/bin/whisper-server" \
  --vad-model "$USER_TREE/models/ggml-silero-v6.2.0.bin") >"$WORK/package.out" 2>&1 ||
  fail "the packaging command failed"

# ---- step 5: the model in the data folder the program reads ----------------
# A build run from the source tree as "parlovance" is a development instance.
DATA=$HOME/.local/share/ParlovanceDev
TRACE=$DATA/boot-trace.log
EVENTS=$DATA/system-audio-trace.log
mkdir -p "$DATA/models/installed"
cp "$USER_TREE/models/ggml-base-q8_0.bin" "$DATA/models/installed/"

in_trace() { [ "$(count_in_trace "$1")" -gt 0 ]; }
count_in_events() { TRACE=$EVENTS count_in_trace "$1"; }

# ---- step 6: the program, started as the README starts it -----------------
ENTRY=$(dirname "$EXE")/parlovance
(cd "$ROOT" && exec "$ENTRY" >>"$WORK/app.out" 2>&1) &
APP_PID=$!
wait_for 60 in_trace app.init.done || fail "no finished start-up"
# The copied model's bytes are checked after the start, and a dictation
# before that check ends is refused ("still being checked").
wait_for 60 eval '[ "$(count_in_events model_check.completed)" -gt 0 ]' || fail "the model check never ended"
note "started; runtime package installed and checked"

# ---- a dictation -----------------------------------------------------------
cli() { (cd "$ROOT" && "$ENTRY" "$@"); }
SPEECH=$WORK/speech.wav
espeak-ng -v en -s 150 -w "$SPEECH" "Parlovance hears this sentence through the sound server." ||
  fail "espeak-ng cannot speak"
requests_before=$(count_in_events local_inference.request_completed)
# The weightless model hears nothing, so the stop says no text was typed and
# why, and the command ends with 1.
toggle_dictation dictate "$SPEECH" 2 ||
  fail "the dictation did not listen: $(cat "$WORK/dictate-start.out" 2>/dev/null)"
stop_code=$STOP_CODE
[ "$stop_code" -eq 1 ] || fail "dictate stop ended with $stop_code: $(cat "$WORK/dictate-stop.out")"
grep -q "Dictation stopped, but no text was typed: No speech was recognised in this dictation." "$WORK/dictate-stop.out" ||
  fail "dictation did not stop with the no-speech outcome: $(cat "$WORK/dictate-stop.out")"

requested() { [ "$(count_in_events local_inference.request_completed)" -gt "$requests_before" ]; }
wait_for 90 requested || fail "the dictation never reached the recognition server"
grep "local_inference.request_completed" "$EVENTS" | tail -n 1 | grep -q '"status_code": *200' ||
  fail "the server refused the dictation's request: $(grep local_inference.request_completed "$EVENTS" | tail -n 1)"
# The server that answered is the one installed from the package.
pgrep -f -- "$DATA/runtime/.*/server/whisper-server" >/dev/null ||
  fail "no whisper-server runs from the installed runtime: $(pgrep -af whisper-server)"
note "dictation: the server accepted the request"

# What the user sees: the no-speech outcome, no failure. The answer was read:
# the language it names is a code, as the rest of the program keeps it.
errors_in_trace() {
  grep -E '"transcribe\.(failed|cloud_failed)"|local_inference\.(request_failed|recovery_failed)|_model_unavailable' "$EVENTS"
}
unheard() { grep "transcribe.completed" "$EVENTS" | grep -Eq '"meaningful": ?false'; }
wait_for 60 unheard || fail "the dictation did not end in the no-speech outcome"
! errors_in_trace >/dev/null || fail "the dictation failed: $(errors_in_trace | tail -n 3)"
read_answer=$(grep "transcribe.inference_completed" "$EVENTS" | tail -n 1)
echo "$read_answer" | grep -Eq '"source_language": ?"[a-z]{2,3}"' ||
  fail "the server's answer names its language in a form the program does not keep: $read_answer"
note "dictation: no speech recognised, as the weightless model answers"

# ---- a file transcription --------------------------------------------------
files_before=$(count_in_events audio_file.endpoint_response)
timeout 120 "$ENTRY" transcribe "$SPEECH" >"$WORK/transcribe.out" 2>"$WORK/transcribe-err.out"
status=$?
[ "$status" -ne 124 ] || fail "transcribe did not finish within two minutes"
[ "$(count_in_events audio_file.endpoint_response)" -gt "$files_before" ] ||
  fail "the file transcription never reached the recognition server"
grep "audio_file.endpoint_response" "$EVENTS" | tail -n 1 | grep -q '"status_code": *200' ||
  fail "the server refused the file's request: $(grep audio_file.endpoint_response "$EVENTS" | tail -n 1)"
grep -q "No speech was recognised in this file." "$WORK/transcribe-err.out" "$WORK/transcribe.out" ||
  fail "transcribe did not say that no speech was recognised (exit $status)"
! errors_in_trace >/dev/null || fail "the file transcription failed: $(errors_in_trace | tail -n 3)"
note "transcribe: the server accepted the request; no speech recognised"

# ---- quit ------------------------------------------------------------------
cli --quit-existing >>"$WORK/quit.out" 2>&1
app_gone() { ! kill -0 "$APP_PID" 2>/dev/null; }
wait_for 30 app_gone || fail "the program did not quit"
wait "$APP_PID" 2>/dev/null
APP_PID=
note "ok"
