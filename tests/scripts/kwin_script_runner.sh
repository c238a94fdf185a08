#!/usr/bin/env bash
# The desktop tests' KWin script runner (run_kwin_script), scripts in a row
# against KWin's numbering: KWin numbers a new script by how many it holds
# and lets an unloaded one go only on a later turn of its event loop, slowly
# on a loaded machine; and a test's steps and its window watcher run scripts
# at the same time. Every script must run once, in order, with KWin 6's
# object paths and with KWin 5's.
#
#   kwin_script_runner.sh
set -u
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
. "$SUPPORT/real_program.sh"
. "$SUPPORT/desktop_session.sh"
fail() { fail_with_logs kwin_script_runner 20 "$@"; }

need_tools dbus-daemon gdbus flock
start_session_folder kwin-scripts
start_session_bus

# Runs the scripts that log "WHO 1" to "WHO COUNT", one after the other,
# PAUSE seconds apart; after each, KWin must have run WHO's scripts so far
# once each, in order.
run_scripts() {
  local who=$1 count=$2 pause=$3 i expected= ran
  for i in $(seq 1 "$count"); do
    printf '%s %s\n' "$who" "$i" >"$WORK/script-$who-$i.js"
    run_kwin_script "$WORK/script-$who-$i.js" || { echo "$who script $i did not run"; return 1; }
    expected+="$who $i"$'\n'
    ran=$(grep "^$who " "$WORK/ran.log")
    [ "$ran"$'\n' = "$expected" ] || { echo "after $who script $i, KWin ran: $(tr '\n' ' ' <<<"$ran")"; return 1; }
    sleep "$pause"
  done
}

for layout in kwin6 kwin5; do
  flags=()
  [ "$layout" = kwin5 ] && flags=(--kwin5)
  : >"$WORK/ran.log"
  # A deletion slower than a script's run: KWin's under load.
  /usr/bin/python3 "$SUPPORT/kwin_scripting_stand_in.py" "$WORK/ran.log" --delete-after 150 "${flags[@]}" \
    >"$WORK/kwin-$layout.out" 2>&1 &
  kwin=$!
  PIDS+=("$kwin")
  wait_for 15 grep -qs "^ready" "$WORK/kwin-$layout.out" || fail "$layout: the KWin stand-in did not start"
  # Two runners at once, as a test's window watcher beside its steps.
  run_scripts bg 12 0.07 >"$WORK/bg.out" 2>&1 &
  background=$!
  run_scripts fg 12 0 >"$WORK/fg.out" 2>&1 || fail "$layout: $(cat "$WORK/fg.out")"
  wait "$background" || fail "$layout: $(cat "$WORK/bg.out")"
  kill "$kwin" && wait "$kwin" 2>/dev/null
done
echo "kwin_script_runner: ok"
