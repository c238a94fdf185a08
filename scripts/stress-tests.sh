#!/usr/bin/env bash
# Runs the whole test suite RUNS times (default 10) over-subscribed on a busy
# machine, and stops at the first failing run. Build first.
# The load: busy loops on every CPU (STRESS_LOAD, default 16), memory held and
# walked so it stays resident and keeps the memory bus busy (STRESS_MEMORY_MB,
# default 4096), and a writer that keeps the disk busy with synced writes to
# one file of STRESS_DISK_MB (default 512) in the build folder. Every load
# process ends with this script, and in any case after STRESS_MAX_SECONDS.
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
load=${STRESS_LOAD:-16}
memory_mb=${STRESS_MEMORY_MB:-4096}
disk_mb=${STRESS_DISK_MB:-512}
max_seconds=${STRESS_MAX_SECONDS:-$((runs * 1200))}
disk_file=build/stress-disk.bin

pids=()
stop_load() {
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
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
  log=build/stress-run.log
  if ctest --test-dir build -j32 --timeout 300 --output-on-failure >"$log" 2>&1; then
    echo "run $run/$runs: passed"
  else
    echo "run $run/$runs: FAILED (full output in $log)"
    sed -n '/The following tests FAILED/,$p' "$log"
    exit 1
  fi
done
echo "all $runs runs passed"
