#!/usr/bin/env bash
# Two builds of one commit make the same package, wherever and however they
# are built: the test package is made again, later, from another checkout of
# the same commit at another path and depth, under another umask, without
# the compiler cache, with a cache folder of its own (so its servers are
# built again, without ccache, too), and is the same bytes as the one the
# build made (no time of the build in a file, a date, a file time or an
# archive member; no checkout or build folder in a file; the same modes;
# files in one order).
#
#   package_reproducible.sh DEB BUILD_FOLDER MODEL_LIST [OTHER_FOLDER]
#
# DEB was made by scripts/make-deb.sh --build BUILD_FOLDER --model-list
# MODEL_LIST; OTHER_FOLDER (by default in the user's cache, so that every
# clone's run shares it) is kept for the next run: the other checkout, its
# build folder and its servers, so a later run builds only what changed.
set -u
DEB=$1
BUILD=$2
MODELS=$3
OTHER=${4:-${XDG_CACHE_HOME:-$HOME/.cache}/parlovance/package-again/deeper}
fail() { echo "package_reproducible: FAIL: $*" >&2; exit 1; }
[ -f "$DEB" ] || fail "no package at $DEB"
root=$(cd "$(dirname "$0")/../.." && pwd)
depth() { realpath -m "$1" | tr -cd / | wc -c; }
[ "$(depth "$root")" != "$(depth "$OTHER/checkout")" ] ||
  fail "$OTHER/checkout is as deep as $root: the paths the compiler sees would not differ"
work=$(mktemp -d "${TMPDIR:-/tmp}/pv-package-again-XXXXXX") || fail "no work folder"
trap 'rm -rf "$work"' EXIT
mkdir -p "$OTHER"
exec 9>"$OTHER.lock"
flock 9
# The other checkout: the same commit, with the checkout's changes to its
# tracked files as they stand now.
src=$OTHER/checkout
git_here() { git -C "$1" -c safe.directory="$1" "${@:2}"; }
checkout() {
  { [ -d "$src/.git" ] || git_here "$root" clone -q --no-checkout "$root" "$src"; } &&
    git_here "$src" fetch -q "$root" HEAD && git_here "$src" reset -q --hard FETCH_HEAD && git_here "$src" clean -qfdx
}
# A checkout left broken by an earlier run is made again.
checkout 2>/dev/null || { rm -rf "$src" && checkout; } || fail "cannot check the commit out in $src"
git_here "$root" diff --binary HEAD >"$work/changes.diff" || fail "cannot read the checkout's changes"
[ ! -s "$work/changes.diff" ] || git_here "$src" apply "$work/changes.diff" || fail "cannot apply the checkout's changes in $src"
# Its own cache folder, with the servers' sources (linked, not copied) but
# none of their builds.
cache=$OTHER/cache
mkdir -p "$cache/parlovance"
for source in "${XDG_CACHE_HOME:-$HOME/.cache}"/parlovance/{whisper,llama}.cpp-*; do
  [ -d "$source" ] && [ ! -e "$cache/parlovance/${source##*/}" ] || continue
  cp -al "$source" "$cache/parlovance/" 2>/dev/null || cp -a "$source" "$cache/parlovance/" || fail "cannot copy $source"
done
# The umask the first build did not have.
if [ "$(umask)" = 0077 ]; then other_umask=0022; else other_umask=0077; fi
(umask "$other_umask" && CCACHE_DISABLE=1 XDG_CACHE_HOME=$cache PV_MEMORY_GATE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/parlovance/memory-gate \
  "$src/scripts/make-deb.sh" --build "$OTHER/build" --out "$work/again" --model-list "$MODELS") \
  >"$work/make.out" 2>&1 || { tail -20 "$work/make.out" >&2; fail "make-deb.sh failed"; }
again=$(tail -n 1 "$work/make.out")
[ -f "$again" ] || fail "make-deb.sh named no package: $again"
cmp -s "$DEB" "$again" &&
  { echo "package_reproducible: ok (umask $(umask), then $other_umask in $src without ccache)"; exit 0; }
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
