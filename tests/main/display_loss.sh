#!/usr/bin/env bash
# The real program whose display goes away under it: the X server killed
# (tests/support/xvfb_launch.sh), or the compositor killed with or without
# XWayland (tests/support/sway_launch.sh). The program ends within a few
# seconds as a quit does: with its own exit code, no signal, no crash log,
# nothing it started left running, and its history closed with the mark
# that spares the next start the whole-file check.
#
#   display_loss.sh PARLOVANCE FAKES_DIR
#
# PV_LOSS_DELAY waits that many seconds after the start before the kill;
# PV_LOSS_WHILE=dictating kills it while a dictation listens.
set -u

EXE=$1
FAKES=$2
# The program's own code for a lost display.
LOST_CODE=74
# A quit's bound with room for a loaded machine.
END_BOUND=15

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs display_loss 30 "$@"; }
note() { echo "display_loss: $*"; }

need_tools Xvfb pgrep
[ -x "$EXE" ] || fail "no program at $EXE"
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  [ -n "${SWAYSOCK:-}" ] || fail "a Wayland session without sway: run through tests/support/sway_launch.sh"
  SESSION=sway${DISPLAY:+ with XWayland}
else
  [ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
  SESSION=X11
fi
SESSION_RUNTIME=${XDG_RUNTIME_DIR:-}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-display-loss-XXXXXX") || fail "no temporary folder"
APP_PID=
SPARE_PID=
PULSE_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  [ -n "$SPARE_PID" ] && kill "$SPARE_PID" 2>/dev/null && wait "$SPARE_PID" 2>/dev/null
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  [ -n "${PV_LOSS_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
# The Wayland socket is in the session's own runtime folder.
[ -z "${WAYLAND_DISPLAY:-}" ] || export XDG_RUNTIME_DIR=$SESSION_RUNTIME
EVENTS=$DATA/system-audio-trace.log
events() { cat "$EVENTS"* 2>/dev/null; }
checks() { events | grep -c '"history.integrity_check"'; }
crash_logs() { find "$WORK" -name crash.log; }
cd "$WORK" || fail "cannot enter $WORK"
DICTATING=
if [ "${PV_LOSS_WHILE:-}" = dictating ]; then
  DICTATING=yes
  need_tools pulseaudio pactl
  start_test_sound_server "$WORK" || fail "the sound server did not start"
fi

start_and_wait() { start_and_wait_for 60 || fail "no finished start-up on ${WAYLAND_DISPLAY:-$DISPLAY}"; }

# A spare X server, for the starts after the session's display is gone.
spare_display() {
  local numfile=$WORK/spare-display
  : >"$numfile"
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$numfile" 2>/dev/null &
  SPARE_PID=$!
  wait_for 15 grep -q . "$numfile" || fail "the spare Xvfb did not start"
  export DISPLAY=":$(head -n 1 "$numfile")" QT_QPA_PLATFORM=xcb
  unset WAYLAND_DISPLAY
}

# The process that serves the display the program is on.
display_server() {
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    # sway-ipc.UID.PID.sock
    basename "$SWAYSOCK" .sock | cut -d. -f3
  else
    echo "${PV_XVFB_PID:-}"
  fi
}

# A first start makes the history; its quit leaves the mark.
start_and_wait
quit_app
[ -n "$(find "$DATA" -name 'history.db.clean-close' -print -quit)" ] || fail "a quit left no clean-close mark"

start_and_wait
server=$(display_server)
[ -n "$server" ] && kill -0 "$server" 2>/dev/null || fail "cannot find the display's server"
note "on $SESSION: killing the display's server $server"
sleep "${PV_LOSS_DELAY:-0}"
if [ -n "$DICTATING" ]; then
  (exec -a "$ENTRY" "$EXE" dictate >"$WORK/dictate.out" 2>&1)
  grep -q "Listening" "$WORK/dictate.out" || fail "no dictation listened: $(cat "$WORK/dictate.out")"
fi
note "running before the kill: $(pgrep -f -- "$WORK" | grep -c -v -x "${PULSE_PID:-none}") processes of the home"
begun=$SECONDS
kill -9 "$server"
wait_for "$END_BOUND" app_gone || fail "still running ${END_BOUND}s after its display went"
wait "$APP_PID"
status=$?
APP_PID=
took=$((SECONDS - begun))
[ "$status" -lt 128 ] || fail "ended by signal $((status - 128)) after its display went"
[ "$status" -eq "$LOST_CODE" ] || fail "ended with code $status after its display went, not $LOST_CODE"
[ -z "$(crash_logs)" ] || fail "a crash log was written: $(crash_logs)"
[ -z "$(find "$WORK" -name 'core*' -type f)" ] || fail "a core file was written"
grep -q 'main.display_lost' "$TRACE" || fail "the trace does not say the display went"
! grep -q 'main.shutdown_overrun' "$TRACE" || fail "the ending outlasted its bound"
left=$(pgrep -f -- "$WORK" | grep -v -x "${PULSE_PID:-none}" | tr '\n' ' ')
[ -z "$left" ] || fail "left running: $(for pid in $left; do tr '\0' ' ' <"/proc/$pid/cmdline"; echo; done)"
[ -n "$(find "$DATA" -name 'history.db.clean-close' -print -quit)" ] || fail "no clean-close mark after the display went"
note "ended with code $status in about ${took}s"

# The next start, on a display of its own, trusts the history without
# checking the whole file.
before=$(checks)
spare_display
start_and_wait
quit_app
[ "$(checks)" -eq "$before" ] ||
  fail "the next start checked the whole history: $(events | grep '"history.integrity_check"' | tail -n 1)"
echo "1 passed, 0 failed"
