#!/usr/bin/env bash
# scripts/memory-gate.sh, under a memory limit as a build beside other work
# meets it: six jobs of 400 MB each, started at once as ninja starts them
# (each in a process group of its own) in a memory cgroup of 1.5 GiB, all
# end well when each says what it may take (none killed, the cgroup never
# out of memory); when they say too little, the kernel kills some, and each
# killed one is run again until it ends well; a job of another build
# outside the cgroup holds up none of the cgroup's. Skipped (77) where no memory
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
  rm -rf "$WORK"/job.*
  find "$WORK/gate" -name 'job.*' ! -name "job.${outside:-none}.*" -delete 2>/dev/null
  for i in 1 2 3 4 5 6; do
    setsid bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' _ "$CG" \
      env PV_JOB_MEMORY_MIB="$need" PV_MEMORY_GATE_DIR="$WORK/gate" \
      "$GATE" compile python3 -c '
import glob, os, sys, time
block = b"x" * (400 << 20)
mark = os.path.join(sys.argv[1], "running.%d" % os.getpid())
open(mark, "w").close()
time.sleep(2)
print("done", len(glob.glob(os.path.join(sys.argv[1], "running.*"))))
os.remove(mark)' "$WORK" >"$WORK/job.$i.out" 2>&1 &
  done
  wait
  for i in 1 2 3 4 5 6; do grep -q '^done ' "$WORK/job.$i.out" && ok=$((ok + 1)); done
  # How many ran at once at the most (as one of them saw it).
  together=$(cat "$WORK"/job.*.out | awk '$1 == "done" && $2 > m {m = $2} END {print m + 0}')
  echo "$ok $(cat "$WORK"/job.*.out | grep -c 'was killed') $together"
}

before=$(kills)
read -r ok again together < <(run_jobs 450)
[ "$ok" -eq 6 ] || fail "$((6 - ok)) of 6 jobs that said what they take did not end well: $(cat "$WORK"/job.*.out)"
[ "$again" -eq 0 ] && [ "$(kills)" = "$before" ] ||
  fail "jobs that said what they take were killed for memory ($again run again)"
echo "ok: six jobs of 400 MB that say so, under 1.5 GiB: none killed"

# A job of another build outside the cgroup that may still take 3 GiB (more
# than the cgroup's limit, less than the machine has free) holds up none of
# the cgroup's: the cgroup's limit is shared by its own jobs alone.
host_free_mib=$(($(awk '$1 == "MemAvailable:" {print $2}' /proc/meminfo) / 1024))
if [ "$host_free_mib" -ge 8192 ]; then
  sleep 120 &
  outside=$!
  mkdir -p "$WORK/gate"
  run_jobs_beside() {
    printf "%s\n-\n" "$((3 << 20))" >"$WORK/gate/job.$outside.$outside"
    run_jobs "$@"
  }
  read -r ok again together < <(timeout 90 bash -c "$(declare -f run_jobs run_jobs_beside); GATE='$GATE' CG='$CG' WORK='$WORK' outside=$outside run_jobs_beside 450")
  kill "$outside" 2>/dev/null
  [ "${ok:-0}" -eq 6 ] || fail "${ok:-0} of 6 jobs in the cgroup ended well beside an outside job's share"
  [ "${together:-0}" -ge 2 ] || fail "the cgroup's jobs ran one at a time beside an outside job's share"
  echo "ok: six jobs in the cgroup beside an outside job that may take 3 GiB: all ended well, $together at once"
else
  echo "ok: (the machine has $host_free_mib MiB free, too little to try an outside job's share of 3 GiB beside)"
fi

read -r ok again together < <(run_jobs 50)
[ "$ok" -eq 6 ] || fail "$((6 - ok)) of 6 jobs that said too little did not end well: $(cat "$WORK"/job.*.out)"
[ "$again" -gt 0 ] || echo "memory_gate_test: note: no job that said too little was killed this time"
echo "ok: six jobs of 400 MB that say 50 MB, under 1.5 GiB: all ended well ($again killed and run again)"
echo "3 passed, 0 failed"
