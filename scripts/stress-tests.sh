#!/usr/bin/env bash
# Runs the test suite RUNS times (default 10) over-subscribed on a busy
# machine, and stops at the first failing run (with STRESS_KEEP_GOING=1 it
# runs on, keeps each failing run's log as build/stress-run-N.log and says
# how many passed). Build first. Arguments after RUNS go to ctest as they
# are (a selection such as -R Foo).
#
#   scripts/stress-tests.sh [RUNS] [CTEST ARGUMENTS...]
#
# The load: busy loops on every CPU (STRESS_LOAD, default 16), memory held and
# walked so it stays resident and keeps the memory bus busy (STRESS_MEMORY_MB,
# default 4096, at most half of what the machine has available), and a writer
# that keeps the disk busy with synced writes to one file of STRESS_DISK_MB
# (default 512, at most a quarter of the build folder's free space) in the
# build folder. Every load process ends with this script, and in any case
# after STRESS_MAX_SECONDS; a run that is stopped takes its tests with it.
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
shift $(($# > 0 ? 1 : 0))
load=${STRESS_LOAD:-16}
memory_mb=${STRESS_MEMORY_MB:-4096}
disk_mb=${STRESS_DISK_MB:-512}
max_seconds=${STRESS_MAX_SECONDS:-$((runs * 1200))}
disk_file=build/stress-disk.bin
log=build/stress-run.log
keep_going=${STRESS_KEEP_GOING:-0}
failed_runs=0

[ -d build ] || { echo "stress-tests: no build folder: build first" >&2; exit 2; }

available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
if [ -n "$available_mb" ] && [ "$memory_mb" -gt $((available_mb / 2)) ]; then
  echo "stress-tests: holding $((available_mb / 2)) MB of memory, not $memory_mb (half of what is available)"
  memory_mb=$((available_mb / 2))
fi
free_mb=$(df -Pm build | awk 'NR == 2 { print $4 }')
if [ -n "$free_mb" ] && [ "$disk_mb" -gt $((free_mb / 4)) ]; then
  echo "stress-tests: writing $((free_mb / 4)) MB to disk, not $disk_mb (a quarter of the free space)"
  disk_mb=$((free_mb / 4))
fi

# Each load process, and ctest, leads a process group of its own (timeout
# and setsid make one): a stop ends the whole group and waits until it is
# empty, since a writer inside its synced write ends only when the write
# does.
pids=()
tests_pid=
stop_load() {
  local group i left
  for group in $tests_pid "${pids[@]}"; do kill -TERM -- "-$group" 2>/dev/null; done
  for ((i = 0; i < 600; i++)); do
    left=
    for group in $tests_pid "${pids[@]}"; do kill -0 -- "-$group" 2>/dev/null && left=$group; done
    [ -n "$left" ] || break
    sleep 0.1
  done
  [ -z "$left" ] || echo "stress-tests: the processes of group $left still run after a minute" >&2
  wait 2>/dev/null
  rm -f "$disk_file"
}
trap stop_load EXIT
trap 'exit 143' TERM INT

for ((i = 0; i < load; i++)); do
  timeout "$max_seconds" bash -c 'while :; do :; done' &
  pids+=($!)
done

if [ "$memory_mb" -gt 0 ]; then
  timeout "$max_seconds" python3 -c '
import sys, time
size = int(sys.argv[1]) * 1024 * 1024
block = bytearray(size)
page = 4096
while True:
    for offset in range(0, size, page):
        block[offset] = (block[offset] + 1) & 0xFF
    time.sleep(0.5)
' "$memory_mb" &
  pids+=($!)
fi

if [ "$disk_mb" -gt 0 ]; then
  timeout "$max_seconds" bash -c '
while :; do
  dd if=/dev/zero of="$1" bs=1M count="$2" conv=fsync status=none || exit 1
  rm -f "$1"
done' _ "$disk_file" "$disk_mb" &
  pids+=($!)
fi

for ((run = 1; run <= runs; run++)); do
  # A JACK store that a run left locked would fail every later run too.
  bash scripts/clear-stale-jack-store.sh
  # In the background, so that a stop reaches this script at once.
  setsid ctest --test-dir build -j32 --timeout 300 --output-on-failure "$@" >"$log" 2>&1 &
  tests_pid=$!
  wait "$tests_pid"
  code=$?
  tests_pid=
  if [ "$code" -eq 0 ]; then
    echo "run $run/$runs: passed"
  else
    echo "run $run/$runs: FAILED (full output in $log)"
    sed -n '/The following tests FAILED/,$p' "$log"
    [ "$keep_going" = 1 ] || exit 1
    cp "$log" "build/stress-run-$run.log"
    failed_runs=$((failed_runs + 1))
  fi
done
if [ "$failed_runs" -gt 0 ]; then
  echo "$failed_runs of $runs runs failed"
  exit 1
fi
echo "all $runs runs passed"
