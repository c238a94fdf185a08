#!/usr/bin/env bash
# Runs a command inside a Debian root made for building
# (tests/support/debian_root.sh trixie-build or sid-build), with that
# release's compiler, libraries and packaging tools: the package of a
# release is made (scripts/make-deb.sh) and checked there. The source (and
# its git folder), the user's cache (ccache, the servers already built) and
# each FOLDER are seen at the same paths inside; the root itself is seen
# through an overlay, in a mount namespace of its own, so it never changes.
# The release's ccache lives in the cache beside the root's (as the unit
# tests' builds there use it); the jobs the caller gave the build
# (CMAKE_BUILD_PARALLEL_LEVEL, the suite counts them) hold inside too.
#
#   in_build_root.sh SUITE FOLDER... -- COMMAND [ARG]...
set -euo pipefail
SUITE=$1
shift
SUPPORT=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$SUPPORT/../.." && pwd)
fail() { echo "in_build_root: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "building in a root needs root"
if [ "${PV_BUILD_ROOT_PART:-}" != inside ]; then
  R=$("$SUPPORT/debian_root.sh" "$SUITE")
  exec env PV_BUILD_ROOT_PART=inside PV_BUILD_ROOT="$R" unshare --mount --propagation private "$0" "$SUITE" "$@"
fi
R=$PV_BUILD_ROOT
folders=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  mkdir -p "$1"
  folders+=("$(cd "$1" && pwd)")
  shift
done
[ "${1:-}" = -- ] && [ $# -gt 1 ] || fail "usage: in_build_root.sh SUITE FOLDER... -- COMMAND [ARG]..."
shift
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}
mkdir -p "$CACHE"
WORK=$(mktemp -d "/tmp/pv-build-root-$SUITE-XXXXXX")
trap 'umount -R -l "$WORK/root" 2>/dev/null; rm -rf --one-file-system "$WORK"' EXIT
mkdir -p "$WORK/upper" "$WORK/over" "$WORK/root"
M=$WORK/root
mount -t overlay pvbuild -o "lowerdir=$R,upperdir=$WORK/upper,workdir=$WORK/over" "$M"
mount -t proc proc "$M/proc"
mount --rbind /dev "$M/dev"
# A worktree's commits are in its main checkout's git folder.
git_folder=$(git -C "$SOURCE" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) || git_folder=
case $git_folder in "$SOURCE"/*|"") git_folder= ;; esac
for folder in "$SOURCE" ${git_folder:+"$git_folder"} "$CACHE" ${folders[@]+"${folders[@]}"}; do
  mkdir -p "$M$folder"
  mount --bind "$folder" "$M$folder"
done
chroot "$M" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$HOME" XDG_CACHE_HOME="$CACHE" LC_ALL=C.UTF-8 \
  ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL"} \
  CCACHE_DIR="$(dirname "$R")/$SUITE-ccache" CCACHE_BASEDIR="$SOURCE" CCACHE_NOHASHDIR=1 "$@"
