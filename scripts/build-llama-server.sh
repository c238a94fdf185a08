#!/usr/bin/env bash
# Builds llama.cpp's llama-server from SOURCE into DEST, beside the
# libraries and the run-time-chosen CPU and Vulkan backends it loads
# (scripts/build-ggml-server.sh), once: an existing DEST/llama-server is
# kept. The build folder stays beside DEST for ccache and a later rebuild.
#
#   scripts/build-llama-server.sh SOURCE DEST [JOBS]   (JOBS: scripts/build-ggml-server.sh)
set -euo pipefail
exec "$(dirname "$0")/build-ggml-server.sh" llama-server llama.cpp "$1" "$2" "${3:-}" \
  -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_OPENSSL=OFF \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_CURL=OFF \
  -DGGML_CUDA=OFF -DGGML_METAL=OFF -DGGML_OPENCL=OFF
