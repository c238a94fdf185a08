#!/usr/bin/env bash
# The real program on a disk that fills up: a small tmpfs holds its home,
# data and temporary folders. Started while there is room, then the disk is
# filled and the program started again: a dictation and a file import each
# say the disk is full, in the program's own disk-full sentence, and neither
# claims that no speech was heard.
#
#   full_disk_road.sh PARLOVANCE FAKES_DIR
#
# Needs the right to mount (tests run as root in CI); elsewhere it skips
# with code 77. Runs on a display of its own (tests/support/xvfb_launch.sh)
# with a private sound server.
set -u

EXE=$1
FAKES=$2

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs full_disk_road 20 "$@"; }
note() { echo "full_disk_road: $*"; }

need_tools pulseaudio pactl python3 timeout mount umount
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-full-XXXXXX") || fail "no temporary folder"
# Off the full disk: the sound server and what the test reads back.
SIDE=$(mktemp -d "${TMPDIR:-/tmp}/pv-full-side-XXXXXX") || fail "no temporary folder"
LOGS=$SIDE
if ! mount -t tmpfs -o size=96m,mode=0700 tmpfs "$WORK" 2>"$WORK.mount-error"; then
  echo "full_disk_road: SKIP: cannot mount a filesystem: $(cat "$WORK.mount-error")"
  rm -rf "$WORK" "$WORK.mount-error" "$SIDE"
  exit 77
fi
rm -f "$WORK.mount-error"
APP_PID=
PULSE_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null && wait "$APP_PID" 2>/dev/null
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  [ -n "${PV_FULL_KEEP:-}" ] && cp -a "$WORK" "$SIDE/work" 2>/dev/null
  umount -l "$WORK" 2>/dev/null
  rmdir "$WORK" 2>/dev/null
  [ -n "${PV_FULL_KEEP:-}" ] || rm -rf "$SIDE"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# ---- the program, with the recognition-server stand-in ---------------------
lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
mkdir -p "$WORK/media"
MEDIA=$WORK/media/talk.wav
write_tone "$MEDIA" 16000 1 3 220 || fail "cannot write the audio fixture"

# ---- the sound server, off the full disk ------------------------------------
start_test_sound_server "$SIDE" || fail "the sound server did not start"

# The command line as the program folder's own entry, within LIMIT seconds.
#   cli LIMIT ARGUMENTS...
cli() { run_as_entry "$1" "$ENTRY" "$EXE" "${@:2}"; }
app_gone() { ! kill -0 "$APP_PID" 2>/dev/null; }
start_and_wait() {
  local before
  before=$(count_in_trace app.init.done)
  (exec -a "$ENTRY" "$EXE" --background >>"$SIDE/app.out" 2>&1) &
  APP_PID=$!
  wait_for 30 eval '[ "$(count_in_trace app.init.done)" -gt "$before" ]' || fail "no finished start-up"
}
quit_app() {
  cli 15 --quit-existing >>"$SIDE/quit.out" 2>&1
  wait_for 15 app_gone || fail "the program did not quit"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}

# A first start with room: the runtime is installed and the stores made.
start_and_wait
quit_app

# ---- the disk fills up ------------------------------------------------------
dd if=/dev/zero of="$WORK/.filler" bs=64k >/dev/null 2>&1
head -c 65536 /dev/zero >>"$WORK/.filler" 2>/dev/null
while printf x >>"$WORK/.filler" 2>/dev/null; do :; done
note "filled: $(df -h --output=avail "$WORK" | tail -n 1) left"

start_and_wait

# ---- a dictation ---------------------------------------------------------
start_dictation_when_free "$SIDE/dictate-start.out" "$ENTRY" "$EXE"
[ "$START_CODE" -ne 124 ] || fail "the dictation's start got no reply"
if grep -q "Listening" "$SIDE/dictate-start.out"; then
  cli 30 dictate >"$SIDE/dictate-stop.out" 2>&1
else
  cp "$SIDE/dictate-start.out" "$SIDE/dictate-stop.out"
fi
said=$(cat "$SIDE/dictate-start.out" "$SIDE/dictate-stop.out")
grep -qi "no speech" <<<"$said" && fail "the dictation on a full disk claims no speech: $said"
grep -q "The disk is full" <<<"$said" || fail "the dictation on a full disk does not say so: $said"
# Nothing could be recorded on it: the dictation never started.
grep -q "could not start" <<<"$said" || fail "the dictation on a full disk is not told as one that could not start: $said"
note "dictation: $(tr -s ' \n' ' ' <<<"$said")"

# ---- a file import ---------------------------------------------------------
cli 60 transcribe "$MEDIA" >"$SIDE/transcribe.out" 2>&1
code=$?
[ "$code" -ne 124 ] || fail "the file import got no answer"
[ "$code" -ne 0 ] || fail "the file import on a full disk was told as done: $(cat "$SIDE/transcribe.out")"
grep -qi "no speech" "$SIDE/transcribe.out" && fail "the file import on a full disk claims no speech"
grep -q "The disk is full" "$SIDE/transcribe.out" || fail "the file import on a full disk does not say so: $(cat "$SIDE/transcribe.out")"
grep -q "window explains why" "$SIDE/transcribe.out" && fail "the file import leaves the cause to a window"
note "file import: $(tr -s ' \n' ' ' <"$SIDE/transcribe.out")"

quit_app
exit 0
