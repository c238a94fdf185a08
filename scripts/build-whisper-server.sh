#!/usr/bin/env bash
# Builds whisper.cpp's whisper-server from SOURCE as one static, CPU-only
# program into DEST/whisper-server, once: an existing DEST/whisper-server is
# kept. The build folder stays beside DEST for ccache and a later rebuild.
#
#   scripts/build-whisper-server.sh SOURCE DEST [JOBS]
set -euo pipefail
source_dir=$1
dest=$2
jobs=${3:-8}
[ -x "$dest/whisper-server" ] && exit 0
if [ ! -f "$source_dir/CMakeLists.txt" ]; then
  echo "build-whisper-server: no whisper.cpp source in $source_dir (run scripts/install-deps.sh)" >&2
  exit 1
fi
mkdir -p "$dest"
# Two builds sharing the cache build it once.
exec 9>"$dest/.build.lock"
flock 9
[ -x "$dest/whisper-server" ] && exit 0

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DGGML_CCACHE=OFF)
fi
echo "build-whisper-server: building whisper-server (static, CPU only) into $dest"
cmake -S "$source_dir" -B "$dest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_SDL2=OFF -DWHISPER_CURL=OFF \
  -DGGML_CUDA=OFF -DGGML_VULKAN=OFF -DGGML_METAL=OFF -DGGML_OPENCL=OFF -DGGML_NATIVE=OFF \
  "${launcher[@]}" >"$dest/configure.log" 2>&1 ||
  { tail -n 30 "$dest/configure.log" >&2; exit 1; }
cmake --build "$dest/build" -j "$jobs" --target whisper-server >"$dest/build.log" 2>&1 ||
  { tail -n 30 "$dest/build.log" >&2; exit 1; }
cp "$dest/build/bin/whisper-server" "$dest/.whisper-server.tmp"
mv "$dest/.whisper-server.tmp" "$dest/whisper-server"
