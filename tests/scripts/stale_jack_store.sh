#!/usr/bin/env bash
# The JACK store cleaner: a store nobody has open goes, one a process maps
# or holds open stays, and without one nothing happens.
#
#   stale_jack_store.sh CLEANER
set -u
CLEANER=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-jack-store-XXXXXX") || exit 1
HOLDER=
cleanup() {
  [ -n "$HOLDER" ] && kill "$HOLDER" 2>/dev/null && wait "$HOLDER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "stale_jack_store: FAIL: $*" >&2
  exit 1
}
lay_out() {
  mkdir -p "$WORK/jack_db-1"
  for name in __db.001 __db.002 __db.003 metadata.db; do head -c 8192 /dev/zero >"$WORK/jack_db-1/$name"; done
}
let_go() {
  kill "$HOLDER" 2>/dev/null
  wait "$HOLDER" 2>/dev/null
  HOLDER=
}

bash "$CLEANER" "$WORK/jack_db-1" || fail "no store: exit $?"

lay_out
bash "$CLEANER" "$WORK/jack_db-1" || fail "an unused store: exit $?"
[ ! -e "$WORK/jack_db-1" ] || fail "a store nobody had open is still there"

lay_out
python3 -c '
import mmap, sys, time
with open(sys.argv[1], "r+b") as f:
    region = mmap.mmap(f.fileno(), 0)
print("mapped", flush=True)
time.sleep(60)
' "$WORK/jack_db-1/__db.001" >"$WORK/mapped" &
HOLDER=$!
for _ in $(seq 100); do grep -qs mapped "$WORK/mapped" && break; sleep 0.1; done
grep -qs mapped "$WORK/mapped" || fail "the mapping process did not start"
bash "$CLEANER" "$WORK/jack_db-1" || fail "a mapped store: exit $?"
[ -f "$WORK/jack_db-1/__db.001" ] || fail "a store a process maps was removed"
let_go

exec 3<"$WORK/jack_db-1/__db.002"
sleep 60 &
exec 3<&-
HOLDER=$!
for _ in $(seq 100); do [ "$(readlink "/proc/$HOLDER/fd/3")" = "$WORK/jack_db-1/__db.002" ] && break; sleep 0.1; done
bash "$CLEANER" "$WORK/jack_db-1" || fail "an open store: exit $?"
[ -f "$WORK/jack_db-1/__db.002" ] || fail "a store a process holds open was removed"
let_go
bash "$CLEANER" "$WORK/jack_db-1" || fail "a store let go: exit $?"
[ ! -e "$WORK/jack_db-1" ] || fail "a store let go by its last holder is still there"
echo "stale_jack_store: ok"
