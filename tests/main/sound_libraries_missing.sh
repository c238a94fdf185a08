#!/usr/bin/env bash
# The real program on a system whose PortAudio and libpulse cannot be loaded
# (an empty file bound over each in a mount namespace of its own): it starts
# and answers as ever, a dictation is refused in words that name the
# microphone or sound, and the dependency test fails at its audio stage
# instead of the program not starting at all.
#
#   sound_libraries_missing.sh PARLOVANCE FAKES_DIR
#
# Runs on a display of its own (tests/support/xvfb_launch.sh); exits 77
# (skipped) where no mount namespace can be made.
set -u

EXE=$1
FAKES=$2

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs sound_libraries_missing 20 "$@"; }

need_tools pulseaudio pactl unshare mount timeout python3
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"
unshare -rm true 2>/dev/null || unshare -m true 2>/dev/null || { echo "no mount namespace here: skipped"; exit 77; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-nosound-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  [ -n "${PV_NOSOUND_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
start_test_sound_server "$WORK" || fail "the sound server did not start"

# The files the loader would open for each library.
HIDDEN=()
for name in libportaudio.so.2 libpulse.so.0; do
  file=$(python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1]); print(open("/proc/self/maps").read())' "$name" |
    awk -v n="$name" 'index($6, "/" n) && !found {print $6; found = 1}')
  [ -n "$file" ] || fail "cannot find $name on this system"
  HIDDEN+=("$(readlink -f "$file")")
done
: >"$WORK/empty"
# Runs ARGUMENTS as the program folder's entry with the libraries hidden.
without_sound() {
  unshare -m bash -c 'empty=$1; shift; n=$1; shift
    for ((i = 0; i < n; i++)); do mount --bind "$empty" "$1" || exit 90; shift; done
    exec -a "$@"' _ "$WORK/empty" "${#HIDDEN[@]}" "${HIDDEN[@]}" "$ENTRY" "$@"
}

# ---- the dependency test names the audio stage -----------------------------
without_sound "$EXE" --smoke-runtime-dependencies >"$WORK/smoke.out" 2>&1
code=$?
[ "$code" -ne 90 ] || fail "cannot bind over the libraries"
[ "$code" -eq 5 ] || fail "the dependency test ended with $code, not its failure code: $(cat "$WORK/smoke.out")"
grep -q '"packaging_smoke", "event": "audio_capture"' "$DATA/system-audio-trace.log" ||
  fail "the dependency test did not fail at its audio stage"
if grep -q "error while loading shared libraries" "$WORK/smoke.out"; then fail "the program needs them to start"; fi

# ---- the program starts and answers without them ----------------------------
(without_sound "$EXE" --background >>"$WORK/app.out" 2>&1) &
APP_PID=$!
started() { [ "$(count_in_trace app.init.done)" -gt 0 ]; }
wait_for 30 started || fail "no finished start-up without the sound libraries"
cli() { run_as_entry "$1" "$ENTRY" "$EXE" "${@:2}"; }

start_dictation_when_free "$WORK/start.out" "$ENTRY" "$EXE"
[ "$START_CODE" -ne 124 ] || fail "a dictation start got no reply within 30 s"
[ "$START_CODE" -ne 0 ] || fail "a dictation without a sound library was told as listening: $(cat "$WORK/start.out")"
grep -qiE "microphone|sound|audio" "$WORK/start.out" ||
  fail "the refused dictation does not name the cause: $(cat "$WORK/start.out")"
echo "sound_libraries_missing: refused with: $(tr -s ' \n' ' ' <"$WORK/start.out")"

cli 10 transcribe "$WORK/none.wav" >"$WORK/probe.out" 2>&1
grep -q "not found" "$WORK/probe.out" || fail "the program does not answer after the refusal: $(cat "$WORK/probe.out")"
kill -0 "$APP_PID" 2>/dev/null || fail "the program ended"
echo "sound_libraries_missing: PASS"
