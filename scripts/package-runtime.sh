#!/usr/bin/env bash
# Makes the runtime package that Parlovance installs and verifies before it
# starts local recognition: the package folder "runtime" with
# runtime-manifest.json (size and SHA-256 of every file, and the checksum of
# the whole description) and a payload folder holding the files.
#
#   scripts/package-runtime.sh --server <whisper-server>
#       --vad-model <ggml-silero-v6.2.0.bin> [--library <shared library>]...
#       [--model <ggml model>] [--into <program folder>] [--strip] [--in-place]
#
# The package goes into the program folder, which for a build run from the
# source tree is the project root (the default). The bundle then holds
#   server/whisper-server, server/ggml-silero-v6.2.0.bin, server/<libraries>
#   models/<model> (the runtime's own model file, when one is given)
# where the libraries are the server's own (every lib*.so* beside it: its
# libraries and ggml's backends) and those given. --strip packages the
# programs and libraries stripped of their symbols. --in-place lays the
# payload folder out as the bundle itself (each file at its bundle path,
# the server 0755 and the rest 0644): an installed program runs its server
# there instead of copying it into every user's home.
# The voice activity model is required: dictation asks the server for it.
# Any file changed after packaging fails the checks at start-up and before
# every server launch; run the script again instead.
set -euo pipefail
# shellcheck source=package-files.sh
. "$(dirname "$0")/package-files.sh"
usage() { usage_from_header 6 9; }
strip_copies=0
in_place=0

root="$(cd "$(dirname "$0")/.." && pwd)"
into="$root"
server=""
model=""
vad_model=""
libraries=()
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server="${2:-}"; shift 2 ;;
    --model) model="${2:-}"; shift 2 ;;
    --vad-model) vad_model="${2:-}"; shift 2 ;;
    --library) libraries+=("${2:-}"); shift 2 ;;
    --into) into="${2:-}"; shift 2 ;;
    --strip) strip_copies=1; shift ;;
    --in-place) in_place=1; shift ;;
    -h|--help) usage ;;
    *) echo "package-runtime: unknown argument: $1" >&2; usage ;;
  esac
done
[ -n "$server" ] || usage
if [ -z "$vad_model" ]; then
  echo "package-runtime: no voice activity model: give --vad-model <ggml-silero-v6.2.0.bin>" \
    "(whisper.cpp: sh ./models/download-vad-model.sh silero-v6.2.0); every dictation needs it" >&2
  exit 2
fi

# bundle path, source file; in bundle order. The program looks for the voice
# activity model under its published name only.
entries=("server/whisper-server" "$server")
entries+=("server/ggml-silero-v6.2.0.bin" "$vad_model")
[ -f "$server" ] && mapfile -t -O "${#libraries[@]}" libraries < <(libraries_beside "$server")
declare -A bundled=()
for library in ${libraries[@]+"${libraries[@]}"}; do
  [ -n "${bundled[$(basename "$library")]:-}" ] && continue
  bundled[$(basename "$library")]=1
  entries+=("server/$(basename "$library")" "$library")
done
[ -n "$model" ] && entries+=("models/$(basename "$model")" "$model")

for ((i = 0; i < ${#entries[@]}; i += 2)); do
  relpath="${entries[i]}"
  source="${entries[i + 1]}"
  if [ ! -f "$source" ]; then
    echo "package-runtime: no such file: $source" >&2
    exit 1
  fi
  # Names go into JSON unescaped: keep them to plain characters.
  if [[ ! "$relpath" =~ ^[A-Za-z0-9._/+-]+$ ]]; then
    echo "package-runtime: unsupported file name: $relpath" >&2
    exit 1
  fi
done
# The program accepts only this size (and then the digest its build was
# given): any other file (another Silero version, a download cut short)
# would only be refused at the first dictation.
if [ "$(stat -c %s "$vad_model")" != 885098 ]; then
  echo "package-runtime: not the Silero v6.2.0 voice activity model (885098 bytes): $vad_model" >&2
  exit 1
fi
if [ ! -x "$server" ]; then
  echo "package-runtime: the server is not executable: $server" >&2
  exit 1
fi

if [ ! -d "$into" ]; then
  echo "package-runtime: no such folder: $into" >&2
  exit 1
fi
package="$into/runtime"
payloads="$package/payloads"
# Only what this script wrote is replaced: a source build keeps its llama
# server and the installed assistant models in the same folder.
rm -rf "$payloads" "$package/runtime-manifest.json"
mkdir -p "$payloads"

# The description the checksum covers, in canonical JSON: keys sorted, no
# blanks. Its file entries keep the bundle order.
files=""
for ((i = 0; i < ${#entries[@]}; i += 2)); do
  relpath="${entries[i]}"
  source="${entries[i + 1]}"
  if [ "$in_place" = 1 ]; then
    payload=$relpath
    mkdir -p "$(dirname "$payloads/$payload")"
  else
    payload="$(printf '%03d' $((i / 2)))-$(basename "$relpath")"
  fi
  if [ "$source" = "$vad_model" ] || [ "$source" = "${model:-}" ]; then
    cp -p "$source" "$payloads/$payload"
  else
    copy_for_package "$source" "$payloads/$payload"
  fi
  if [ "$in_place" = 1 ]; then
    mode=644
    [ "$relpath" = server/whisper-server ] && mode=755
    chmod "$mode" "$payloads/$payload"
  fi
  read_size_and_sha256 "$payloads/$payload"
  [ -n "$files" ] && files+=","
  files+="{\"bundle_relpath\":\"$relpath\",\"payload_filename\":\"$payload\",\"plaintext_sha256\":\"$file_sha256\",\"size\":$file_size}"
done
# A server whose files neither link nor carry a graphics back end can only
# compute on the processor; the program then runs it there without asking.
gpu_backend='libvulkan|libcuda|libcublas|libcudart|libamdhip|libhipblas|librocblas|libOpenCL|libsycl|libmusa|libggml-(vulkan|cuda|hip|sycl|opencl|musa|cann|metal|kompute)'
server_compute=""
if command -v readelf >/dev/null 2>&1; then
  server_compute="cpu"
  for ((i = 0; i < ${#entries[@]}; i += 2)); do
    [[ "${entries[i]}" == server/* ]] || continue
    source="${entries[i + 1]}"
    if [[ "$(basename "$source")" =~ ^($gpu_backend) ]] ||
      readelf -d "$source" 2>/dev/null | grep -Eq "NEEDED.*\[($gpu_backend)"; then
      server_compute="gpu"
    fi
  done
fi
layout="{"
[ -n "$server_compute" ] && layout+="\"server_compute\":\"$server_compute\","
layout+="\"server_dir\":\"server\",\"server_exe\":\"server/whisper-server\""
[ -n "$model" ] && layout+=",\"turbo_model_path\":\"models/$(basename "$model")\""
layout+="}"
descriptor="{\"files\":[$files],\"layout\":$layout,\"payloads_dir\":\"payloads\",\"schema_version\":2}"
bundle_sha256="$(printf '%s' "$descriptor" | sha256sum | cut -d' ' -f1)"
# Named after its content: a changed package installs beside the old one
# instead of being refused as an altered installation.
bundle_version="local-${bundle_sha256:0:16}"

cat >"$package/runtime-manifest.json" <<EOF
{
  "schema_version": 2,
  "bundle_version": "$bundle_version",
  "bundle_sha256": "$bundle_sha256",
  "payloads_dir": "payloads",
  "layout": $layout,
  "files": [$files]
}
EOF
# Run where they lie, by every user of the machine.
if [ "$in_place" = 1 ]; then
  chmod 644 "$package/runtime-manifest.json"
  chmod 755 "$package"
  find "$payloads" -type d -exec chmod 755 {} +
fi
echo "runtime package $bundle_version written to $package"
