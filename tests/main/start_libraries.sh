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
check_after_update_check() {
  local mapped
  start_and_wait_for 60 || fail "update check: no finished start"
  wait_for 60 update_checked || fail "update check: no check within 60 s"
  mapped=$(grep -oE "/[^ ]*($TLS_LIBRARIES)[^ ]*" "/proc/$APP_PID/maps" | sort -u)
  [ -z "$mapped" ] || fail "the update check loaded"$'\n'"$mapped"
  kill -9 "$APP_PID"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}

start_and_check "first start"
[ -n "$(find "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" -name config.json -print -quit)" ] ||
  fail "the first start wrote no settings"
start_and_check "start over stored settings"
check_after_update_check
echo "4 passed, 0 failed"
