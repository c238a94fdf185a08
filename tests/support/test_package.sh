#!/usr/bin/env bash
# Makes a package for the tests with scripts/make-deb.sh, on this machine
# (host) or in a release's build root (in_build_root.sh SUITE), and gives it
# the one name the tests know whatever its version, OUT/parlovance.deb (a
# link); the packages of earlier commits in OUT are removed. A record of
# models given by path (--model-list) is read inside a root through BUILD.
#
#   test_package.sh host|SUITE BUILD OUT [make-deb.sh options]
set -euo pipefail
WHERE=$1 BUILD=$2 OUT=$3
shift 3
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "test_package: $*" >&2; exit 1; }
mkdir -p "$BUILD" "$OUT"
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --model-list ] && [ "$WHERE" != host ]; then
    cp "${2:?}" "$BUILD/model-list.json"
    args+=(--model-list "$BUILD/model-list.json")
    shift 2
  else
    args+=("$1")
    shift
  fi
done
make_deb=(bash "$SOURCE/scripts/make-deb.sh" --build "$BUILD" --out "$OUT" ${args[@]+"${args[@]}"})
if [ "$WHERE" = host ]; then
  deb=$("${make_deb[@]}")
else
  deb=$("$SOURCE/tests/support/in_build_root.sh" "$WHERE" "$BUILD" "$OUT" -- "${make_deb[@]}")
fi
deb=$(tail -n 1 <<<"$deb")
[ -f "$deb" ] || fail "make-deb.sh named no package ($deb)"
ln -sfn "$(basename "$deb")" "$OUT/parlovance.deb"
find "$OUT" -maxdepth 1 -name 'parlovance_*.deb' ! -name "$(basename "$deb")" -delete
echo "$deb"
