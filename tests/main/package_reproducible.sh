#!/usr/bin/env bash
# Two builds of one commit make the same package: the test package made
# again, later, from the same sources and build folder, is the same bytes as
# the one the build made (no time of the build in a file, a date, a file
# time or an archive member; files in one order).
#
#   package_reproducible.sh DEB BUILD_FOLDER MODEL_LIST
#
# DEB was made by scripts/make-deb.sh --build BUILD_FOLDER --model-list
# MODEL_LIST.
set -u
DEB=$1
BUILD=$2
MODELS=$3
fail() { echo "package_reproducible: FAIL: $*" >&2; exit 1; }
[ -f "$DEB" ] || fail "no package at $DEB"
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pv-package-again-XXXXXX") || fail "no work folder"
trap 'rm -rf "$work"' EXIT
"$root/scripts/make-deb.sh" --build "$BUILD" --out "$work/again" --model-list "$MODELS" >"$work/make.out" 2>&1 ||
  { tail -20 "$work/make.out" >&2; fail "make-deb.sh failed"; }
again=$work/again/$(basename "$DEB")
cmp -s "$DEB" "$again" && { echo "package_reproducible: ok"; exit 0; }
# Say where they differ: the members, the file list with times, the files.
for deb in "$DEB" "$again"; do
  n=$([ "$deb" = "$DEB" ] && echo first || echo second)
  mkdir -p "$work/$n"
  ar tv "$deb" | awk '{print $3, $4, $5, $NF}' >"$work/$n.members"
  dpkg-deb -c "$deb" >"$work/$n.list"
  dpkg-deb -R "$deb" "$work/$n/root"
done
diff "$work/first.members" "$work/second.members" >&2
diff "$work/first.list" "$work/second.list" | head -20 >&2
diff -r --brief "$work/first/root" "$work/second/root" >&2
fail "two builds of one commit differ"
