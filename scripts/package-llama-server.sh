#!/usr/bin/env bash
# Puts a llama.cpp llama-server into the program's runtime, where the local
# assistant looks for it, with the libraries beside it (every lib*.so*: its
# own and ggml's backends) and the manifest that the program checks before
# every start (each file's size and SHA-256):
#   <program folder>/runtime/llama-server/<backend>/llama-server, lib*.so*
#   <program folder>/runtime/llama-server/<backend>/llama-server.manifest.json
#
#   scripts/package-llama-server.sh --server <llama-server> [--backend cpu|vulkan]
#       [--into <program folder>] [--strip]
#
# --strip puts them there stripped of their symbols.
# The program folder of a build run from the source tree is the project
# root (the default). A server changed after packaging is refused at its
# next start; run the script again instead. The running program finds a
# server packaged while it runs.
set -euo pipefail
# shellcheck source=package-files.sh
. "$(dirname "$0")/package-files.sh"
usage() { usage_from_header 9 10; }
strip_copies=0

into="$(cd "$(dirname "$0")/.." && pwd)"
server=""
backend=cpu
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server="${2:-}"; shift 2 ;;
    --backend) backend="${2:-}"; shift 2 ;;
    --into) into="${2:-}"; shift 2 ;;
    --strip) strip_copies=1; shift ;;
    -h|--help) usage ;;
    *) echo "package-llama-server: unknown argument: $1" >&2; usage ;;
  esac
done
[ -n "$server" ] || usage
case "$backend" in cpu|vulkan) ;; *) echo "package-llama-server: backend is cpu or vulkan" >&2; exit 2 ;; esac
if [ ! -f "$server" ] || [ ! -x "$server" ]; then
  echo "package-llama-server: not an executable file: $server" >&2
  exit 1
fi

dest="$into/runtime/llama-server/$backend"
mkdir -p "$dest"
# The manifest goes first, so that a start in between refuses the old file
# rather than running a new one that is not described yet.
rm -f "$dest/llama-server.manifest.json" "$dest"/lib*.so*
libraries=""
while IFS= read -r library; do
  name=$(basename "$library")
  copy_for_package "$library" "$dest/.$name.tmp"
  read_size_and_sha256 "$dest/.$name.tmp"
  mv -f "$dest/.$name.tmp" "$dest/$name"
  libraries+="${libraries:+, }{\"file\": \"$name\", \"size\": $file_size, \"sha256\": \"$file_sha256\"}"
done < <(libraries_beside "$server")
copy_for_package "$server" "$dest/.llama-server.tmp"
chmod 755 "$dest/.llama-server.tmp"
read_size_and_sha256 "$dest/.llama-server.tmp"
mv -f "$dest/.llama-server.tmp" "$dest/llama-server"
printf '{"file": "llama-server", "size": %s, "sha256": "%s", "libraries": [%s]}\n' \
  "$file_size" "$file_sha256" "$libraries" >"$dest/.manifest.tmp"
mv -f "$dest/.manifest.tmp" "$dest/llama-server.manifest.json"
echo "package-llama-server: llama-server ($file_size bytes) in $dest"
