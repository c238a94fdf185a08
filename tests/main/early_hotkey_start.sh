#!/usr/bin/env bash
# The real program held still with SIGSTOP right after its bubble is up and
# before its start is done, the dictation hotkey pressed meanwhile: once it
# runs on, that press starts a dictation. Held, its release ends it; as a
# toggle, pressed and released during the start, the next press ends it.
#
#   early_hotkey_start.sh PARLOVANCE FAKES_DIR DECRYPT_CONFIG_PY
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home, started under a name ending in ".exe" so that its runtime folder is
# a temporary one holding the recognition-server stand-in.
set -u

EXE=$1
FAKES=$2
DECRYPT=$3

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs early_hotkey_start 25 "$@"; }
note() { echo "early_hotkey_start: $*"; }

need_tools python3 xdotool pgrep pulseaudio pactl
python3 -c 'import cryptography' 2>/dev/null || fail "python3-cryptography is missing"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-early-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -CONT "$APP_PID" 2>/dev/null && kill -9 "$APP_PID" 2>/dev/null
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
start_test_sound_server "$WORK" || fail "no test sound server"
events() { cat "$DATA"/system-audio-trace.log* 2>/dev/null; }

start_app() {
  (exec -a "$ENTRY" "$EXE" >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}

# Starts the program and stops it the moment the boot trace shows STAGE for
# the start's own time; true when the start was not yet done then. The
# watcher runs before the program starts: the time from the bubble to the
# start's end is a few tens of milliseconds.
start_and_stop_at() {
  local stage=$1 done_before watcher
  done_before=$(count_in_trace app.init.done)
  rm -f "$WORK/pid"
  python3 - "$TRACE" "$WORK/pid" "$stage" "$(count_in_trace "$stage")" <<'PY' &
import os, signal, sys, time
trace, pid_file, stage, before = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
end = time.monotonic() + 60
while time.monotonic() < end:
    try:
        if open(trace, errors="replace").read().count(stage) > before:
            os.kill(int(open(pid_file).read()), signal.SIGSTOP)
            sys.exit(0)
    except (FileNotFoundError, ValueError):
        pass
    time.sleep(0.0003)
sys.exit(1)
PY
  watcher=$!
  sleep 0.3
  start_app
  echo "$APP_PID" >"$WORK/pid.new" && mv "$WORK/pid.new" "$WORK/pid"
  wait "$watcher" || fail "the start never reached $stage"
  [ "$(count_in_trace app.init.done)" -eq "$done_before" ]
}

# A first start lays out the home and its settings.
start_app
wait_for 60 started 0 || fail "no finished first start"
quit_app

since_start() { events | tail -n +"$((before_start + 1))"; }
dictation_started() { since_start | grep -q "recording\.started"; }
dictation_stopped() { since_start | grep -q "recording\.stop_requested"; }
hotkey_lines() { since_start | grep -e hotkey -e recording | tail -n 10; }

# One start of the program in the trigger mode MODE (hold or toggle) with the
# hotkey pressed while it stands still in that start.
early_press() {
  local mode=$1 caught= attempt done_before
  plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": "", "dictation_trigger_mode": "'"$mode"'"}' \
    "$DECRYPT" || fail "cannot change a setting"
  for attempt in 1 2 3 4 5; do
    before_start=$(events | wc -l)
    done_before=$(count_in_trace app.init.done)
    if start_and_stop_at app.overlay.ready; then
      caught=1
      break
    fi
    note "$mode, attempt $attempt: the start was done before it was stopped"
    kill -CONT "$APP_PID"
    quit_app
  done
  [ -n "$caught" ] || fail "$mode: the start was always done before it could be stopped"

  xdotool keydown ctrl+space
  [ "$mode" = toggle ] && xdotool keyup space ctrl
  kill -CONT "$APP_PID"
  wait_for 30 dictation_started || fail "$mode: the press made during the start started no dictation"$'\n'"$(hotkey_lines)"
  if [ "$mode" = toggle ]; then
    sleep 0.5
    dictation_stopped && fail "$mode: the dictation ended by itself"$'\n'"$(hotkey_lines)"
    xdotool keydown ctrl+space
  fi
  xdotool keyup space ctrl
  wait_for 30 dictation_stopped || fail "$mode: the dictation did not end"$'\n'"$(hotkey_lines)"
  wait_for 30 started "$done_before" || fail "$mode: the start never finished"
  quit_app
}

early_press hold
early_press toggle
echo "2 passed, 0 failed"
