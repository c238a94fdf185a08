#!/usr/bin/env bash
# Builds the program and its tests inside a Debian build root
# (tests/support/debian_root.sh trixie-build or sid-build) with that
# release's compiler, Qt and libraries, after scripts/install-deps.sh has run
# there, and runs the unit tests: the build must be free of warnings and
# every test must pass. The source is seen read-only at its own path; the
# root is seen through an overlay kept in the cache (what install-deps.sh
# added is reused), in a mount namespace of its own, so the root itself never
# changes. The release's ccache lives in the cache beside the root's.
#
#   unit_tests_in_root.sh SUITE BUILD [ctest options]
# Prints the minutes each step took. PV_UNIT_SET=libraries builds the program
# and only the tests of the libraries each release brings its own version of
# (label release_libraries); the default, all, builds and runs every unit test.
set -euo pipefail
SUITE=$1 BUILD=$2
shift 2
SUPPORT=$(cd "$(dirname "$0")" && pwd)
SOURCE=$(cd "$SUPPORT/../.." && pwd)
fail() { echo "unit_tests_in_root: $*" >&2; exit 1; }
# Skipped (77, and the reason) where no root can be made: without root, or
# without a Debian mirror (debian_root.sh says which).
[ "$(id -u)" -eq 0 ] || { echo "unit_tests_in_root: skipped: building in a root needs root" >&2; exit 77; }
if [ "${PV_UNIT_PART:-}" != inside ]; then
  R=$("$SUPPORT/debian_root.sh" "$SUITE") || exit
  exec env PV_UNIT_PART=inside PV_UNIT_ROOT="$R" unshare --mount --propagation private "$0" "$SUITE" "$BUILD" "$@"
fi
R=$PV_UNIT_ROOT
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}
# The overlay's upper layer belongs to one root and one dependency list.
deps_key=$(sha256sum "$SOURCE/scripts/install-deps.sh" | cut -c1-16)
LAYER=$(dirname "$R")/$(basename "$R")-tests-$deps_key
mkdir -p "$BUILD" "$LAYER/upper" "$LAYER/over" "$LAYER/root"
# Layers of other dependency lists go, but only those no run holds: each run
# holds its layer's lock for as long as it has it mounted (in a namespace of
# its own, so this one's mount table does not show it).
for old in "$(dirname "$R")/$(basename "$R")"-tests-*; do
  [ -d "$old" ] && [ "$old" != "$LAYER" ] || continue
  (flock -n 8 && rm -rf --one-file-system "$old" "$old.lock") 8>>"$old.lock" || true
done
exec 9>"$LAYER.lock"
flock -w 3600 9 || fail "another run has held the $SUITE test layer for an hour"
M=$LAYER/root
trap 'umount -R -l "$M" 2>/dev/null || true' EXIT
mount -t overlay pvunit -o "lowerdir=$R,upperdir=$LAYER/upper,workdir=$LAYER/over" "$M"
mount -t proc proc "$M/proc"
mount --rbind /dev "$M/dev"
# Shared memory of the run's own: JACK keeps its registry and its metadata
# database there, which another release's libraries must not open.
mount -t tmpfs -o mode=1777 tmpfs "$M/dev/shm"
mount --rbind /sys "$M/sys"
# A temporary folder of the run's own: the root's /tmp may hold the checkout.
# Its name is short: the tests' socket paths under it must fit a socket
# address (107 bytes).
TMP_IN=/var/tmp/pvu
mkdir -p "$M$TMP_IN"
mount -t tmpfs -o mode=1777 tmpfs "$M$TMP_IN"
cp /etc/resolv.conf "$M/etc/resolv.conf" 2>/dev/null || true
mkdir -p "$M$CACHE" "$M$SOURCE" "$M$BUILD"
mount --bind "$CACHE" "$M$CACHE"
mount --bind "$SOURCE" "$M$SOURCE"
mount -o remount,bind,ro "$M$SOURCE"
mount --bind "$BUILD" "$M$BUILD"

inside() {
  chroot "$M" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$HOME" XDG_CACHE_HOME="$CACHE" LC_ALL=C.UTF-8 TMPDIR="$TMP_IN" \
    CCACHE_DIR="$(dirname "$R")/$SUITE-ccache" CCACHE_BASEDIR="$SOURCE" CCACHE_NOHASHDIR=1 "$@"
}
minutes() { awk -v s="$1" -v e="$(date +%s)" 'BEGIN {printf "%.1f", (e - s) / 60}'; }

t=$(date +%s)
inside bash "$SOURCE/scripts/install-deps.sh" >"$BUILD/install-deps.log" 2>&1 \
  || { tail -20 "$BUILD/install-deps.log" >&2; fail "install-deps.sh failed in the $SUITE root (log: $BUILD/install-deps.log)"; }
echo "unit_tests_in_root: $SUITE: install-deps.sh $(minutes "$t") min"

# A fresh build folder each time, so that every object's warnings are seen
# (ccache replays them).
find "$BUILD" -mindepth 1 -maxdepth 1 ! -name install-deps.log -exec rm -rf {} +
t=$(date +%s)
# The same optimisation as the normal build, so the same warnings, but no
# debug information: it would treble the folder and the links.
inside cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DPARLOVANCE_BUILD_TESTS=ON -DPARLOVANCE_BUILD_BENCH=ON -DPARLOVANCE_PACKAGE_TESTS=OFF -DPARLOVANCE_RELEASE_ROOT_TESTS=OFF \
  -DPARLOVANCE_BUNDLE_WHISPER_SERVER=OFF -DPARLOVANCE_REAL_SERVER_TEST=OFF -DPARLOVANCE_LLAMA_SERVER_RUNTIME=OFF \
  -DPARLOVANCE_LLAMA_SOURCE_DIR="$BUILD/no-llama-source" \
  >"$BUILD/configure.log" 2>&1 \
  || { tail -30 "$BUILD/configure.log" >&2; fail "configuring failed in the $SUITE root"; }
case ${PV_UNIT_SET:-all} in
  all) targets=(all) labels=() ;;
  libraries) targets=(parlovance release_library_tests) labels=(-L release_libraries) ;;
  *) fail "PV_UNIT_SET is all or libraries, not $PV_UNIT_SET" ;;
esac
# The build takes what processors the rest of the suite leaves (a lower
# priority, every processor, each job waiting for its memory); the tests
# run at the caller's priority, PV_UNIT_JOBS at once.
inside nice -n 10 cmake --build "$BUILD" --target "${targets[@]}" -- -k 0 >"$BUILD/build.log" 2>&1 \
  || { grep -E 'error|FAILED' "$BUILD/build.log" | head -40 >&2; fail "the build failed in the $SUITE root (log: $BUILD/build.log)"; }
echo "unit_tests_in_root: $SUITE: build $(minutes "$t") min"
# The servers are this machine's (built once into the cache by its own
# compiler): the root's build makes none, which its configure says.
grep -A3 'CMake Warning' "$BUILD/configure.log" >&2 || true
# Warnings fail the run, but only after the tests have run too.
status=0
if grep -E 'warning:' "$BUILD/build.log" >&2; then
  echo "unit_tests_in_root: the $SUITE build has warnings (log: $BUILD/build.log)" >&2
  status=1
fi

t=$(date +%s)
inside ctest --test-dir "$BUILD" --output-on-failure -j "${PV_UNIT_JOBS:-3}" -LE 'slow|package|wayland' "${labels[@]}" "$@" \
  >"$BUILD/ctest.log" 2>&1 || status=1
tail -40 "$BUILD/ctest.log"
echo "unit_tests_in_root: $SUITE: tests $(minutes "$t") min"
exit "$status"
