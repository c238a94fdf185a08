#!/usr/bin/env bash
# The real program with a model file of its record's size (1.5 GB, sparse)
# whose bytes are not the record's. Its check runs behind the start: the
# program keeps answering its local channel through the rest of the start,
# the check and a press (no stall anywhere near the check's own length, as a
# check on the UI thread would cause), a press during the check is told so
# in words, the file's digest it keeps is sha256sum's, and after a restart
# the mismatch is remembered (nothing is hashed again). How long the event
# loop keeps a client waiting is a speed figure for bench/app_start_bench;
# here only a freeze fails.
#
#   mismatched_model_start.sh PARLOVANCE FAKES_DIR MODEL_LIST
#
# PARLOVANCE is the build's own program and MODEL_LIST the model record it
# was built with. Runs on a display of its own (tests/support/xvfb_launch.sh)
# in a temporary home, with the recognition-server stand-in as a sealed
# runtime package.
set -u

EXE=$1
FAKES=$2
MODEL_LIST=$3
HERE=$(dirname "$0")

# shellcheck source=../support/real_program.sh
. "$HERE/../support/real_program.sh"
fail() { fail_with_logs mismatched_model_start 25 "$@"; }
note() { echo "mismatched_model_start: $*"; }

need_tools python3 timeout truncate sha256sum
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-mismatch-XXXXXX") || fail "no temporary folder"
APP_PID=
POLLER_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "$POLLER_PID" ] && kill "$POLLER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
EVENTS=$DATA/system-audio-trace.log
LIMIT_MS=100

# The largest model of the record, as a sparse file of its size.
read -r NAME SIZE < <(python3 -c '
import json, sys
files = json.load(open(sys.argv[1]))["files"]
big = max(files, key=lambda f: f["size"])
print(big["name"], big["size"])' "$MODEL_LIST") || fail "cannot read the model record $MODEL_LIST"
[ "$SIZE" -ge 1500000000 ] || fail "the record's largest model is only $SIZE bytes"
MODEL=$DATA/models/installed/$NAME
truncate -s "$SIZE" "$MODEL" || fail "cannot lay out $MODEL"

cli() { run_as_entry "$1" "$ENTRY" "$EXE" "${@:2}"; }
count_in_events() { TRACE=$EVENTS count_in_trace "$1"; }
SOCKET=$XDG_RUNTIME_DIR/Parlovance_Unique_Instance_Server

# Polls the channel from before the start until stop_polling.
start_polling() {
  rm -f "$WORK/stop" "$WORK/poll.out" "$WORK/polling"
  python3 "$HERE/../support/channel_poller.py" "$SOCKET" "$WORK/stop" "$WORK/poll.out" "$WORK/polling" 5000 &
  POLLER_PID=$!
  # Asking before the program starts, however long Python takes to start.
  wait_for 30 test -e "$WORK/polling" || fail "the poller did not start"
}
# Every ask answered, and no answer or stretch without one as long as half
# the check: hashing on the UI thread would freeze the channel for all of
# it. The bound is at least the 100 ms aim plus the poller's own measured
# wait for a processor; on a loaded machine the check itself slows, and
# with it the bound.
stop_polling() {
  touch "$WORK/stop"
  wait "$POLLER_PID"
  POLLER_PID=
  read -r SLOWEST ANSWERS STALLS GAP ASKS FIRST_MS LAST_MS LATE <"$WORK/poll.out" || fail "the poller wrote nothing"
  [ "$ANSWERS" -gt 0 ] || fail "the channel never answered ($1)"
}
judge_polling() {
  local allowed=$((LIMIT_MS + (LATE < LIMIT_MS ? LATE : LIMIT_MS)))
  [ $((CHECK_MS / 2)) -gt "$allowed" ] && allowed=$((CHECK_MS / 2))
  note "$1: $ANSWERS answers of $ASKS asks, slowest $SLOWEST ms, longest without an answer $GAP ms;" \
    "the poller itself waited up to $LATE ms for a processor and the check ran $CHECK_MS ms, so $allowed ms are allowed"
  [ "$STALLS" -eq 0 ] || fail "$1: $STALLS of $ASKS asks got no answer"
  [ "$SLOWEST" -lt "$allowed" ] || fail "$1: the channel's slowest answer took $SLOWEST ms (allowed $allowed ms)"
  [ "$GAP" -lt $((allowed + 20)) ] || fail "$1: $GAP ms passed without an answer"
}

# ---- first start: the check runs behind it ---------------------------------
start_polling
start_and_wait_for 60 || fail "no finished start-up"
# A press at once: while the check runs it is told so in words (a notice
# holds later presses back for a while, so only this one is read).
cli 30 dictate >"$WORK/press.out" 2>&1
if [ "$(count_in_events model_check.completed)" -eq 0 ]; then
  grep -q "still being checked" "$WORK/press.out" ||
    fail "a press during the model check was told: $(cat "$WORK/press.out")"
  note "a press during the check: $(tr -s ' \n' ' ' <"$WORK/press.out")"
else
  note "the check ended before the first press could be told"
fi
wait_for 60 eval '[ "$(count_in_events model_check.completed)" -gt 0 ]' || fail "the model check never ended"
start_dictation_when_free "$WORK/press-after.out" "$ENTRY" "$EXE"
grep -q "still being checked" "$WORK/press-after.out" && fail "a press after the check is still told it runs"
stop_polling "first start and its presses"
# The answers span the check: the channel answered while it ran (it may
# begin while the start itself still runs, before the first answer; a check
# on the UI thread would end before that answer) and after it ended.
CHECK_MS=$(python3 - "$EVENTS" "$FIRST_MS" "$LAST_MS" 2>&1 <<'PY'
import datetime, json, sys
events, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def at(name):
    for line in open(events):
        if '"' + name + '"' in line:
            record = json.loads(line)
            return datetime.datetime.fromisoformat(record["ts"]).timestamp() * 1000
    sys.exit("no " + name + " in the trace")
began, ended = at("model_check.started"), at("model_check.completed")
if not (first < ended and last >= ended):
    sys.exit("the check ran %d ms, answers from %d ms before it to %d ms after it"
             % (ended - began, began - first, last - ended))
print(round(ended - began))
PY
) || fail "the polled answers do not span the model check: $CHECK_MS"
judge_polling "first start and its presses"
[ "$(count_in_events model_check.started)" -eq 1 ] || fail "the model was checked $(count_in_events model_check.started) times"
grep "model_check.completed" "$EVENTS" | grep -q '"usable": *false' ||
  fail "the mismatched model was taken: $(grep model_check.completed "$EVENTS")"

# The digest kept for the file is sha256sum's.
kept=$(python3 -c '
import json, sys
for f in json.load(open(sys.argv[1]))["files"]:
    if f["name"] == sys.argv[2]: print(f["sha256"])' "$DATA/models/installed/.ready.json" "$NAME")
summed=$(sha256sum "$MODEL" | cut -c1-64)
[ -n "$kept" ] || fail "no digest kept for $NAME: $(cat "$DATA/models/installed/.ready.json")"
[ "$kept" = "$summed" ] || fail "the kept digest $kept is not sha256sum's $summed"
quit_app

# ---- second start: the mismatch is remembered ------------------------------
start_polling
start_and_wait_for 60 || fail "no finished second start-up"
cli 30 dictate >"$WORK/press-again.out" 2>&1
grep -q "still being checked" "$WORK/press-again.out" && fail "the second start checks the model again"
stop_polling "second start and a press"
judge_polling "second start and a press"
[ "$(count_in_events model_check.started)" -eq 1 ] || fail "the mismatched model was hashed again after a restart"
quit_app
exit 0
