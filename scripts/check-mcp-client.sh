#!/usr/bin/env bash
# Drives `parlovance --mcp` from outside, against the stand-in application:
# with the reference MCP client library, with the MCP Inspector's command
# line (both pinned, installed with npm into a temporary folder), and with
# raw JSON-RPC lines for what neither client sends (a batch, a request
# before initialize, malformed messages). Needs the build tree and access to
# the npm registry.
#   scripts/check-mcp-client.sh [build dir]
set -euo pipefail

SDK_VERSION=1.32.2
INSPECTOR_VERSION=2.12.0
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
stand_in_pid=
cleanup() {
  if [ -n "$stand_in_pid" ]; then kill "$stand_in_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The Inspector asks for a newer Node than 20; its command line runs on 20.
(cd "$work" && npm init -y >/dev/null &&
  npm install --silent --no-audit --no-fund --ignore-scripts --engine-strict=false \
    "@modelcontextprotocol/sdk@$SDK_VERSION" "@modelcontextprotocol/inspector@$INSPECTOR_VERSION")
cp "$root"/tests/clients/*.mjs "$work/"

# Everything below runs in a home of its own: neither the server nor the
# Inspector (which keeps a catalogue under the home) touches the user's.
mkdir -m 700 "$work/runtime" "$work/home"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
unset APPDATA LOCALAPPDATA DISPLAY WAYLAND_DISPLAY

# The stand-in application answers <requests> relayed calls, then ends. A
# build-tree run is a development instance.
stand_in() {
  "$build/fakes/mcp_app_stand_in" "$work/runtime/Parlovance_Unique_Instance_Server_Dev" "$work/record" "$1" &
  stand_in_pid=$!
}
stand_in_done() {
  wait "$stand_in_pid"
  stand_in_pid=
}

stand_in 1
node "$work/mcp_client_check.mjs" "$build/parlovance" "$work/runtime"
stand_in_done

stand_in 6
node "$work/mcp_inspector_check.mjs" "$work/node_modules/.bin/mcp-inspector" "$build/parlovance"
stand_in_done

stand_in 2
node "$work/mcp_raw_check.mjs" "$build/parlovance"
stand_in_done
