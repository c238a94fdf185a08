#!/usr/bin/env bash
# Idle footprint of the real program: starts it in a temporary home with the
# recognition-server stand-in as its runtime package, lets it sit idle, then
# prints its resident, proportional, anonymous and private dirty memory and
# thread count from /proc, with the resident memory split by mapping and the
# names of its threads.
#
#   bench/idle_footprint.sh PARLOVANCE FAKES_DIR [IDLE_SECONDS]
#
# Without a DISPLAY it runs itself on a private X server. Not part of the
# tests: run it by hand. PV_IDLE_WRAPPER="heaptrack -o FILE" runs the program
# under a profiler and kills it after the figures, so that what the profiler
# reports as leaked is the idle heap; PV_IDLE_ARGS="--background" starts it
# as at log-on.
set -u

EXE=$1
FAKES=$2
IDLE=${3:-30}
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${DISPLAY:-}" ]; then
  exec "$HERE/../tests/support/xvfb_launch.sh" "$0" "$@"
fi

fail() { echo "idle_footprint: $*" >&2; exit 1; }
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-idle-XXXXXX") || fail "no temporary folder"
APP_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# shellcheck source=../tests/support/real_program.sh
. "$HERE/../tests/support/real_program.sh"
use_temporary_home "$WORK" || fail "cannot make the temporary home"
DATA=$XDG_DATA_HOME/Parlovance
TRACE=$DATA/boot-trace.log

APPDIR=$WORK/app
seal_runtime_package "$APPDIR" "$FAKES" || fail "cannot lay out the runtime package from $FAKES"
mkdir -p "$DATA/models/installed"
truncate -s 874188075 "$DATA/models/installed/ggml-large-v3-turbo-q8_0.bin"

# Started under a name ending in ".exe" so that it finds the runtime package
# (a link, so that a wrapper starts it under that name too).
ln -s "$(readlink -f "$EXE")" "$APPDIR/parlovance.exe" || fail "cannot link the program"
# shellcheck disable=SC2086
(exec ${PV_IDLE_WRAPPER:-} "$APPDIR/parlovance.exe" ${PV_IDLE_ARGS:-} >"$WORK/app.out" 2>&1) &
APP_PID=$!
end=$((SECONDS + 60))
until grep -q app.init.done "$TRACE" 2>/dev/null; do
  kill -0 "$APP_PID" 2>/dev/null || fail "the program ended during start-up: $(tail -n 5 "$WORK/app.out")"
  [ "$SECONDS" -lt "$end" ] || fail "no finished start-up within 60 s"
  sleep 0.1
done
# Under a wrapper the program is the wrapper's child.
PID=$APP_PID
for child in $(pgrep -P "$APP_PID"); do
  [ "$(readlink "/proc/$child/exe")" = "$(readlink -f "$EXE")" ] && PID=$child
done
sleep "$IDLE"
kill -0 "$PID" 2>/dev/null || fail "the program ended while idle"

echo "idle ${IDLE} s after start-up (pid $PID)"
grep -E '^(VmRSS|RssAnon|RssFile|RssShmem|VmHWM|Threads):' "/proc/$PID/status"
# What the program alone costs: its anonymous and written pages.
grep -E '^(Rss|Pss|Anonymous|Private_Dirty):' "/proc/$PID/smaps_rollup"
echo "--- resident kB by mapping (largest first)"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]"; sub(/.*\//, "", name); next }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] >= 64) printf "%8d  %s\n", rss[n], n }
' "/proc/$PID/smaps" | sort -rn | head -n 60
echo "--- threads"
for task in /proc/"$PID"/task/*; do cat "$task/comm"; done | sort | uniq -c | sort -rn
if [ -n "${PV_IDLE_WRAPPER:-}" ]; then
  kill -KILL "$PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
fi
