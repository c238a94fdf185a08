#!/usr/bin/env bash
# The real program whose display goes away under it: the X server killed
# (tests/support/xvfb_launch.sh), the compositor killed with or without
# XWayland (tests/support/sway_launch.sh), or a desktop's compositor that
# runs its own XWayland killed (PV_LOSS_DESKTOP=mutter or kwin, started
# here as a user's session). The program ends within a few seconds as a
# quit does: with its own exit code, no signal, no crash log, nothing it
# started left running, and its history closed with the mark that spares
# the next start the whole-file check. A dictation that listened is kept
# as a recording to try again.
#
#   display_loss.sh PARLOVANCE FAKES_DIR
#
# PV_LOSS_DELAY waits that many seconds after the start before the kill;
# PV_LOSS_WHILE=dictating kills it while a dictation listens. On a desktop,
# PV_LOSS_ORDER=wayland_first holds XWayland still while the compositor is
# killed, and x_first kills XWayland PV_LOSS_LINGER seconds before the
# compositor; by default the compositor goes and XWayland with it.
set -u
PATH=$PATH:/usr/sbin:/sbin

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
DESKTOP=${PV_LOSS_DESKTOP:-}
if [ -n "$DESKTOP" ]; then
  case $DESKTOP in
    mutter) need_tools mutter dbus-daemon setpriv ;;
    kwin) need_tools kwin_wayland dbus-daemon setpriv ;;
    *) fail "no desktop $DESKTOP (mutter or kwin)" ;;
  esac
  # shellcheck source=../support/desktop_session.sh
  . "$(dirname "$0")/../support/desktop_session.sh"
  # The program is started and quit as everywhere else here.
  . "$(dirname "$0")/../support/real_program.sh"
  # The desktops refuse root's session.
  run_as_test_user pvloss "$0" "$@"
  SESSION="$DESKTOP with its XWayland"
elif [ -n "${WAYLAND_DISPLAY:-}" ]; then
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
PIDS=()
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "${xwayland:-}" ] && kill -9 "$xwayland" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "$SPARE_PID" ] && kill "$SPARE_PID" 2>/dev/null && wait "$SPARE_PID" 2>/dev/null
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  [ -n "${PV_LOSS_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
# The Wayland socket is in the session's own runtime folder.
[ -n "$DESKTOP" ] || [ -z "${WAYLAND_DISPLAY:-}" ] || export XDG_RUNTIME_DIR=$SESSION_RUNTIME

# The desktop's compositor on a bus of its own, headless, with the XWayland
# it starts and serves; the program runs on that XWayland, as on the desktop.
COMPOSITOR_PID=
start_desktop() {
  export XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=pvloss-$$
  unset DISPLAY XAUTHORITY QT_QPA_PLATFORM
  start_session_bus
  # Started once XWayland answers; it says where.
  cat >"$WORK/inner.sh" <<INNER
#!/bin/sh
echo "\$XAUTHORITY" > "$WORK/xauthority"
echo "\$DISPLAY" > "$WORK/display.part" && mv "$WORK/display.part" "$WORK/display"
exec sleep infinity
INNER
  chmod 755 "$WORK/inner.sh"
  if [ "$DESKTOP" = mutter ]; then
    export XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=memory
    mutter --headless --wayland --virtual-monitor 1280x800 --wayland-display "$WAYLAND_DISPLAY" -- "$WORK/inner.sh" \
      >"$WORK/compositor.out" 2>&1 &
  else
    export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
    # The installed kwin_wayland carries a file capability, which a session
    # without it may not execute; a plain copy runs.
    cp "$(command -v kwin_wayland)" "$WORK/kwin_wayland" || fail "cannot copy kwin_wayland"
    QT_LOGGING_RULES="kwin_*.debug=false" "$WORK/kwin_wayland" --virtual --width 1280 --height 800 \
      --socket "$WAYLAND_DISPLAY" --xwayland --exit-with-session "$WORK/inner.sh" >"$WORK/compositor.out" 2>&1 &
  fi
  COMPOSITOR_PID=$!
  PIDS+=("$COMPOSITOR_PID")
  wait_for 60 test -s "$WORK/display" || fail "$DESKTOP did not start its XWayland: $(tail -n 5 "$WORK/compositor.out")"
  DISPLAY=$(cat "$WORK/display")
  export DISPLAY
  # mutter's XWayland lets in only the holders of its cookie.
  if [ -s "$WORK/xauthority" ]; then
    XAUTHORITY=$(cat "$WORK/xauthority")
    export XAUTHORITY
  fi
}
[ -z "$DESKTOP" ] || start_desktop
EVENTS=$DATA/system-audio-trace.log
events() { cat "$EVENTS"* 2>/dev/null; }
checks() { events | grep -c '"history.integrity_check"'; }
crash_logs() { find "$WORK" -name crash.log; }
cd "$WORK" || fail "cannot enter $WORK"
DICTATING=
if [ "${PV_LOSS_WHILE:-}" = dictating ]; then
  DICTATING=yes
  need_tools pulseaudio pactl paplay python3 sqlite3
  start_test_sound_server "$WORK" || fail "the sound server did not start"
  write_tone "$WORK/tone.wav" 48000 2 1 300 || fail "cannot write the tone"
fi

start_and_wait() { start_and_wait_for 60 || fail "no finished start-up on ${WAYLAND_DISPLAY:-$DISPLAY}"; }

# A spare X server, for the starts after the session's display is gone.
spare_display() {
  local numfile=$WORK/spare-display
  : >"$numfile"
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$numfile" 2>/dev/null &
  SPARE_PID=$!
  wait_for 15 grep -q . "$numfile" || fail "the spare Xvfb did not start"
  export DISPLAY=":$(head -n 1 "$numfile")" QT_QPA_PLATFORM=xcb XDG_SESSION_TYPE=x11
  unset WAYLAND_DISPLAY XAUTHORITY
}

# The processes of the home that are the program's, not the session's.
program_processes() {
  local pid
  for pid in $(pgrep -f -- "$WORK"); do
    [ "$pid" = "${PULSE_PID:-}" ] || [[ " ${PIDS[*]} " == *" $pid "* ]] || echo "$pid"
  done
}

# The process that serves the display the program is on.
display_server() {
  if [ -n "$DESKTOP" ]; then
    echo "$COMPOSITOR_PID"
  elif [ -n "${WAYLAND_DISPLAY:-}" ]; then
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
  # Something said before the display goes.
  paplay --device=pv_test_sink "$WORK/tone.wav" || fail "cannot play the tone"
fi
note "running before the kill: $(program_processes | wc -l) processes of the home"
begun=$SECONDS
xwayland=
[ -z "$DESKTOP" ] || xwayland=$(pgrep -P "$server" Xwayland | head -n 1)
case ${PV_LOSS_ORDER:-together} in
  together) kill -9 "$server" ;;
  # The Wayland display goes while XWayland lingers: the session is over,
  # whatever XWayland does.
  wayland_first)
    [ -n "$xwayland" ] || fail "no XWayland of $DESKTOP to hold"
    kill -STOP "$xwayland"
    kill -9 "$server"
    wait_for "$END_BOUND" app_gone || fail "still running ${END_BOUND}s after the compositor went, XWayland held still"
    kill -9 "$xwayland"
    ;;
  # XWayland goes while the compositor runs on, then the compositor goes.
  x_first)
    [ -n "$xwayland" ] || fail "no XWayland of $DESKTOP to kill"
    kill -9 "$xwayland"
    sleep "${PV_LOSS_LINGER:-2}"
    # mutter ends with its XWayland; KWin starts another.
    kill -9 "$server" 2>/dev/null
    ;;
esac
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
left=$(program_processes | tr '\n' ' ')
[ -z "$left" ] || fail "left running: $(for pid in $left; do tr '\0' ' ' <"/proc/$pid/cmdline"; echo; done)"
[ -n "$(find "$DATA" -name 'history.db.clean-close' -print -quit)" ] || fail "no clean-close mark after the display went"
note "ended with code $status in about ${took}s"
# What the dictation had recorded is kept, to be tried again.
if [ -n "$DICTATING" ]; then
  jobs_db=$(find "$DATA" -name audio-file-jobs.db -print -quit)
  [ -n "$jobs_db" ] || fail "no job store after the display went under a dictation"
  kept=$(sqlite3 -readonly -cmd ".timeout 5000" "$jobs_db" \
    "SELECT source_value FROM audio_file_jobs WHERE status = 'ready' ORDER BY created_at DESC, rowid DESC LIMIT 1;")
  [ -n "$kept" ] && [ -s "$kept" ] ||
    fail "the dictation's recording was not kept: ${kept:-no job}; $(grep -h 'capture\.' "$EVENTS"* 2>/dev/null | tail -n 3)"
  note "the dictation's recording was kept: $(stat -c %s "$kept") bytes"
fi

# The next start, on a display of its own, trusts the history without
# checking the whole file.
before=$(checks)
spare_display
start_and_wait
quit_app
[ "$(checks)" -eq "$before" ] ||
  fail "the next start checked the whole history: $(events | grep '"history.integrity_check"' | tail -n 1)"
echo "1 passed, 0 failed"
