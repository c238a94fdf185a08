#!/usr/bin/env bash
# Builds everything (program, tests, benchmarks) and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# Clones in other folders share ccache's results: paths are hashed relative
# to the project root and debug info does not pin the build folder.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# The tests and benchmarks are asked for by name: the README's program-only
# build may have turned them off in the same folder.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLOVANCE_BUILD_TESTS=ON -DPARLOVANCE_BUILD_BENCH=ON
cmake --build build
# A JACK store left locked by an earlier run would hold every audio test.
bash scripts/clear-stale-jack-store.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
