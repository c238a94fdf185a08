#!/usr/bin/env bash
# Runs one compile or link of a build once the memory it may take is free,
# so that a build beside other work (or under a memory limit) slows down
# instead of having its compilers killed. The build's compile and link
# launcher (CMakeLists.txt) and the servers' builds run every job through it.
#
# A job is let in when the memory free (the machine's, and its memory
# cgroup's where that is tighter), less what the jobs already running may
# still grow by, holds what it may take; one job is always let in when none
# of ours runs, so a machine short of memory still makes progress. The jobs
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

# Free memory in KiB: the machine's, or the memory cgroup's headroom (v2 or
# v1) where that is less; the cgroup's reclaimable page cache counts as free.
free_kib() {
  local free cg limit usage inactive
  free=$(awk '$1 == "MemAvailable:" {print $2}' /proc/meminfo)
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
    local headroom=$(((limit - usage + ${inactive:-0}) / 1024))
    [ "$headroom" -ge "$free" ] || free=$headroom
  fi
  echo "$free"
}

# What the jobs let in may still take: each its share less what its group
# holds now. Tokens of jobs that have ended are removed. Prints nothing when
# no job of ours runs.
reserved_kib() {
  local token name pid group need pages rss total=0 any=
  local -A group_pages=()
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
    read -r need <"$token" 2>/dev/null || continue
    rss=$((${group_pages[$group]:-0} * 4))
    [ "$rss" -ge "$need" ] || total=$((total + need - rss))
    any=1
  done
  [ -n "$any" ] && echo "$total"
}

# Waits its turn, then writes its token.
admit() {
  local need_kib=$1 reserved
  exec 8>>"$gate_dir/lock"
  flock 8
  while :; do
    reserved=$(reserved_kib)
    [ -z "$reserved" ] && break
    [ $(($(free_kib) - reserved)) -ge "$need_kib" ] && break
    sleep 0.5
  done
  echo "$need_kib" >"$gate_dir/job.$$.$pgid"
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
