#!/usr/bin/env bash
# Runs the whole test suite RUNS times (default 10) over-subscribed while busy
# loops load every CPU, and stops at the first failing run. Build first.
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
load=${STRESS_LOAD:-16}

pids=()
trap 'kill "${pids[@]}" 2>/dev/null' EXIT
for ((i = 0; i < load; i++)); do
  (while :; do :; done) &
  pids+=($!)
done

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
