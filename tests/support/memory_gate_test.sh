#!/usr/bin/env bash
# scripts/memory-gate.sh, under a memory limit as a build beside other work
# meets it: six jobs of 400 MB each, started at once as ninja starts them
# (each in a process group of its own) in a memory cgroup of 1.5 GiB, all
# end well when each says what it may take (none killed, the cgroup never
# out of memory); when they say too little, the kernel kills some, and each
# killed one is run again until it ends well. Skipped (77) where no memory
# cgroup can be made (not root, no cgroup filesystem).
#
#   memory_gate_test.sh
set -u
GATE=$(cd "$(dirname "$0")/../../scripts" && pwd)/memory-gate.sh
fail() { echo "memory_gate_test: FAIL: $*" >&2; exit 1; }
skip() { echo "memory_gate_test: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "a memory cgroup needs root"
v2=$(awk -F: '$1 == "0" && $2 == "" {print $3}' /proc/self/cgroup)
v1=$(awk -F: '$2 == "memory" {print $3}' /proc/self/cgroup)
if [ -n "$v1" ] && [ -w "/sys/fs/cgroup/memory$v1" ]; then
  CG=/sys/fs/cgroup/memory$v1/pv-memory-gate-$$
  limit_file=memory.limit_in_bytes events=memory.oom_control
elif [ -n "$v2" ] && [ -w "/sys/fs/cgroup$v2" ] && [ -f "/sys/fs/cgroup$v2/memory.max" ]; then
  CG=/sys/fs/cgroup$v2/pv-memory-gate-$$
  limit_file=memory.max events=memory.events
else
  skip "no memory cgroup of ours to make one under"
fi
kills() { awk '$1 == "oom_kill" {print $2}' "$CG/$events"; }
mkdir "$CG" 2>/dev/null || skip "cannot make a memory cgroup under ${CG%/*}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-memory-gate-XXXXXX") || fail "no work folder"
cleanup() {
  local pid
  for pid in $(cat "$CG/cgroup.procs" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  sleep 0.2
  rmdir "$CG" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
echo $((1536 * 1024 * 1024)) >"$CG/$limit_file" || skip "cannot limit the cgroup's memory"
# Swap would let the jobs outgrow the limit slowly instead of being killed.
[ -f "$CG/memory.swappiness" ] && echo 0 >"$CG/memory.swappiness" 2>/dev/null

# Six jobs at once through the gate, each saying NEED MiB; prints how many
# ended well and how many were killed and run again.
#
#   run_jobs NEED
run_jobs() {
  local need=$1 i ok=0
  rm -rf "$WORK/gate" "$WORK"/job.*
  for i in 1 2 3 4 5 6; do
    setsid bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$CG" \
      env PV_JOB_MEMORY_MIB="$need" PV_MEMORY_GATE_DIR="$WORK/gate" \
      "$GATE" compile python3 -c 'import time; block = b"x" * (400 << 20); time.sleep(2); print("done")' \
      >"$WORK/job.$i.out" 2>&1 &
  done
  wait
  for i in 1 2 3 4 5 6; do grep -qx done "$WORK/job.$i.out" && ok=$((ok + 1)); done
  echo "$ok $(cat "$WORK"/job.*.out | grep -c 'was killed')"
}

before=$(kills)
read -r ok again < <(run_jobs 450)
[ "$ok" -eq 6 ] || fail "$((6 - ok)) of 6 jobs that said what they take did not end well: $(cat "$WORK"/job.*.out)"
[ "$again" -eq 0 ] && [ "$(kills)" = "$before" ] ||
  fail "jobs that said what they take were killed for memory ($again run again)"
echo "ok: six jobs of 400 MB that say so, under 1.5 GiB: none killed"

read -r ok again < <(run_jobs 50)
[ "$ok" -eq 6 ] || fail "$((6 - ok)) of 6 jobs that said too little did not end well: $(cat "$WORK"/job.*.out)"
[ "$again" -gt 0 ] || echo "memory_gate_test: note: no job that said too little was killed this time"
echo "ok: six jobs of 400 MB that say 50 MB, under 1.5 GiB: all ended well ($again killed and run again)"
echo "2 passed, 0 failed"
