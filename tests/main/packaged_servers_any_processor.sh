#!/usr/bin/env bash
# The build's whisper-server and llama-server, packaged as the program's
# runtime packages them, unpacked as the program installs them (every file
# its manifest lists, checked by size and digest), then run on an emulated
# processor of 2008 (Nehalem: SSE4.2, no AVX) and on this one: each loads a
# model and answers a request, ggml taking the CPU backend made for the
# processor it runs on. With Mesa's software Vulkan device (lavapipe) named
# for them, both compute through ggml's Vulkan backend and answer as on the
# processor; without any Vulkan driver they compute on the processor. The
# servers and their libraries carry Debian's hardening (hardening-check,
# where devscripts is installed).
#
#   packaged_servers_any_processor.sh PROJECT_ROOT WHISPER_SERVER LLAMA_SERVER
#       WHISPER_MODEL LLAMA_MODEL
#
# WHISPER_MODEL is whisper.cpp's weightless test model (the server computes
# on zeros and answers with empty text), LLAMA_MODEL the tiny assistant
# model that answers "Hello from the tiny model.". Skipped (77) without
# qemu-x86_64 (Debian: qemu-user).
set -u

ROOT=$1
WHISPER=$2
LLAMA=$3
WHISPER_MODEL=$4
LLAMA_MODEL=$5

fail() {
  echo "packaged_servers_any_processor: $*" >&2
  for log in "$WORK"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 25 "$log" >&2; }
  done
  exit 1
}
note() { echo "packaged_servers_any_processor: $*"; }
# shellcheck source=../support/ggml_servers.sh
. "$(dirname "$0")/../support/ggml_servers.sh"

command -v qemu-x86_64 >/dev/null || { echo "no qemu-x86_64 (Debian: qemu-user): skipped"; exit 77; }
for tool in curl python3; do command -v "$tool" >/dev/null || fail "$tool is missing"; done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-any-cpu-XXXXXX") || exit 1
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill -9 "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# ---- packaged, then unpacked as the program installs the runtime -----------
mkdir -p "$WORK/program"
"$ROOT/scripts/package-runtime.sh" --server "$WHISPER" --vad-model "$ROOT/data/silero/ggml-silero-v6.2.0.bin" \
  --into "$WORK/program" >"$WORK/package.log" 2>&1 || fail "package-runtime.sh failed"
"$ROOT/scripts/package-llama-server.sh" --server "$LLAMA" --into "$WORK/program" >>"$WORK/package.log" 2>&1 ||
  fail "package-llama-server.sh failed"
python3 - "$WORK/program/runtime" "$WORK/whisper" <<'EOF' || fail "the runtime package does not unpack as its manifest says"
import hashlib, json, os, shutil, sys
package, bundle = sys.argv[1:]
manifest = json.load(open(os.path.join(package, "runtime-manifest.json")))
for entry in manifest["files"]:
    source = os.path.join(package, manifest["payloads_dir"], entry["payload_filename"])
    data = open(source, "rb").read()
    assert len(data) == entry["size"] and hashlib.sha256(data).hexdigest() == entry["plaintext_sha256"], source
    target = os.path.join(bundle, entry["bundle_relpath"])
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
os.chmod(os.path.join(bundle, manifest["layout"]["server_exe"]), 0o755)
EOF
# Only what the manifests list: a library left out would be missing here.
LLAMA_DIR=$WORK/program/runtime/llama-server/cpu
python3 - "$LLAMA_DIR" <<'EOF' || fail "llama-server's folder holds files its manifest does not list"
import json, os, sys
folder = sys.argv[1]
manifest = json.load(open(os.path.join(folder, "llama-server.manifest.json")))
listed = {manifest["file"], "llama-server.manifest.json"} | {l["file"] for l in manifest["libraries"]}
extra = set(os.listdir(folder)) - listed
assert not extra, sorted(extra)
EOF
mkdir -p "$WORK/llama"
for file in "$LLAMA_DIR"/*; do
  case "$(basename "$file")" in llama-server|lib*.so*) cp -p "$file" "$WORK/llama/" ;; esac
done
WHISPER_EXE=$WORK/whisper/server/whisper-server
LLAMA_EXE=$WORK/llama/llama-server

# ---- hardened as Debian builds ---------------------------------------------
if command -v hardening-check >/dev/null; then
  # Control-flow protection only where this toolchain can give it at all
  # (Debian 12's C runtime objects carry no CET marks, so no program does).
  echo 'int main(void){return 0;}' | cc -x c -fcf-protection -o "$WORK/cet" - 2>/dev/null
  no_cet=()
  hardening-check "$WORK/cet" | grep -q 'Control flow integrity: yes' || no_cet=(--nocfprotection)
  # libggml.so.0 (finding and opening the backends) calls only memcpy,
  # memset, memmove and readlink on buffers whose size is known at run time
  # alone: built as fortified as the rest, it has nothing fortify can check.
  checked=()
  for file in "$WHISPER_EXE" "$WORK"/whisper/server/lib*.so* "$LLAMA_EXE" "$WORK"/llama/lib*.so*; do
    [ "$(basename "$file")" = libggml.so.0 ] || checked+=("$file")
  done
  { hardening-check ${no_cet[@]+"${no_cet[@]}"} "${checked[@]}" &&
    hardening-check ${no_cet[@]+"${no_cet[@]}"} --nofortify "$WORK"/whisper/server/libggml.so.0 "$WORK"/llama/libggml.so.0
  } >"$WORK/hardening.log" 2>&1 ||
    fail "hardening-check: $(grep -E ':$|: no' "$WORK/hardening.log" | grep -v '(ignored)' | head -20)"
  note "hardening-check ${no_cet[*]} clean on both servers and their $(ls "$WORK"/whisper/server/lib*.so* "$WORK"/llama/lib*.so* | wc -l) libraries"
else
  note "no hardening-check (Debian: devscripts): hardening not checked"
fi

write_tone "$WORK/tone.wav"

# The instruction sets of the CPU backend ggml took, from the server's log
# ("SSE3 = 1 | SSSE3 = 1 | AVX = 1 | ...").
features_taken() { sed -n 's/.*system_info:.* CPU : //p' "$WORK/$1" | head -1; }

# run_both LABEL [qemu-x86_64 -cpu MODEL]: a transcription and an answer.
run_both() {
  local label=$1
  shift
  # A short audio context: the encoder's work, not its whole window.
  serve "whisper-$label.log" "$@" "$WHISPER_EXE" -m "$WHISPER_MODEL" -t 4 -ac 64
  whisper_hears "$label" "$WORK/tone.wav"
  stop_server
  WHISPER_BACKEND=$(sed -n 's|.*loaded CPU backend from .*/libggml-cpu-\([a-z0-9_]*\)\.so.*|\1|p' \
    "$WORK/whisper-$label.log" | head -1)
  WHISPER_FEATURES=$(features_taken "whisper-$label.log")
  # As the program starts it for the processor; verbose enough to say what it uses.
  serve "llama-$label.log" "$@" "$LLAMA_EXE" --model "$LLAMA_MODEL" -t 2 -c 512 --jinja --reasoning off --no-ui \
    --device none --gpu-layers 0 -lv 4
  llama_answers "$label"
  stop_server
  LLAMA_FEATURES=$(features_taken "llama-$label.log")
  note "$label: both answered; whisper-server on the $WHISPER_BACKEND backend ($WHISPER_FEATURES)," \
    "llama-server with $LLAMA_FEATURES"
}

run_both nehalem qemu-x86_64 -cpu Nehalem
[ "$WHISPER_BACKEND" = sse42 ] || fail "on Nehalem ggml took the '$WHISPER_BACKEND' backend, not SSE4.2's"
for features in "$WHISPER_FEATURES" "$LLAMA_FEATURES"; do
  [[ "$features" == *"SSSE3 = 1"* && "$features" != *"AVX = 1"* ]] ||
    fail "on Nehalem a server computes with '$features'"
done

# This processor's own: what it has is used.
run_both native
if grep -qw avx2 /proc/cpuinfo; then
  for features in "$WHISPER_FEATURES" "$LLAMA_FEATURES"; do
    [[ "$features" == *"AVX2 = 1"* ]] || fail "this processor has AVX2, but a server computes with '$features'"
  done
fi

# ---- through Vulkan, on Mesa's software device -----------------------------
# ggml passes over a device of processor type unless it is named, as the
# program names it only under its tests' switch.
ls /usr/share/vulkan/icd.d/lvp_icd.*.json >/dev/null 2>&1 ||
  fail "no lavapipe: mesa-vulkan-drivers is missing (scripts/install-deps.sh installs it)"
[ -f "$WORK/whisper/server/libggml-vulkan.so" ] && [ -f "$WORK/llama/libggml-vulkan.so" ] ||
  fail "the runtime packages hold no Vulkan backend"
processor_text=$WHISPER_TEXT
# whisper_with LABEL ENV...: a transcription with ENV; its text in WHISPER_TEXT.
whisper_with() {
  local label=$1
  shift
  serve "whisper-$label.log" env "$@" "$WHISPER_EXE" -m "$WHISPER_MODEL" -t 4 -ac 64
  whisper_hears "$label" "$WORK/tone.wav"
  stop_server
}
whisper_with lavapipe GGML_VK_VISIBLE_DEVICES=0
whisper_used_lavapipe whisper-lavapipe.log
[ "$WHISPER_TEXT" = "$processor_text" ] ||
  fail "whisper-server heard '$WHISPER_TEXT' through Vulkan, '$processor_text' on the processor"
# As the program starts it for a graphics processor.
serve llama-lavapipe.log env GGML_VK_VISIBLE_DEVICES=0 "$LLAMA_EXE" --model "$LLAMA_MODEL" -t 2 -c 512 --jinja \
  --reasoning off --no-ui --device Vulkan0 --gpu-layers all --no-mmap -lv 4
llama_answers lavapipe
stop_server
llama_used_lavapipe llama-lavapipe.log
note "lavapipe: whisper-server computed through Vulkan0 and heard the same; llama-server loaded the model there and answered"

# No Vulkan driver at all, as without mesa-vulkan-drivers: the processor.
echo '{}' >"$WORK/no-driver.json"
whisper_with no-driver VK_ICD_FILENAMES="$WORK/no-driver.json" VK_DRIVER_FILES="$WORK/no-driver.json" \
  GGML_VK_VISIBLE_DEVICES=0
! grep -q 'using Vulkan0 backend' "$WORK/whisper-no-driver.log" ||
  fail "whisper-server computed through Vulkan without a driver"
grep -q 'whisper_backend_init_gpu: no GPU found' "$WORK/whisper-no-driver.log" ||
  fail "whisper-server did not compute on the processor without a driver"
[ "$WHISPER_TEXT" = "$processor_text" ] || fail "whisper-server heard '$WHISPER_TEXT' without a Vulkan driver"
note "no Vulkan driver: whisper-server computed on the processor"
exit 0
