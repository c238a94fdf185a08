#!/usr/bin/env bash
# Builds whisper.cpp's whisper-server from SOURCE into DEST, beside the
# libraries and the run-time-chosen CPU and Vulkan backends it loads
# (scripts/build-ggml-server.sh), once: an existing DEST/whisper-server is
# kept. The build folder stays beside DEST for ccache and a later rebuild.
#
#   scripts/build-whisper-server.sh SOURCE DEST [JOBS]   (JOBS: scripts/build-ggml-server.sh)
set -euo pipefail
exec "$(dirname "$0")/build-ggml-server.sh" whisper-server whisper.cpp "$1" "$2" "${3:-}" \
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_SDL2=OFF -DWHISPER_CURL=OFF \
  -DGGML_CUDA=OFF -DGGML_METAL=OFF -DGGML_OPENCL=OFF
