#!/usr/bin/env bash
# The real program whose voice activity model is not the one its record
# names refuses each dictation press at once and says why on its card. The
# press-to-talk key (Ctrl+Space) held for 3.5 s over xterm: nothing of the
# held key reaches xterm, where a leaked Ctrl+Space and its autorepeat
# arrive as NUL bytes; once the key is up, xterm gets its keys again.
#
#   refused_press.sh PARLOVANCE FAKES_DIR DECRYPT_CONFIG_PY
#
# Runs on a display of its own (tests/support/xvfb_launch.sh), no window
# manager: the keyboard goes to the window under the pointer.
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
HOLD_SECONDS=3.5

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs refused_press 25 "$@"; }
note() { echo "refused_press: $*"; }

need_tools python3 xdotool xterm pgrep
python3 -c 'import cryptography' 2>/dev/null || fail "python3-cryptography is missing"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-refused-press-XXXXXX") || fail "no temporary folder"
APP_PID=
XTERM_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "$XTERM_PID" ] && kill "$XTERM_PID" 2>/dev/null && wait "$XTERM_PID" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The stand-ins as they are, but for a voice activity model of the right
# size whose first byte differs from the recorded one.
mkdir -p "$WORK/fakes/vad_server" || fail "no folder for the stand-ins"
for entry in "$FAKES"/*; do
  [ "$(basename "$entry")" = vad_server ] || ln -s "$entry" "$WORK/fakes/" || fail "cannot link $entry"
done
for entry in "$FAKES"/vad_server/*; do ln -s "$entry" "$WORK/fakes/vad_server/" || fail "cannot link $entry"; done
vad=$(cd "$FAKES/vad_server" && ls ./*.bin 2>/dev/null | head -n 1)
[ -n "$vad" ] || fail "no voice activity model among the stand-ins in $FAKES/vad_server"
rm -f "$WORK/fakes/vad_server/$vad"
python3 - "$FAKES/vad_server/$vad" "$WORK/fakes/vad_server/$vad" <<'PY' || fail "cannot write the other model"
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[0] ^= 0xFF
open(sys.argv[2], "wb").write(data)
PY

lay_out_program_home "$WORK" "$WORK/fakes" || fail "cannot lay out the home and runtime package"
events() { cat "$DATA"/system-audio-trace.log* 2>/dev/null; }
count_events() { events | grep -c -- "\"event\": \"$1\""; }
refusals() { count_events local_dictation.vad_model_unavailable; }

# A first start lays out the settings; the user has set the program up.
start_and_wait_for 60 || fail "no finished first start"
quit_app
plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" || fail "cannot plant the settings"

# xterm keeps every byte typed into it, the pointer over it.
XTERM_OUT=$WORK/xterm-text
xterm -geometry 80x24+0+0 -e sh -c 'stty raw -echo; : > "$0.ready"; exec cat > "$0"' "$XTERM_OUT" \
  >"$WORK/xterm.out" 2>&1 &
XTERM_PID=$!
wait_for 15 test -e "$XTERM_OUT.ready" || fail "xterm did not start"
xdotool mousemove 100 100
typed() { grep -q -- "$1" "$XTERM_OUT" 2>/dev/null; }
# Types KEY and waits until xterm has TEXT: every key before it is there.
flush() {
  xdotool key "$1"
  wait_for 10 typed "$2"
}
flush a a || fail "xterm does not get the keys"

start_and_wait_for 60 || fail "no finished start"
# The hotkey's grab comes up behind the start: tapped until a press is
# refused. A tap leaks nothing either way, as the grab withholds it or the
# program never saw it.
tapped_until_refused() {
  xdotool key ctrl+space
  wait_for 1 eval '[ "$(refusals)" -gt 0 ]'
}
wait_for 30 tapped_until_refused || fail "no press was refused: $(events | grep -e hotkey -e vad | tail -n 5)"
# The card leaves the hotkeys on: the held press below is heard and
# refused again while it shows.
flush b b || fail "xterm lost its keys after the card"

before=$(refusals)
mark=$(stat -c %s "$XTERM_OUT")
note "holding Ctrl+Space for ${HOLD_SECONDS}s over xterm"
xdotool keydown ctrl keydown space sleep "$HOLD_SECONDS" keyup space keyup ctrl
flush c c || fail "xterm did not get its keys after the hold"
[ "$(refusals)" -gt "$before" ] || fail "the held press was not refused for the voice activity model"
tail -c +"$((mark + 1))" "$XTERM_OUT" | tr -d c >"$WORK/leaked"
[ ! -s "$WORK/leaked" ] ||
  fail "the held key reached xterm after its refusal: $(wc -c <"$WORK/leaked") bytes ($(head -c 8 "$WORK/leaked" | od -An -tx1))"
quit_app
echo "1 passed, 0 failed"
