#!/usr/bin/env bash
# Drives `parlovance --mcp` with the reference MCP client library (pinned),
# installed with npm into a temporary folder, against the stand-in
# application. Needs the build tree and access to the npm registry.
#   scripts/check-mcp-client.sh [build dir]
set -euo pipefail

SDK_VERSION=1.32.2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
stand_in_pid=
cleanup() {
  if [ -n "$stand_in_pid" ]; then kill "$stand_in_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 700 "$work/runtime"
(cd "$work" && npm init -y >/dev/null && npm install --silent --no-audit --no-fund "@modelcontextprotocol/sdk@$SDK_VERSION")
cp "$root/tests/clients/mcp_client_check.mjs" "$work/"
# A build-tree run is a development instance.
"$build/fakes/mcp_app_stand_in" "$work/runtime/Parlovance_Unique_Instance_Server_Dev" "$work/record" 1 &
stand_in_pid=$!
node "$work/mcp_client_check.mjs" "$build/parlovance" "$work/runtime"
