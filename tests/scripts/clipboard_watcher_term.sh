#!/usr/bin/env bash
# The desktop tests' data-control clipboard watcher ends on TERM, also on a
# second TERM while its wl-paste is still ending, as when a test and the
# run that stops it both stop it.
#
#   clipboard_watcher_term.sh WATCHER
set -u
WATCHER=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-watcher-term-XXXXXX") || exit 1
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "clipboard_watcher_term: FAIL: $*" >&2
  exit 1
}

# A wl-paste that takes a second to end, as one whose compositor is slow.
mkdir -p "$WORK/bin"
cat >"$WORK/bin/wl-paste" <<'PASTE'
#!/bin/bash
trap 'sleep 1; exit 0' TERM
echo "$$" >"$(dirname "$0")/../paste.pid"
while :; do sleep 0.1; done
PASTE
chmod 755 "$WORK/bin/wl-paste"

PATH=$WORK/bin:$PATH /usr/bin/python3 "$WATCHER" --data-control >"$WORK/watcher.out" 2>&1 &
watcher=$!
PIDS+=("$watcher")
for _ in $(seq 1 100); do [ -s "$WORK/paste.pid" ] && break; sleep 0.05; done
[ -s "$WORK/paste.pid" ] || fail "the watcher did not start wl-paste"
PIDS+=("$(cat "$WORK/paste.pid")")
kill -TERM "$watcher"
sleep 0.2
kill -TERM "$watcher" 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$watcher" 2>/dev/null || break; sleep 0.05; done
kill -0 "$watcher" 2>/dev/null && fail "the watcher still runs 5 s after two TERMs: $(grep State "/proc/$watcher/status")"
wait "$watcher"
echo "clipboard_watcher_term: ok"
