#!/usr/bin/env bash
# Runs one compile or link of a build once the memory it may take is free,
# so that a build beside other work (or under a memory limit) slows down
# instead of having its compilers killed. The build's compile and link
# launcher (CMakeLists.txt) and the servers' builds run every job through it.
#
# A job is let in when the memory free, less what the jobs already running
# may still grow by, holds what it may take: the machine's beside every
# job, and, where the job's memory cgroup has a limit, the cgroup's beside
# its own jobs. One job is always let in when none of ours runs (in its
# cgroup), so a machine short of memory still makes progress. The jobs
# of every build on the machine share one folder of tokens, the release
# roots' builds too (they see the same cache). A compiler killed all the
# same (the memory went to something else after it was let in) is run again
# once memory is free.
#
#   memory-gate.sh compile|link COMMAND...
#
# PV_JOB_MEMORY_MIB overrides what one job may take (compile 1024, link
# 2560); PV_MEMORY_GATE_DIR the tokens' folder.
set -uo pipefail
kind=$1
shift
case $kind in
  compile) need_mib=${PV_JOB_MEMORY_MIB:-1024} ;;
  link) need_mib=${PV_JOB_MEMORY_MIB:-2560} ;;
  *) echo "memory-gate: compile or link, not $kind" >&2; exit 2 ;;
esac
gate_dir=${PV_MEMORY_GATE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/parlovance/memory-gate}
mkdir -p "$gate_dir" 2>/dev/null || exec "$@"

# The group ninja starts each job in: the compiler and its children.
read -r stat </proc/$$/stat
stat=${stat##*) }
read -r _ _ pgid _ <<<"$stat"

# The memory cgroup this job is in, where it has a limit (v2 or v1): its
# name, and its headroom in KiB (the cgroup's reclaimable page cache counts
# as free). Sets cgroup and cgroup_free; both empty without a limit.
read_cgroup() {
  local cg limit usage inactive
  cgroup= cgroup_free=
  cg=$(awk -F: '$1 == "0" && $2 == "" {print $3}' /proc/self/cgroup)
  if [ -n "$cg" ] && [ -r "/sys/fs/cgroup$cg/memory.max" ]; then
    limit=$(cat "/sys/fs/cgroup$cg/memory.max") usage=$(cat "/sys/fs/cgroup$cg/memory.current")
    inactive=$(awk '$1 == "inactive_file" {print $2}' "/sys/fs/cgroup$cg/memory.stat")
  else
    cg=$(awk -F: '$2 == "memory" {print $3}' /proc/self/cgroup)
    if [ -n "$cg" ] && [ -r "/sys/fs/cgroup/memory$cg/memory.limit_in_bytes" ]; then
      limit=$(cat "/sys/fs/cgroup/memory$cg/memory.limit_in_bytes")
      usage=$(cat "/sys/fs/cgroup/memory$cg/memory.usage_in_bytes")
      inactive=$(awk '$1 == "total_inactive_file" {print $2}' "/sys/fs/cgroup/memory$cg/memory.stat")
    fi
  fi
  if [ -n "${limit:-}" ] && [ "$limit" != max ] && [ "$limit" -lt $((1 << 50)) ]; then
    cgroup=$cg cgroup_free=$(((limit - usage + ${inactive:-0}) / 1024))
  fi
}

# What the jobs let in may still take: each its share less what its process
# group holds now; all of them (reserved) and those of this job's cgroup
# (reserved_here). Tokens of jobs that have ended are removed. Sets running
# (of ours anywhere) and running_here (in this job's cgroup).
read_reserved() {
  local token name pid group need token_cgroup pages rss
  local -A group_pages=()
  reserved=0 reserved_here=0 running= running_here=
  while read -r group pages; do
    group_pages[$group]=$pages
  done < <(awk '{sub(/^.*\) /, ""); pages[$3] += $22} END {for (g in pages) print g, pages[g]}' /proc/[0-9]*/stat 2>/dev/null)
  for token in "$gate_dir"/job.*; do
    [ -e "$token" ] || continue
    name=${token##*/job.}
    pid=${name%%.*} group=${name#*.}
    if ! kill -0 "$pid" 2>/dev/null; then
      rm -f "$token"
      continue
    fi
    { read -r need && read -r token_cgroup; } 2>/dev/null <"$token" || continue
    rss=$((${group_pages[$group]:-0} * 4))
    [ "$rss" -lt "$need" ] || rss=$need
    reserved=$((reserved + need - rss)) running=1
    if [ "${token_cgroup:--}" = "${cgroup:--}" ]; then
      reserved_here=$((reserved_here + need - rss)) running_here=1
    fi
  done
}

# Whether a job of NEED KiB fits now: beside what the machine's jobs may
# still take, and within its cgroup's limit beside that cgroup's own jobs.
# With none of ours running (in its cgroup, where it has one) it always fits.
fits() {
  local need=$1 host_free
  read_cgroup
  read_reserved
  host_free=$(awk '$1 == "MemAvailable:" {print $2}' /proc/meminfo)
  if [ -n "$cgroup" ]; then
    [ -z "$running_here" ] && return 0
    [ $((cgroup_free - reserved_here)) -ge "$need" ] || return 1
  else
    [ -z "$running" ] && return 0
  fi
  [ $((host_free - reserved)) -ge "$need" ]
}

# Waits until its memory is free, then writes its token. The lock is held
# only to look and write, never while waiting: a job that waits (under a
# tighter cgroup, say) holds up no other.
admit() {
  local need_kib=$1
  exec 8>>"$gate_dir/lock"
  while :; do
    flock 8
    if fits "$need_kib"; then
      printf '%s\n%s\n' "$need_kib" "${cgroup:--}" >"$gate_dir/job.$$.$pgid"
      break
    fi
    flock -u 8
    sleep "0.$((RANDOM % 5 + 3))"
  done
  exec 8>&-
}

token="$gate_dir/job.$$.$pgid"
trap 'rm -f "$token"' EXIT
err=$(mktemp "${TMPDIR:-/tmp}/memory-gate.XXXXXX") || exec "$@"
trap 'rm -f "$token" "$err"' EXIT
need_kib=$((need_mib * 1024))
for try in 1 2 3 4; do
  admit "$need_kib"
  "$@" 2>"$err"
  status=$?
  rm -f "$token"
  # A compiler the kernel killed for memory: its driver says so, or the
  # command itself died of SIGKILL.
  if [ "$try" -lt 4 ] && { [ "$status" -eq 137 ] || grep -q 'Killed signal terminated program' "$err"; }; then
    echo "memory-gate: a $kind job was killed (memory taken elsewhere); running it again: $*" >&2
    need_kib=$((need_kib * 2))
    continue
  fi
  break
done
cat "$err" >&2
exit "$status"
