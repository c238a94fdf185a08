#!/usr/bin/env bash
# Builds a server program of a ggml project (whisper.cpp's whisper-server,
# llama.cpp's llama-server) from SOURCE into DEST, once: an existing
# DEST/PROGRAM is kept. DEST then holds the program and every library it
# loads (the project's own and ggml's), one folder that runs as it is: the
# program finds its libraries beside it ($ORIGIN), and ggml picks, at run
# time, the CPU backend built for the best instruction set the processor has
# (from plain x86-64 up) and the Vulkan backend where a Vulkan loader and
# device are there (else it is skipped and the processor serves).
# Hardened as Debian builds (dpkg-buildflags, where dpkg-dev is installed).
# The build folder stays beside DEST for ccache and a later rebuild. Each
# OPTION goes to the project's configuration after the build's own.
#
# JOBS empty: the caller's build width (CMAKE_BUILD_PARALLEL_LEVEL), else
# one job per processor; each compile and link waits for its memory
# (memory-gate.sh), so the build fits beside any other.
#
#   scripts/build-ggml-server.sh PROGRAM PROJECT SOURCE DEST JOBS [OPTION]...
set -euo pipefail
program=$1
project=$2
source_dir=$3
dest=$4
jobs=$5
shift 5
if [ -z "$jobs" ]; then
  jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-}
fi
if [ -z "$jobs" ]; then
  jobs=$(nproc 2>/dev/null || echo 1)
fi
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

# The Vulkan backend needs Vulkan's headers and shader compiler; a build
# without them (the release roots the tests build packages in) serves on
# the processor alone.
vulkan=OFF
if command -v glslc >/dev/null 2>&1 && [ -f /usr/include/vulkan/vulkan.hpp ]; then vulkan=ON; fi
source_copy="$source_dir"
vulkan_options=()
if [ "$vulkan" = ON ]; then
  # The shaders compiled from their own folder: the same bytes from any path.
  vulkan_options=("-DVulkan_GLSLC_EXECUTABLE=$(cd "$(dirname "$0")" && pwd)/glslc-in-place.sh")
  # Debian 12's Vulkan headers (1.3.239) lack VK_EXT_layer_settings, which
  # ggml's Vulkan backend uses only to hand an option to the validation
  # layer: the build compiles a copy of the source (hard links, so it costs
  # no room; patch writes the files it changes anew) with that block left
  # out where the headers lack it. The shared source stays as fetched.
  source_copy="$dest/source"
  rm -rf "$source_copy"
  cp -al "$source_dir" "$source_copy" 2>/dev/null || cp -a "$source_dir" "$source_copy"
  for patch_file in "$(dirname "$0")"/patches/ggml-*.patch; do
    patch -d "$source_copy" -p1 -s --no-backup-if-mismatch <"$patch_file"
  done
fi

# ggml's Vulkan backend's larger files take over 2 GiB each to compile.
gate="$(cd "$(dirname "$0")" && pwd)/memory-gate.sh"
compile_launcher="$gate;compile"
launcher=(-DGGML_CCACHE=OFF "-DCMAKE_C_LINKER_LAUNCHER=$gate;link" "-DCMAKE_CXX_LINKER_LAUNCHER=$gate;link")
if command -v ccache >/dev/null 2>&1; then
  compile_launcher="$compile_launcher;ccache"
  # The compiler sees the paths it would see without ccache (no base folder
  # made relative), so the cache changes no byte of the servers.
  unset CCACHE_BASEDIR
  export CCACHE_NOHASHDIR=1
fi
launcher+=("-DCMAKE_C_COMPILER_LAUNCHER=$compile_launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$compile_launcher")
# Debian's hardening flags, without debug information (the package strips
# the servers).
# shellcheck source=build-flags.sh
. "$(dirname "$0")/build-flags.sh"
hardened_build_flags "$source_copy"
# The build folder's own files (the Vulkan shaders' sources) under one name
# wherever the cache is: the same bytes from any home.
cflags+=" -ffile-prefix-map=$dest=/build/$program" cxxflags+=" -ffile-prefix-map=$dest=/build/$program"
echo "$tool: building $program (CPU backends for each x86-64 level, Vulkan $vulkan, loaded at run time) into $dest with $jobs jobs"
cmake -S "$source_copy" -B "$dest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=ON -DGGML_BACKEND_DL=ON -DGGML_CPU_ALL_VARIANTS=ON -DGGML_NATIVE=OFF "-DGGML_VULKAN=$vulkan" \
  -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON '-DCMAKE_INSTALL_RPATH=$ORIGIN' \
  "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" \
  ${vulkan_options[@]+"${vulkan_options[@]}"} "$@" "${launcher[@]}" >"$dest/configure.log" 2>&1 ||
  { tail -n 30 "$dest/configure.log" >&2; exit 1; }
cmake --build "$dest/build" -j "$jobs" --target "$program" >"$dest/build.log" 2>&1 ||
  { tail -n 30 "$dest/build.log" >&2; exit 1; }
# Each library once, under the name it is loaded by (its soname, else its
# file name: the backends), not as a chain of links; the program last, as
# the sign that the folder is whole.
bin="$dest/build/bin"
for library in "$bin"/lib*.so*; do
  [ -L "$library" ] && continue
  name=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
  cp "$library" "$dest/.${name:-$(basename "$library")}.tmp"
  mv "$dest/.${name:-$(basename "$library")}.tmp" "$dest/${name:-$(basename "$library")}"
done
cp "$bin/$program" "$dest/.$program.tmp"
mv "$dest/.$program.tmp" "$dest/$program"
