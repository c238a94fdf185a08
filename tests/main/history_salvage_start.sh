#!/usr/bin/env bash
# The real program with one scribbled data page in its history, as a failing
# disk leaves it: the start's check finds the damage, the items that still
# read are kept in a new history, the damaged file is set aside, and the
# user is told how many were kept and where the damaged file is. Then the
# same with that history cut to half its length, as a full disk or an
# interrupted copy leaves it: about half of it is kept, and told.
#
#   history_salvage_start.sh PARLOVANCE FAKES_DIR
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home, with the recognition-server stand-in as a sealed runtime package.
set -u

EXE=$1
FAKES=$2
ROWS=2000

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs history_salvage_start 25 "$@"; }
note() { echo "history_salvage_start: $*"; }

need_tools python3 sqlite3
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-salvage-XXXXXX") || fail "no temporary folder"
APP_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "${PV_SALVAGE_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
events() { cat "$DATA"/system-audio-trace.log* 2>/dev/null; }
history_db() { find "$DATA" -name history.db -print -quit; }

start_and_wait_for 60 || fail "no finished first start-up"
quit_app
DB=$(history_db)
[ -n "$DB" ] || fail "the first start made no history"
fill_history "$DB" "$ROWS" || fail "cannot fill the history"

# One leaf page of the items in the middle of the file scribbled over.
read -r PAGE PAGE_SIZE < <(sqlite3 -separator ' ' "$DB" "
  SELECT pageno, (SELECT page_size FROM pragma_page_size) FROM dbstat
  WHERE name = 'transcriptions' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 10;")
[ -n "${PAGE:-}" ] || fail "the history has too few pages to damage one"
python3 - "$DB" "$PAGE" "$PAGE_SIZE" <<'PY' || fail "cannot damage the history"
import sys
path, page, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "r+b") as f:
    f.seek((page - 1) * size)
    f.write(b"\xff" * 64)
PY
DAMAGED_SIZE=$(stat -c %s "$DB")

# ---- the start finds it, keeps what reads, and says so -------------------------
start_and_wait_for 60 || fail "no finished start-up with the damaged history"
# What the notice names, as the program traces it when it tells it.
told() { events | grep -q 'history_damaged\.told'; }
wait_for 120 eval 'events | grep -q "history.salvaged"' || fail "the damaged history was not salvaged"
wait_for 30 told || fail "the user was not told of the damaged history"
quit_app

NOTICE=$(events | grep 'history_damaged\.told' | tail -n 1)
read -r TOLD_COUNT TOLD_FILE < <(python3 -c '
import json, sys
line = sys.stdin.read()
payload = json.loads(line[line.index("{"):])["payload"]
print(payload.get("kept_items", ""), payload.get("damaged_copy", ""))' <<<"$NOTICE")
[ -n "$TOLD_COUNT" ] && [ -n "$TOLD_FILE" ] || fail "the notice names no count or file: $NOTICE"

KEPT=$(sqlite3 -readonly "$(history_db)" "SELECT COUNT(*) FROM transcriptions WHERE id LIKE 'item%';") ||
  fail "cannot read the new history"
[ "$(sqlite3 -readonly "$(history_db)" "PRAGMA integrity_check;")" = ok ] || fail "the new history is not whole"
[ "$KEPT" -lt "$ROWS" ] || fail "all $ROWS items are said to be kept from a damaged page"
[ "$KEPT" -ge $((ROWS * 9 / 10)) ] || fail "only $KEPT of $ROWS items kept from one damaged page"
[ "$TOLD_COUNT" -eq "$(sqlite3 -readonly "$(history_db)" "SELECT COUNT(*) FROM transcriptions;")" ] ||
  fail "told $TOLD_COUNT items kept, the history holds $KEPT"
# The damaged file is kept beside the history; the trace names it by a
# marker only, no folder of the path in clear.
COPY=$(find "$(dirname "$DB")" -maxdepth 1 -type f -name 'history.db.corrupt*' ! -name '*-wal' ! -name '*-shm' -print -quit)
[ -n "$COPY" ] && [ -f "$COPY" ] || fail "no damaged copy beside the history"
case "$TOLD_FILE" in *Parlovance* | *.local* | *home*) fail "the trace names the copy in clear: $TOLD_FILE" ;; esac
[ "$(stat -c %s "$COPY")" -eq "$DAMAGED_SIZE" ] || fail "the damaged copy is not the damaged file"
note "$KEPT of $ROWS items kept, told as $TOLD_COUNT; the damaged file is at ${COPY#"$WORK"/}"

# ---- a history cut to half its length ------------------------------------------
DB=$(history_db)
FULL=$(sqlite3 -readonly "$DB" "SELECT COUNT(*) FROM transcriptions WHERE id LIKE 'item%';") ||
  fail "cannot read the history before the cut"
TOLD_BEFORE=$(events | grep -c 'history_damaged\.told')
truncate -s $(($(stat -c %s "$DB") / 2)) "$DB" || fail "cannot cut the history"
start_and_wait_for 60 || fail "no finished start-up with the cut history"
wait_for 60 eval '[ "$(events | grep -c "history_damaged\.told")" -gt "$TOLD_BEFORE" ]' ||
  fail "the user was not told of the cut history"
quit_app
CUT_TOLD=$(events | grep 'history_damaged\.told' | tail -n 1 | python3 -c '
import json, sys
line = sys.stdin.read()
print(json.loads(line[line.index("{"):])["payload"].get("kept_items", ""))')
CUT_KEPT=$(sqlite3 -readonly "$(history_db)" "SELECT COUNT(*) FROM transcriptions WHERE id LIKE 'item%';") ||
  fail "cannot read the history kept from the cut one"
[ "$CUT_TOLD" = "$CUT_KEPT" ] || fail "told $CUT_TOLD items kept from the cut history, it holds $CUT_KEPT"
[ "$CUT_KEPT" -ge $((FULL * 35 / 100)) ] && [ "$CUT_KEPT" -lt "$FULL" ] ||
  fail "$CUT_KEPT of $FULL items kept from a history cut to half"
note "$CUT_KEPT of $FULL items kept from the history cut to half, and told"
exit 0
