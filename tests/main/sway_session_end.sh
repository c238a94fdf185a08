#!/usr/bin/env bash
# A private sway session (tests/support/sway_launch.sh) leaves nothing of
# its own running once its command has ended, however soon and however it
# ended: a test that fails at once, or dies of a signal, right after the
# session started. With XWayland on, both times.
set -u
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
failures=0
for xwayland in on off; do
  for ending in 'exit 3' 'kill -PIPE $$' 'exit 0'; do
    # The command tells the session's folder, which names its sway's
    # configuration and so every process of the session.
    folder=$(PV_SWAY_XWAYLAND=$xwayland timeout 60 "$SUPPORT/sway_launch.sh" \
      sh -c 'echo "${PV_SESSION_RUNTIME_DIR%/run}"; '"$ending" 2>/dev/null)
    if [ -z "$folder" ]; then
      echo "sway_session_end: FAIL: xwayland $xwayland, '$ending': the session did not start"
      failures=$((failures + 1))
      continue
    fi
    left=
    for _ in $(seq 1 20); do
      left=$(pgrep -f -- "-c $folder/sway.conf\$")
      [ -z "$left" ] && break
      sleep 0.1
    done
    if [ -n "$left" ]; then
      echo "sway_session_end: FAIL: xwayland $xwayland, '$ending': left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)" | tr '\n' ';')"
      failures=$((failures + 1))
      # Ours: started by this session alone.
      for pid in $left; do kill -KILL "$pid" 2>/dev/null; done
    else
      echo "sway_session_end: xwayland $xwayland, '$ending': nothing left"
    fi
  done
done
[ "$failures" -eq 0 ] || { echo "sway_session_end: FAIL: $failures case(s)"; exit 1; }
echo "sway_session_end: passed"
