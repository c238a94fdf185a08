#!/usr/bin/env bash
# Two builds of one commit make the same package, wherever they are built:
# the test package is made again, later, from the same sources in another
# build folder, at another depth below the checkout (ccache hands the
# compiler paths relative to the build folder), under another umask, and is
# the same bytes as the one the build made (no time of the build in a file,
# a date, a file time or an archive member; no build folder in a file; the
# same modes; files in one order).
#
#   package_reproducible.sh DEB BUILD_FOLDER MODEL_LIST OTHER_FOLDER
#
# DEB was made by scripts/make-deb.sh --build BUILD_FOLDER --model-list
# MODEL_LIST; OTHER_FOLDER is kept for the next run (ccache's objects for
# its paths).
set -u
DEB=$1
BUILD=$2
MODELS=$3
OTHER=$4
fail() { echo "package_reproducible: FAIL: $*" >&2; exit 1; }
[ -f "$DEB" ] || fail "no package at $DEB"
root=$(cd "$(dirname "$0")/../.." && pwd)
depth() { realpath -m --relative-to="$1" "$root" | tr -cd / | wc -c; }
[ "$(depth "$BUILD")" != "$(depth "$OTHER")" ] ||
  fail "$OTHER is as deep below the checkout as $BUILD: the paths the compiler sees would not differ"
work=$(mktemp -d "${TMPDIR:-/tmp}/pv-package-again-XXXXXX") || fail "no work folder"
trap 'rm -rf "$work"' EXIT
# The umask the first build did not have.
if [ "$(umask)" = 0077 ]; then other_umask=0022; else other_umask=0077; fi
(umask "$other_umask" && "$root/scripts/make-deb.sh" --build "$OTHER" --out "$work/again" --model-list "$MODELS") \
  >"$work/make.out" 2>&1 || { tail -20 "$work/make.out" >&2; fail "make-deb.sh failed"; }
again=$(tail -n 1 "$work/make.out")
[ -f "$again" ] || fail "make-deb.sh named no package: $again"
cmp -s "$DEB" "$again" && { echo "package_reproducible: ok (umask $(umask), then $other_umask in $OTHER)"; exit 0; }
# Say where they differ: the members, the file list with modes and times,
# the files and the strings that differ in them.
for deb in "$DEB" "$again"; do
  n=$([ "$deb" = "$DEB" ] && echo first || echo second)
  mkdir -p "$work/$n"
  ar tv "$deb" | awk '{print $3, $4, $5, $NF}' >"$work/$n.members"
  dpkg-deb -c "$deb" >"$work/$n.list"
  dpkg-deb -R "$deb" "$work/$n/root"
done
diff "$work/first.members" "$work/second.members" >&2
diff "$work/first.list" "$work/second.list" | head -20 >&2
diff -r --brief "$work/first/root" "$work/second/root" 2>&1 | head -10 >&2
diff -r --brief "$work/first/root" "$work/second/root" 2>/dev/null | sed -n 's/^Files \(.*\) and \(.*\) differ$/\1 \2/p' |
  head -3 | while read -r a b; do
    echo "  ${a#"$work/first/root/"}:" >&2
    diff <(strings -n 8 "$a" | sort -u) <(strings -n 8 "$b" | sort -u) | head -6 | sed 's/^/    /' >&2
  done
fail "two builds of one commit differ"
