#!/usr/bin/env bash
# Builds a server program of a ggml project (whisper.cpp's whisper-server,
# llama.cpp's llama-server) from SOURCE as one static program into
# DEST/PROGRAM, once: an existing DEST/PROGRAM is kept. The build folder
# stays beside DEST for ccache and a later rebuild. Each OPTION goes to the
# project's configuration after the static release build's own.
#
#   scripts/build-ggml-server.sh PROGRAM PROJECT SOURCE DEST JOBS [OPTION]...
set -euo pipefail
program=$1
project=$2
source_dir=$3
dest=$4
jobs=$5
shift 5
tool="build-$program"
[ -x "$dest/$program" ] && exit 0
if [ ! -f "$source_dir/CMakeLists.txt" ]; then
  echo "$tool: no $project source in $source_dir (run scripts/install-deps.sh)" >&2
  exit 1
fi
mkdir -p "$dest"
# Two builds sharing the cache build it once.
exec 9>"$dest/.build.lock"
flock 9
[ -x "$dest/$program" ] && exit 0

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DGGML_CCACHE=OFF)
fi
echo "$tool: building $program (static, CPU only) into $dest"
cmake -S "$source_dir" -B "$dest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  "$@" "${launcher[@]}" >"$dest/configure.log" 2>&1 ||
  { tail -n 30 "$dest/configure.log" >&2; exit 1; }
cmake --build "$dest/build" -j "$jobs" --target "$program" >"$dest/build.log" 2>&1 ||
  { tail -n 30 "$dest/build.log" >&2; exit 1; }
cp "$dest/build/bin/$program" "$dest/.$program.tmp"
mv "$dest/.$program.tmp" "$dest/$program"
