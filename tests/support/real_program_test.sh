#!/bin/bash
# real_program.sh's waits: wait_for ends when its command succeeds or its
# own limit runs out, and never later than the script's budget
# (PV_TEST_BUDGET, set by ctest below the test's limit), saying then that
# the budget ran out and on what.
#
#   real_program_test.sh
set -u
FAILED=0
# Runs a wait in a shell of its own with BUDGET (empty: none); prints its
# status, its seconds and what it said.
wait_in() {
  local budget=$1
  shift
  PV_TEST_BUDGET=$budget bash -c '
    [ -n "$PV_TEST_BUDGET" ] || unset PV_TEST_BUDGET
    . "$0"
    start=$SECONDS
    : >"$WORK_SAID"
    for ((i = 0; i < ${WAITS:-1}; i++)); do
      wait_for "$@" 2>>"$WORK_SAID"
      status=$?
    done
    echo "$status $((SECONDS - start))"' "$(dirname "$0")/real_program.sh" "$@"
}
WORK_SAID=$(mktemp "${TMPDIR:-/tmp}/pv-waits-XXXXXX") || exit 1
export WORK_SAID
trap 'rm -f "$WORK_SAID"' EXIT

# budget, waits one after the other, limit, command, status, longest
# seconds of them all, told of the budget. The budget is the script's, not
# each wait's: a second wait after it ran out ends at once.
while read -r budget waits limit command status longest told; do
  [ "$budget" = - ] && budget=
  read -r got seconds < <(WAITS=$waits wait_in "$budget" "$limit" "$command")
  said=no
  grep -q "budget of $budget s ran out waiting for: $command" "$WORK_SAID" && said=yes
  if [ "$got" = "$status" ] && [ "$seconds" -le "$longest" ] && [ "$said" = "$told" ]; then
    echo "ok: budget '${budget}' $waits x limit $limit $command"
  else
    echo "FAILED: budget '${budget}' $waits x limit $limit $command: status $got after $seconds s, told: $said" >&2
    FAILED=$((FAILED + 1))
  fi
done <<'ROWS'
-  1 1  true  0 0 no
-  1 1  false 1 2 no
2  1 1  false 1 2 no
1  1 30 false 1 2 yes
1  1 30 true  0 0 no
2  2 2  false 1 3 yes
3  3 2  false 1 4 yes
ROWS
[ "$FAILED" -eq 0 ] || { echo "$((7 - FAILED)) passed, $FAILED failed"; exit 1; }
echo "7 passed, 0 failed"
