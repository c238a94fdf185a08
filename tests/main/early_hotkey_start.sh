#!/usr/bin/env bash
# The real program pressed for its dictation hotkey after its bubble is up
# and before its start is done: once it runs on, that press starts a
# dictation. Held, its release ends it; as a toggle, pressed and released
# during the start, the next press ends it.
#
# The start is held from outside, with no race: its runtime manifest is a
# pipe this script writes. The start reads it behind its first steps and
# waits for that reading once the hotkeys are taken, so it stands still
# there until the script gives the manifest.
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
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
start_test_sound_server "$WORK" || fail "no test sound server"
events() { cat "$DATA"/system-audio-trace.log* 2>/dev/null; }

# The program gets no end of the held manifest's pipe: the pipe ends only
# once this script closes it.
start_app() {
  (exec -a "$ENTRY" "$EXE" >>"$WORK/app.out" 2>&1 3>&-) &
  APP_PID=$!
}

MANIFEST=$APPDIR/runtime/runtime-manifest.json

# Starts the program with its runtime manifest held and waits until its
# start stands at the manifest with the bubble up. Read and write ends of the
# pipe stay open here, so the program's open of it never waits and nothing
# written is lost before it reads.
start_held() {
  cp "$MANIFEST" "$WORK/manifest.json" && rm -f "$MANIFEST" && mkfifo "$MANIFEST" || fail "cannot hold the manifest"
  exec 3<>"$MANIFEST"
  local read_before loaded_before overlay_before
  read_before=$(count_in_trace runtime.resolve.begin)
  loaded_before=$(count_in_trace runtime.manifest.loaded)
  overlay_before=$(count_in_trace app.overlay.ready)
  start_app
  wait_for 60 grown runtime.resolve.begin "$read_before" || fail "the start never came to its manifest"
  wait_for 60 grown app.overlay.ready "$overlay_before" || fail "the start never put its bubble up"
  [ "$(count_in_trace runtime.manifest.loaded)" -eq "$loaded_before" ] || fail "the manifest was not held"
}
grown() { [ "$(count_in_trace "$1")" -gt "$2" ]; }

# Gives the held start its manifest: the file is back in its place for any
# later reading, the pipe gets its content and its end.
release_start() {
  mv -f "$WORK/manifest.json" "$MANIFEST" || fail "cannot put the manifest back"
  cat "$MANIFEST" >&3
  exec 3>&-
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
# hotkey pressed while its start is held.
early_press() {
  local mode=$1 done_before
  plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": "", "dictation_trigger_mode": "'"$mode"'"}' \
    "$DECRYPT" || fail "cannot change a setting"
  before_start=$(events | wc -l)
  done_before=$(count_in_trace app.init.done)
  start_held
  [ "$(count_in_trace app.init.done)" -eq "$done_before" ] || fail "$mode: the start was done without its manifest"

  xdotool keydown ctrl+space
  [ "$mode" = toggle ] && xdotool keyup space ctrl
  release_start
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
