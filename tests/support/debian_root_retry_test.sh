#!/bin/bash
# debian_root.sh makes the bare Debian 12 root through a busy mirror
# (busy_mirror.py on the loopback before this machine's Debian mirror)
# into a cache of its own. A package that the mirror refuses every time:
# no root, and that said once, naming the step. Then, on the packages kept
# from those tries, one refused once: the root is made, and only what was
# missing is fetched again.
#
#   debian_root_retry_test.sh
set -u
SUPPORT=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "debian_root_retry_test: needs root (it makes a Debian root)"; exit 77; }
WORK=$(mktemp -d /tmp/pv-busy-mirror-XXXXXX) || exit 1
MIRROR_PID=
cleanup() {
  [ -z "$MIRROR_PID" ] || { kill "$MIRROR_PID"; wait "$MIRROR_PID"; } 2>/dev/null
  grep -q " $WORK/" /proc/mounts || rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT
fail() { echo "debian_root_retry_test: $*" >&2; exit 1; }

upstream=$(sed -n 's|^URIs:[[:space:]]*\(http[^[:space:]]*/debian\)/\?$|\1|p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
[ -n "$upstream" ] || upstream=http://deb.debian.org/debian
REFUSED='/bsdutils_[^/]*\.deb$'

# The busy mirror refusing REFUSED the first TIMES times (-1: always).
start_mirror() {
  [ -z "$MIRROR_PID" ] || { kill "$MIRROR_PID"; wait "$MIRROR_PID"; } 2>/dev/null
  rm -f "$WORK/port"
  python3 "$SUPPORT/busy_mirror.py" "$upstream" "$REFUSED" "$1" "$WORK/port" >"$WORK/mirror-$2.log" 2>&1 </dev/null &
  MIRROR_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/port" ] && return 0; sleep 0.1; done
  fail "the busy mirror did not start: $(cat "$WORK/mirror-$2.log")"
}
make_root() {
  PV_TRIXIE_CACHE=$WORK/cache PV_DEBIAN_MIRROR=http://127.0.0.1:$(cat "$WORK/port")/debian \
    "$SUPPORT/debian_root.sh" bookworm >"$WORK/$1.out" 2>"$WORK/$1.err" </dev/null
}
told() { sed 's/^/    /' "$WORK/$1.err"; }

start_mirror -1 always
make_root always && fail "a root was made though the mirror refused bsdutils every time: $(told always)"
[ "$(grep -c "cannot be made" "$WORK/always.err")" -eq 1 ] || fail "the failed root was not said once:
$(told always)"
grep "cannot be made" "$WORK/always.err" | grep -q "debootstrap failed 4 times.*bsdutils" ||
  fail "the failure does not name debootstrap and the refused package: $(grep "cannot be made" "$WORK/always.err")"
[ "$(grep -c "^refused " "$WORK/mirror-always.log")" -eq 4 ] ||
  fail "debootstrap asked for the refused package $(grep -c "^refused " "$WORK/mirror-always.log") times, not 4"
echo "debian_root_retry_test: ok: refused every time, said once: $(grep "cannot be made" "$WORK/always.err")"

start_mirror 1 once
make_root once || fail "no root through a mirror that refused bsdutils once:
$(told once)"
root=$(tail -n 1 "$WORK/once.out")
[ -f "$root/.parlovance-ready" ] && [ -x "$root/bin/bash" ] || fail "no root at '$root'"
grep -q "debootstrap failed (try 1 of 4: E: Couldn't download packages: bsdutils)" "$WORK/once.err" ||
  fail "the refused download was not told as a try: $(told once)"
[ "$(grep -c "cannot be made" "$WORK/once.err")" -eq 0 ] || fail "a made root was told as failed: $(told once)"
debs=$(grep -c '^forwarded .*\.deb$' "$WORK/mirror-once.log")
[ "$debs" -eq 1 ] || fail "$debs packages fetched again, though only bsdutils was missing from the earlier tries"
echo "debian_root_retry_test: ok: refused once, made, fetching only the missing package again"
