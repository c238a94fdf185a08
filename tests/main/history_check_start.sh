#!/usr/bin/env bash
# The real program with a large history, killed with SIGKILL right as it
# writes a file job's result into the history, then started again: the
# bubble is up and the press-to-talk hotkey answers while the whole-file
# check of the history still runs behind them (held there until the hotkey
# has answered), and once the check is over every row the history held
# before the kill is still there.
#
#   history_check_start.sh PARLOVANCE FAKES_DIR DECRYPT_CONFIG_PY
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home, started under a name ending in ".exe" so that its runtime folder is
# a temporary one holding the recognition-server stand-in. PV_HISTORY_ROWS
# sets the size of the history (default 60,000 rows, about 600 MB).
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
ROWS=${PV_HISTORY_ROWS:-60000}

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs history_check_start 25 "$@"; }
note() { echo "history_check_start: $*"; }

need_tools python3 sqlite3 xdotool pgrep
[ -f "$FAKES/libheld_history_check.so" ] || fail "no $FAKES/libheld_history_check.so"
python3 -c 'import cryptography' 2>/dev/null || fail "python3-cryptography is missing"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-check-XXXXXX") || fail "no temporary folder"
APP_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  [ -n "${PV_CHECK_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
mkdir -p "$WORK/media"

MEDIA=$WORK/media/talk.wav
write_tone "$MEDIA" 16000 1 2 220 || fail "cannot write the audio fixture"

# The program's own trace of its services, where the check reports.
events() { cat "$DATA"/system-audio-trace.log* 2>/dev/null; }
history_db() { find "$DATA" -name history.db -print -quit; }
# Only while the program is not running, or about to be killed: a reader
# beside it takes away the stamp of its clean close.
history_ids() { sqlite3 -readonly -cmd ".timeout 5000" "$(history_db)" "SELECT id FROM transcriptions ORDER BY id;"; }

start_app() {
  (exec -a "$ENTRY" "$EXE" >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}
started() { [ "$(count_in_trace app.init.done)" -gt "$1" ]; }
start_and_wait() {
  local before
  before=$(count_in_trace app.init.done)
  start_app
  wait_for 60 started "$before" || fail "no finished start-up"
}
app_gone() { ! kill -0 "$APP_PID" 2>/dev/null; }
quit_app() {
  (exec -a "$ENTRY" "$EXE" --quit-existing >>"$WORK/quit.out" 2>&1)
  wait_for 60 app_gone || fail "the program did not quit"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}
transcribe() { (exec -a "$ENTRY" "$EXE" transcribe "$MEDIA" >>"$WORK/cli.out" 2>&1); }

# ---- a home with a large history --------------------------------------------
start_and_wait
quit_app
plant_settings '{"local_compute_mode": "cpu"}' "$DECRYPT" || fail "cannot change a setting"
[ -n "$(history_db)" ] || fail "the first start made no history"
# Short texts, long timed segments: a large file that is quick to index.
fill_history "$(history_db)" "$ROWS" 10000 || fail "cannot fill the history"
note "history of $ROWS rows, $(($(stat -c %s "$(history_db)") / 1048576)) MiB"
# This start takes in the rows written from outside; its clean close
# vouches for the file again.
start_and_wait
quit_app

# ---- killed while a result goes into the history ------------------------------
start_and_wait
transcribe || fail "the first file job failed:"$'\n'"$(tail -n 5 "$WORK/cli.out")"
wait_for 30 eval '[ "$(history_ids | wc -l)" -gt "$ROWS" ]' ||
  fail "the first file job never reached the history"
ACKED=$(history_ids) || fail "cannot read the history"
# The second result is killed on its way into the history.
transcribe || fail "the second file job failed:"$'\n'"$(tail -n 5 "$WORK/cli.out")"
kill -9 "$APP_PID"
wait "$APP_PID" 2>/dev/null
APP_PID=
note "$(echo "$ACKED" | wc -l) rows acknowledged before the kill"

# ---- the next start: bubble and hotkey while the check runs ------------------
# The check is held until the hotkey has answered, so that a check that the
# start or the hotkey waits for fails here however fast the check is.
HOLD=$WORK/hold-check
: >"$HOLD"
checks_before=$(events | grep -c 'history.integrity_check_done')
starts_before=$(count_in_trace app.init.done)
LD_PRELOAD=$FAKES/libheld_history_check.so PV_HOLD_QUICK_CHECK=$HOLD PV_HOLD_QUICK_CHECK_OF=history.db start_app
bubble_up() { xdotool search --all --pid "$APP_PID" --onlyvisible >/dev/null 2>&1; }
wait_for 30 bubble_up || fail "no bubble after the kill"
wait_for 30 started "$starts_before" || fail "no finished start-up after the kill"
wait_for 30 grep -qs "^held" "$HOLD" || fail "the history check did not start after the kill"
before_press=$(events | wc -l)
xdotool keydown ctrl+space
xdotool keyup space ctrl
answered() { events | tail -n +"$((before_press + 1))" | grep -q -e 'hotkey\.press_to_talk\.' -e 'recording\.'; }
wait_for 30 answered || fail "the hotkey did not answer while the history check ran"$'\n'"$(events | tail -n 10)"
[ "$(events | grep -c 'history.integrity_check_done')" -eq "$checks_before" ] ||
  fail "the history check ended while it was held"
rm -f "$HOLD"
wait_for 120 eval '[ "$(events | grep -c history.integrity_check_done)" -gt "$checks_before" ]' ||
  fail "the history check never ended"
events | grep 'history.integrity_check_done' | tail -n 1 | grep -q passed || fail "the check did not pass: $(events | grep integrity_check_done | tail -n 1)"
quit_app

# ---- every acknowledged row kept -----------------------------------------------
AFTER=$(history_ids) || fail "cannot read the history after the restart"
missing=$(comm -23 <(echo "$ACKED") <(echo "$AFTER") | head -n 5)
[ -z "$missing" ] || fail "rows lost after the kill: $missing"
note "bubble and hotkey before the check; $(echo "$AFTER" | wc -l) rows after it"
echo "1 passed, 0 failed"
