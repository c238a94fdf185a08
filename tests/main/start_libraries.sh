#!/usr/bin/env bash
# The libraries the start does not use stay out of it: the program names
# none of them as NEEDED, and a first start and a start over settings it
# wrote (both read and write the encrypted settings) have none mapped once
# the start is done.
#
#   start_libraries.sh PARLOVANCE FAKES_DIR
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home, started under a name ending in ".exe" so that its runtime folder is
# a temporary one holding the recognition-server stand-in.
set -u

EXE=$1
FAKES=$2
# Opened on first use only (TLS, signed policy, Word packages, fault reports,
# cloud recordings), or not at all (Qt Network and its Kerberos libraries).
LATE_LIBRARIES='libssl\.so|libcrypto\.so|libzip\.so|libdw\.so|libdw-|libelf\.so|libelf-|libopus\.so|libQt6Network\.so|libgssapi_krb5\.so|libkrb5\.so'

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs start_libraries 25 "$@"; }

need_tools readelf pgrep
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

needed=$(readelf -d "$EXE" | grep NEEDED) || fail "readelf found no NEEDED entries in $EXE"
linked=$(grep -E "$LATE_LIBRARIES" <<<"$needed")
[ -z "$linked" ] || fail "the program links libraries its start does not use:"$'\n'"$linked"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-libs-XXXXXX") || fail "no temporary folder"
APP_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
start_app() {
  (exec -a "$ENTRY" "$EXE" >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}

# One start; the maps are read the moment the start is done, before the
# update check (a few seconds later) brings in libcurl and its TLS.
start_and_check() {
  local name=$1 mapped
  start_and_wait_for 60 || fail "$name: no finished start"
  mapped=$(grep -oE "/[^ ]*($LATE_LIBRARIES)[^ ]*" "/proc/$APP_PID/maps" | sort -u)
  [ -z "$mapped" ] || fail "$name: the start loaded"$'\n'"$mapped"
  grep -q libQt6Widgets "/proc/$APP_PID/maps" || fail "$name: the maps read are not the program's"
  kill -9 "$APP_PID"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}

# The update check, a few seconds after the start, sends its request from a
# child of the program: libcurl and its TLS, which stay once loaded, never
# come into the program itself.
TLS_LIBRARIES='libcurl\.so|libssl\.so|libcrypto\.so|libgnutls\.so|libnghttp2\.so'
update_checked() { grep -q '"source": "update_check"' "$DATA/system-audio-trace.log" 2>/dev/null; }
# Starts the program and waits until CONDITION holds: none of the TLS
# libraries may have come into it by then.
#
#   tls_stays_out NAME CONDITION...
tls_stays_out() {
  local name=$1 mapped
  shift
  start_and_wait_for 60 || fail "$name: no finished start"
  wait_for 60 "$@" || fail "$name: not done within 60 s"
  mapped=$(grep -oE "/[^ ]*($TLS_LIBRARIES)[^ ]*" "/proc/$APP_PID/maps" | sort -u)
  [ -z "$mapped" ] || fail "the $name loaded"$'\n'"$mapped"
  kill -9 "$APP_PID"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}

# The policy service's signed bundle is checked for its signature after the
# update check, and at each start over the bundle kept: libcrypto, which
# stays once loaded, never comes into the program for that either. The
# stand-in answers as the service does, under the production key's name,
# with a signature that key did not make.
signature_checked() { grep -q '"signed_bundle_rejected".*"signature_invalid"' "$DATA/system-audio-trace.log" 2>/dev/null; }
check_after_signature_check() {
  local port
  cat >"$WORK/policy_stand_in.py" <<'PY'
import base64, datetime, json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
class Policy(BaseHTTPRequestHandler):
    def do_POST(self):
        asked = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        now = datetime.datetime.now(datetime.timezone.utc)
        payload = {"kind": asked.get("kind", "update"), "schema_version": 1,
                   "current_version": asked.get("current_version", ""), "version": "99.0.0",
                   "issued_at": now.isoformat(), "expires_at": (now + datetime.timedelta(days=1)).isoformat()}
        der = bytes.fromhex("3044022011" + "11" * 31 + "022022" + "22" * 31)
        body = json.dumps({"algorithm": "ES256", "kid": "parlovance-prod-20250601-es256-v2", "payload": payload,
                           "signature": base64.urlsafe_b64encode(der).decode().rstrip("=")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = HTTPServer(("127.0.0.1", 0), Policy)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
  python3 "$WORK/policy_stand_in.py" >"$WORK/policy.port" 2>"$WORK/policy.out" &
  wait_for 20 test -s "$WORK/policy.port" || fail "the policy stand-in did not start"
  port=$(head -n 1 "$WORK/policy.port")
  export PARLOVANCE_POLICY_BACKEND_URL=http://127.0.0.1:$port
  tls_stays_out "signature check" signature_checked
}

start_and_check "first start"
[ -n "$(find "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" -name config.json -print -quit)" ] ||
  fail "the first start wrote no settings"
start_and_check "start over stored settings"
tls_stays_out "update check" update_checked
check_after_signature_check
echo "5 passed, 0 failed"
