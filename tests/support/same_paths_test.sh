#!/usr/bin/env bash
# The rigs' test user finds the checkout and the build at their own paths
# wherever they were cloned: under a /tmp that the session's own /tmp
# covers (seen from the host and from a root the test is chrooted into),
# and under a home of mode 700. Runs as root, each case in a mount
# namespace of its own; skipped (77) elsewhere.
set -u
SUPPORT=$(cd "$(dirname "$0")" && pwd)
. "$SUPPORT/same_paths.sh"

[ "$(id -u)" -eq 0 ] || { echo "same_paths: runs as root"; exit 77; }
unshare --mount --propagation private true 2>/dev/null || { echo "same_paths: no mount namespace here"; exit 77; }
USER_ID=$(id -u nobody) GROUP_ID=$(id -g nobody)
failures=0
fail_case() { echo "same_paths: FAIL: $*"; failures=$((failures + 1)); }

# The folders named: the checkout, and each path argument's build folder.
WORK=$(mktemp -d /var/tmp/pv-same-paths-XXXXXX) || exit 1
trap 'rm -rf --one-file-system "$WORK"' EXIT
mkdir -p "$WORK/build/tests" "$WORK/out" && touch "$WORK/build/CMakeCache.txt" "$WORK/build/tests/program" "$WORK/out/a.deb"
seen=$(test_folders "$SUPPORT" gnome48 "$WORK/build/tests/program" "$WORK/build/fakes-missing" "$WORK/out/a.deb" \
  "$WORK/build" relative/path | tr '\n' ' ')
wanted=$(printf '%s\n' "$(cd "$SUPPORT/../.." && pwd)" "$WORK/build" "$WORK/out" | sort | tr '\n' ' ')
[ "$seen" = "$wanted" ] || fail_case "the folders named are '$seen', not '$wanted'"

# Each case: where the clone lies, the shell line that makes the
# namespace's view (ROOT the root seen, HOST_TMP where the host's /tmp is
# then), and whether the user then reads a file of the clone's at its path.
#   case NAME PARENT VIEW
case_reads() {
  local name=$1 parent=$2 view=$3 clone out
  clone=$(mktemp -d "$parent/pv-same-paths-clone-XXXXXX") || { fail_case "$name: no clone folder"; return; }
  mkdir -p "$clone/build" && echo words >"$clone/build/file" && chmod -R a+rX "$clone"
  out=$(unshare --mount --propagation private bash -c '
    . "$1/same_paths.sh"
    clone=$2 uid=$3 gid=$4
    eval "$5" || exit 90
    show_at_same_paths "$ROOT" "$uid" "$gid" "$HOST_TMP" "$clone" || { echo "not shown at its path"; exit 91; }
    chroot --userspec="$uid:$gid" "$ROOT" cat "$clone/build/file"' _ \
    "$SUPPORT" "$clone" "$USER_ID" "$GROUP_ID" "$view" 2>&1)
  if [ "$out" = words ]; then
    echo "same_paths: $name: the test user reads the clone at its path"
  else
    fail_case "$name: the test user does not read $clone/build/file: $out"
  fi
  rm -rf --one-file-system "$clone"
}
# The session's own /tmp over the host's, reached by a descriptor.
case_reads "a clone under /tmp, a /tmp of the session's own" /tmp \
  'exec 5</tmp && mount -t tmpfs -o mode=1777 pvsame /tmp && ROOT=/ HOST_TMP=/proc/$$/fd/5'
# A root the test is chrooted into, with a /tmp of its own.
case_reads "a clone under /tmp, in a root of its own /tmp" /tmp \
  "ROOT=$WORK/root && mkdir \"\$ROOT\" && mount --rbind / \"\$ROOT\" &&
   mount -t tmpfs -o mode=1777 pvsame \"\$ROOT/tmp\" && HOST_TMP=/tmp"
# A home closed to others, its clone open.
home=$WORK/home
mkdir -m 700 "$home"
case_reads "a clone in a home of mode 700" "$home" 'ROOT=/ HOST_TMP=/tmp'
case_reads "a clone under /var/tmp" /var/tmp 'ROOT=/ HOST_TMP=/tmp'
[ "$failures" -eq 0 ]
