#!/bin/sh
# Renders every gallery entry on a private X server in the light and dark
# themes, the five interface languages and the scales 1.0 and 2.0, as
# <out>/<entry>/<theme>-<lang>-<scale>.png, then writes <out>/index.html.
# Usage: tools/screenshots/run.sh [out-folder] [tool options, e.g. --entries x]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
out=${1:-$build/screenshots}
[ "$#" -gt 0 ] && shift
tool=$build/tools/screenshots/parlovance_screenshots
[ -x "$tool" ] || { echo "run.sh: build first (cmake --build $build)" >&2; exit 1; }
mkdir -p "$out"
for scale in 1.0 2.0; do
  QT_SCALE_FACTOR=$scale PV_XVFB_SCREEN=3840x3200x24 \
    "$root/tests/support/xvfb_launch.sh" "$tool" --out "$out" --scale "$scale" "$@"
done
QT_QPA_PLATFORM=offscreen "$tool" --index --out "$out"
echo "screenshots: $out/index.html"
