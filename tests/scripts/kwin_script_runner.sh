#!/usr/bin/env bash
# The desktop tests' KWin script runner (run_kwin_script), scripts in a row
# against KWin's numbering: KWin numbers a new script by how many it holds
# and lets an unloaded one go only on a later turn of its event loop, slowly
# on a loaded machine. Every script must run once, in order, with KWin 6's
# object paths and with KWin 5's.
#
#   kwin_script_runner.sh
set -u
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
. "$SUPPORT/real_program.sh"
. "$SUPPORT/desktop_session.sh"
fail() { fail_with_logs kwin_script_runner 20 "$@"; }

need_tools dbus-daemon gdbus
start_session_folder kwin-scripts
start_session_bus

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
  expected=
  for i in $(seq 1 12); do
    printf 'ran %s\n' "$i" >"$WORK/script-$i.js"
    run_kwin_script "$WORK/script-$i.js" || fail "$layout: script $i did not run: $(tr '\n' ' ' <"$WORK/ran.log")"
    expected+="ran $i"$'\n'
    [ "$(cat "$WORK/ran.log")"$'\n' = "$expected" ] ||
      fail "$layout: after script $i, KWin ran: $(tr '\n' ' ' <"$WORK/ran.log")"
  done
  kill "$kwin" && wait "$kwin" 2>/dev/null
done
echo "kwin_script_runner: ok"
