#!/usr/bin/env bash
# Runs scripts/make-deb.sh inside a Debian root made for building
# (tests/support/debian_root.sh trixie-build), so that the package is built
# against that release's libraries. The source, build and output folders
# and the user's cache (ccache, the servers already built) are seen at the
# same paths inside; the root itself is seen through an overlay, in a mount
# namespace of its own, so it never changes. The release's ccache lives in
# the cache beside the root's (as the unit tests' builds there use it).
#
#   deb_in_root.sh SUITE BUILD OUT [make-deb.sh options]
set -euo pipefail
SUITE=$1 BUILD=$2 OUT=$3
shift 3
SUPPORT=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$SUPPORT/../.." && pwd)
fail() { echo "deb_in_root: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "building in a root needs root"
if [ "${PV_DEB_PART:-}" != inside ]; then
  R=$("$SUPPORT/debian_root.sh" "$SUITE")
  exec env PV_DEB_PART=inside PV_DEB_ROOT="$R" unshare --mount --propagation private "$0" "$SUITE" "$BUILD" "$OUT" "$@"
fi
R=$PV_DEB_ROOT
mkdir -p "$BUILD" "$OUT"
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}
WORK=$(mktemp -d "/tmp/pv-deb-$SUITE-XXXXXX")
trap 'umount -R -l "$WORK/root" 2>/dev/null; rm -rf --one-file-system "$WORK"' EXIT
mkdir -p "$WORK/upper" "$WORK/over" "$WORK/root"
M=$WORK/root
mount -t overlay pvdeb -o "lowerdir=$R,upperdir=$WORK/upper,workdir=$WORK/over" "$M"
mount -t proc proc "$M/proc"
mount --rbind /dev "$M/dev"
for folder in "$SOURCE" "$BUILD" "$OUT" "$CACHE"; do
  mkdir -p "$M$folder"
  mount --bind "$folder" "$M$folder"
done
# A record given by path is seen inside through the build folder.
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --model-list ]; then
    cp "$2" "$BUILD/model-list.json"
    args+=(--model-list "$BUILD/model-list.json")
    shift 2
  else
    args+=("$1")
    shift
  fi
done
# The jobs the caller gave the build (the suite counts them) hold inside too.
chroot "$M" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$HOME" XDG_CACHE_HOME="$CACHE" LC_ALL=C.UTF-8 \
  ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL"} \
  CCACHE_DIR="$(dirname "$R")/$SUITE-ccache" CCACHE_BASEDIR="$SOURCE" CCACHE_NOHASHDIR=1 bash "$SOURCE/scripts/make-deb.sh" --build "$BUILD" --out "$OUT" ${args[@]+"${args[@]}"}
