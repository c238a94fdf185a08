#!/usr/bin/env bash
# Builds llama.cpp's llama-server from SOURCE as one static, CPU-only
# program into DEST/llama-server, once: an existing DEST/llama-server is
# kept. The build folder stays beside DEST for ccache and a later rebuild.
#
#   scripts/build-llama-server.sh SOURCE DEST [JOBS]
set -euo pipefail
source_dir=$1
dest=$2
jobs=${3:-8}
[ -x "$dest/llama-server" ] && exit 0
if [ ! -f "$source_dir/CMakeLists.txt" ]; then
  echo "build-llama-server: no llama.cpp source in $source_dir (run scripts/install-deps.sh)" >&2
  exit 1
fi
mkdir -p "$dest"
# Two builds sharing the cache build it once.
exec 9>"$dest/.build.lock"
flock 9
[ -x "$dest/llama-server" ] && exit 0

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DGGML_CCACHE=OFF)
fi
echo "build-llama-server: building llama-server (static, CPU only) into $dest"
cmake -S "$source_dir" -B "$dest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DGGML_NATIVE=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_OPENSSL=OFF \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_CURL=OFF \
  -DGGML_CUDA=OFF -DGGML_VULKAN=OFF -DGGML_METAL=OFF -DGGML_OPENCL=OFF \
  "${launcher[@]}" >"$dest/configure.log" 2>&1 ||
  { tail -n 30 "$dest/configure.log" >&2; exit 1; }
cmake --build "$dest/build" -j "$jobs" --target llama-server >"$dest/build.log" 2>&1 ||
  { tail -n 30 "$dest/build.log" >&2; exit 1; }
cp "$dest/build/bin/llama-server" "$dest/.llama-server.tmp"
mv "$dest/.llama-server.tmp" "$dest/llama-server"
