#!/bin/bash
# The desktop rigs' own checks fail when what they check is wrong: a
# clipboard manager whose version could not be read fails the history
# check instead of being told as one that keeps dictated texts, and the
# program's environment must be the session's, names and values alike.
#
#   rig_checks_test.sh
set -u
SUPPORT=$(cd "$(dirname "$0")" && pwd)
. "$SUPPORT/desktop_session.sh"
. "$SUPPORT/current_desktop.sh"

FAILED=0
row() {
  local what=$1 wanted=$2
  shift 2
  if "$@" 2>/dev/null; then got=pass; else got=fail; fi
  if [ "$got" = "$wanted" ]; then
    echo "ok: $what ($got)"
  else
    echo "FAILED: $what: ${got}ed, should ${wanted}" >&2
    FAILED=$((FAILED + 1))
  fi
}

# The history check, over a manager whose history holds the user's copy
# and, when KEPT is 1, a dictated text. Passes when no check failed.
TEST_NAME=rig_checks
SPOKEN="the dictated words"
# shellcheck disable=SC2317  # called by check_manager_history
history_of_case() { HISTORY_TEXT=$CASE_HISTORY; }
manager_history() {
  local name=$1 version=$2 kept=$3
  CASE_HISTORY="the user's copy"
  [ "$kept" = 1 ] && CASE_HISTORY+=$'\n'"$SPOKEN"
  FAILED_CHECKS=()
  check_manager_history "$name" "$name $version" history_of_case "user's copy" "$(mark_honoured "$name" "$version")" \
    >/dev/null
  [ "${#FAILED_CHECKS[@]}" -eq 0 ]
}
for kept in 0 1; do
  row "CopyQ whose version came back empty, $kept dictated kept" fail manager_history CopyQ "" "$kept"
  row "Klipper whose version came back empty, $kept dictated kept" fail manager_history Klipper "" "$kept"
done
row "CopyQ 6.4, which keeps the marked texts, told keeping one" pass manager_history CopyQ 6.4.0-1 1
row "CopyQ 13, which honours the mark, keeping one" fail manager_history CopyQ 13.0.0-1 1
row "CopyQ 13 keeping none" pass manager_history CopyQ 13.0.0-1 0

# The environment check, over a process started with the words given and
# a session whose own environment is three names.
root_env() { echo env PATH=/usr/bin:/bin HOME=/work/home XDG_RUNTIME_DIR=/work/run; }
environment_case() {
  local result
  env -i "$@" sleep 30 &
  APP_PID=$!
  # The environment is the new program's once sleep runs, past the shell
  # and env that start it.
  for _ in $(seq 250); do [ "$(readlink "/proc/$APP_PID/exe")" = "$SLEEP" ] && break; sleep 0.02; done
  environment_of_session
  result=$?
  kill "$APP_PID" && wait "$APP_PID" 2>/dev/null
  return "$result"
}
SLEEP=$(readlink -f "$(command -v sleep)")
SESSION=(PATH=/usr/bin:/bin HOME=/work/home XDG_RUNTIME_DIR=/work/run)
row "the session's own names and values" pass environment_case "${SESSION[@]}"
row "a session value changed" fail environment_case PATH=/usr/bin:/bin HOME=/work/home XDG_RUNTIME_DIR=/tmp/elsewhere
row "an XDG name the session does not give" fail environment_case "${SESSION[@]}" XDG_CONFIG_DIRS=/etc/xdg
row "a name of the test's own" fail environment_case "${SESSION[@]}" PV_DESKTOP_KEEP=1
row "a name of the session missing" fail environment_case PATH=/usr/bin:/bin XDG_RUNTIME_DIR=/work/run
[ "$FAILED" -eq 0 ]
