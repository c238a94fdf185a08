# Sourced by the current-desktop tests after current_desktop.sh: dictations
# into a window, each with the user's rich clipboard that must come back
# type by type, told truly, and holds of the push-to-talk key. The script
# defines copy_rich NAME (the user copies a rich line named NAME),
# user_clipboard_types (every type offered now with a digest of its bytes,
# non-zero when none or a type could not be read: clipboard_digests.sh)
# and press_keys LINES... (keys through the compositor: "d CODE", "u CODE",
# "s MS"), and may define its own dictate_round (large_clipboard_rounds.sh,
# which desktop_session.sh brings, has the default).

KEY_LEFTCTRL=29
KEY_SPACE=57

# Holds the push-to-talk key (Ctrl+Space) through the compositor, plays the
# tone once a recording has started since STARTED_BEFORE of them, and lets
# the key go.
#
#   hold_key_with_tone STARTED_BEFORE
hold_key_with_tone() {
  press_keys "d $KEY_LEFTCTRL" "s 60" "d $KEY_SPACE" || fail "the compositor took no keys"
  recording() { [ "$(count_events recording.started)" -gt "$1" ]; }
  if wait_for 10 recording "$1"; then
    paplay --device=pv_test_sink "$TONE"
  fi
  press_keys "u $KEY_SPACE" "s 40" "u $KEY_LEFTCTRL" || fail "the compositor took no keys"
}

# One dictation (dictate_round) into WINDOW, whose COUNTER says how
# often $SPOKEN arrived there; tallies ARRIVED, TRUE_TOLD, CLIPBOARD_BACK and
# STALE (the user's clipboard pasted) for the window. A round in which
# nothing arrived waits no longer than its bounds.
#
#   round_into WINDOW COUNTER ROUND
round_into() {
  local window=$1 counter=$2 round=$3 before outcomes_before user got told clip=no
  before=$($counter)
  outcomes_before=$(outcomes)
  copy_rich "$window-$round" || fail "round $round: the user could not copy in $window"
  user=$(user_clipboard_types) || fail "round $round: the user's rich clipboard could not be read: $user"
  dictate_round "$window-$round" ||
    fail "round $round: the dictation did not listen: $(cat "$WORK/$window-$round-start.out" 2>/dev/null)"
  arrived() { [ "$($counter)" -gt "$before" ]; }
  # The stop command returns once the text is written; a loaded machine's
  # window may take seconds more to paste it.
  wait_for 20 arrived
  got=$(($($counter) - before))
  told_more() { [ "$(outcomes)" -gt "$outcomes_before" ]; }
  wait_for 10 told_more
  if told_delivered "$window-$round"; then told=delivered; else told=undelivered; fi
  clipboard_back() { [ "$(user_clipboard_types)" = "$user" ]; }
  wait_for 10 clipboard_back && clip=yes
  [ "$got" -eq 1 ] && ARRIVED=$((ARRIVED + 1))
  { [ "$got" -ge 1 ] && [ "$told" = delivered ]; } || { [ "$got" -eq 0 ] && [ "$told" = undelivered ]; } &&
    TRUE_TOLD=$((TRUE_TOLD + 1))
  [ "$clip" = yes ] && CLIPBOARD_BACK=$((CLIPBOARD_BACK + 1))
  echo "$TEST_NAME: $window round $round: arrived $got, exit $STOP_CODE, clipboard back: $clip; said: $(said "$window-$round")"
  LAST_USER_CLIPBOARD=$user
}

# ROUNDS dictations into WINDOW; stops early when the first two brought
# nothing, so that a broken road costs seconds, not minutes. Then the
# checks: every text arrived once, every result told truly, the user's
# clipboard back type by type after each, and never pasted, and the
# program ran through them all (the toggle command starts one that ended,
# so a program that ended between rounds would pass unseen).
#
#   rounds_into WINDOW COUNTER LABEL STALE_COUNTER
rounds_into() {
  local window=$1 counter=$2 label=$3 stale=$4 round done=0 starts_before
  ARRIVED=0 TRUE_TOLD=0 CLIPBOARD_BACK=0
  starts_before=$(count_in_trace app.init.done)
  for round in $(seq 1 "$ROUNDS"); do
    round_into "$window" "$counter" "$round"
    done=$round
    if [ "$round" -eq 2 ] && [ "$ARRIVED" -eq 0 ]; then
      echo "$TEST_NAME: $window: nothing arrived in two rounds; the other rounds are left out" >&2
      break
    fi
  done
  check "$label: $ARRIVED of $ROUNDS dictations arrived once" [ "$ARRIVED" -eq "$ROUNDS" ]
  check "$label: $TRUE_TOLD of $done results told truly" [ "$TRUE_TOLD" -eq "$done" ]
  check "$label: the user's clipboard back type by type after $CLIPBOARD_BACK of $done" [ "$CLIPBOARD_BACK" -eq "$done" ]
  check "$label: the user's clipboard never pasted" [ "$($stale)" -eq 0 ]
  check "$label: the program kept running through the rounds ($(($(count_in_trace app.init.done) - starts_before)) starts in them)" \
    [ "$(count_in_trace app.init.done)" -eq "$starts_before" ]
}

# One dictation into WINDOW (COUNTER) while the clipboard holds a file list
# the user copied in a file manager (the script's copy_files: a file whose
# name is not ASCII, and another): each type comes back with its bytes and
# none is added (same_copy).
#
#   files_round_into WINDOW COUNTER LABEL
files_round_into() {
  local user
  copy_files || fail "$3: the user could not copy the files"
  files_copied() { user=$(copy_types user_clipboard_types) && grep -q '^text/uri-list [0-9a-f]*$' <<<"$user"; }
  wait_for 20 files_copied || fail "$3: the file list is not the clipboard: $user"
  echo "$TEST_NAME: $3: the file list offered as: $(tr '\n' ' ' <<<"$user")"
  round_beside "$1" "$2" "$3" "$1-files" "a file list" "$user" user_clipboard_types same_copy
}

# What the clipboard offers after quit when it is not the user's last one
# (LAST_USER_CLIPBOARD), and the keepers running.
tell_clipboard_after_quit() {
  local now
  now=$(user_clipboard_types)
  [ "$now" = "$LAST_USER_CLIPBOARD" ] && return 0
  echo "$TEST_NAME: after quit the clipboard offers: $(tr '\n' ' ' <<<"$now")instead of: $(tr '\n' ' ' <<<"$LAST_USER_CLIPBOARD");" \
    "keepers: $(pgrep -af -- "--keep-clipboard " | tr '\n' ';')" >&2
}

# Holds the push-to-talk key (Ctrl+Space) for a tone and lets it go: one
# recording must start, and its text arrive in WINDOW (COUNTER) once.
#
#   hold_into WINDOW COUNTER LABEL
hold_into() {
  local window=$1 counter=$2 label=$3 before outcomes_before started_before user activated_before
  before=$($counter)
  outcomes_before=$(outcomes)
  started_before=$(count_events recording.started)
  activated_before=$(count_events hotkey.portal.activated)
  copy_rich "$window-hold" || fail "$label: the user could not copy in $window"
  user=$(user_clipboard_types) || fail "$label: the user's rich clipboard could not be read: $user"
  hold_key_with_tone "$started_before"
  [ -n "${PORTAL_HOTKEYS:-}" ] &&
    check "$label: the shortcut portal told the program the key was held" activated_since "$activated_before"
  check "$label: holding the key started one recording" [ "$(count_events recording.started)" -eq $((started_before + 1)) ]
  told_more() { [ "$(outcomes)" -gt "$outcomes_before" ]; }
  arrived() { [ "$($counter)" -gt "$before" ]; }
  if [ "$(count_events recording.started)" -gt "$started_before" ]; then
    wait_for 30 told_more
    wait_for 20 arrived
  fi
  check "$label: the held dictation arrived in $window once" [ "$($counter)" -eq $((before + 1)) ]
  # What the program told of it: typed or sent exactly when it arrived.
  told_truly() {
    if [ "$($counter)" -gt "$before" ]; then outcome_says_typed; else ! outcome_says_typed; fi
  }
  [ "$(outcomes)" -gt "$outcomes_before" ] &&
    check "$label: the held dictation told truly ($(last_outcome | grep -o '"typed".*' | cut -c1-40))" told_truly
  clipboard_back() { [ "$(user_clipboard_types)" = "$user" ]; }
  wait_for 10 clipboard_back
  check "$label: the user's clipboard back type by type after the hold" clipboard_back
  LAST_USER_CLIPBOARD=$user
  echo "$TEST_NAME: $label: hotkey events: $(events | grep -o '"event": *"hotkey[^"]*"' | sort | uniq -c | tr -s ' \n' ' ')"
}

# Whether the shortcut portal told the program of a press since it had
# told BEFORE of them.
activated_since() { [ "$(count_events hotkey.portal.activated)" -gt "$1" ]; }

# A real terminal started in the root: COMMAND (the terminal and its words
# up to the program it runs) around a script that keeps, byte for byte,
# what arrives in WORK/terminal-text; fails when it did not start. The
# script is one word, as terminals that take a command line want it.
#
#   start_terminal NAME COMMAND...
start_terminal() {
  local name=$1
  shift
  printf '#!/bin/sh\nstty -icanon -echo\n: > "%s.ready"\nexec cat > "%s"\n' "$RWORK/terminal-text" \
    "$RWORK/terminal-text" >"$WORK/terminal.sh" && chmod 755 "$WORK/terminal.sh" || return 1
  start_in_root "$name" "$@" "$RWORK/terminal.sh"
  wait_for 30 test -e "$WORK/terminal-text.ready"
}
# What arrived in the terminal without NUL bytes (a Ctrl+Space the terminal
# got), which make grep take the text for binary and count nothing; how
# often $SPOKEN is in it.
terminal_text() { tr -d '\000' <"$WORK/terminal-text" 2>/dev/null; }
terminal_count() { terminal_text | grep -o -- "$SPOKEN" | wc -l; }
# (A held Ctrl+Space that no one took reaches a terminal as NUL bytes.)
tell_terminal_bytes() {
  echo "$TEST_NAME: the terminal got $(tr -cd '\000' <"$WORK/terminal-text" 2>/dev/null | wc -c) NUL bytes and:" \
    "$(terminal_text | head -c 120 | od -An -c | tr -s ' \n' ' ')"
}


# The first start: the shortcut portal gave the push-to-talk key, and a
# press of it reaches the program.
check_first_start_key() {
  local activated_before
  check_bound_since 0 "first start"
  activated_before=$(count_events hotkey.portal.activated)
  press_keys "d $KEY_LEFTCTRL" "s 60" "d $KEY_SPACE" "s 300" "u $KEY_SPACE" "s 40" "u $KEY_LEFTCTRL" ||
    fail "the compositor took no keys"
  wait_for 10 activated_since "$activated_before"
  check "first start: the shortcut portal told the program the key was held" activated_since "$activated_before"
}

# The portal restarted under the program (restart_portal of the backend
# BACKEND_NAME): it is given the key again and a hold dictates into WINDOW
# (COUNTER).
#
#   hold_after_portal_restart BACKEND_NAME WINDOW COUNTER LABEL
hold_after_portal_restart() {
  local binds
  binds=$(portal_binds)
  restart_portal "$1" start_root_portal_frontend frontend-again || fail "xdg-desktop-portal did not start again"
  check_bound_since "$binds" "after the portal restarted"
  hold_into "$2" "$3" "after the portal restarted, $4"
}

# The desktop's portal backend (BACKEND_NAME, started by the script's
# start_portal_backend) restarted during a hold, as an upgrade of its
# package does, under a frontend that stays: the dictation arrives in WINDOW
# (COUNTER) once and is told truly, the key is given again, and the next
# hold dictates there.
#
#   hold_through_backend_restart BACKEND_NAME WINDOW COUNTER LABEL
hold_through_backend_restart() {
  local backend=$1 window=$2 counter=$3 label=$4 before outcomes_before started_before binds
  before=$($counter)
  outcomes_before=$(outcomes)
  started_before=$(count_events recording.started)
  binds=$(portal_binds)
  press_keys "d $KEY_LEFTCTRL" "s 60" "d $KEY_SPACE" || fail "the compositor took no keys"
  recording() { [ "$(count_events recording.started)" -gt "$started_before" ]; }
  wait_for 10 recording
  check "$label: holding the key started one recording" recording
  kill "$BACKEND_PID" || fail "the portal backend was not running"
  backend_gone() { ! on_bus "$backend"; }
  wait_for 15 backend_gone || fail "the portal backend did not stop"
  start_portal_backend backend-during-hold
  paplay --device=pv_test_sink "$TONE"
  press_keys "u $KEY_SPACE" "s 40" "u $KEY_LEFTCTRL" || fail "the compositor took no keys"
  told_more() { [ "$(outcomes)" -gt "$outcomes_before" ]; }
  arrived() { [ "$($counter)" -gt "$before" ]; }
  wait_for 40 told_more
  wait_for 20 arrived
  check "$label: the hold through the backend's restart was told" told_more
  check "$label: the hold through the backend's restart arrived in $window once" [ "$($counter)" -eq $((before + 1)) ]
  told_truly() {
    if [ "$($counter)" -gt "$before" ]; then outcome_says_typed; else ! outcome_says_typed; fi
  }
  check "$label: the hold through the backend's restart told truly" told_truly
  check_bound_since "$binds" "$label: after the backend restarted"
  hold_into "$window" "$counter" "$label: the hold after the backend restarted"
}

# The real portal frontend in the root over the backend the script put in
# WORK/portals; FRONTEND_PID is its id.
#
#   start_root_portal_frontend NAME
start_root_portal_frontend() {
  start_in_root "$1" env XDG_DESKTOP_PORTAL_DIR="$RWORK/portals" /usr/libexec/xdg-desktop-portal -v -r
  FRONTEND_PID=$ROOT_PID
  wait_for 30 on_bus org.freedesktop.portal.Desktop
}

# ---- clipboard managers beside the program -----------------------------------------
# CopyQ from the root on PLATFORM (Qt's xcb or wayland), keeping what the
# user copies; fails when its server does not answer.
#
#   start_copyq PLATFORM
start_copyq() {
  start_in_root copyq env QT_QPA_PLATFORM="$1" copyq
  copyq_answers() { run_in_root copyq-up copyq size; }
  wait_for 30 copyq_answers
}
# Every text in CopyQ's history, one line each, into HISTORY_TEXT (not in
# a subshell: the requests to the root are counted).
copyq_history() {
  run_in_root copyq-history copyq eval -- "$COPYQ_HISTORY_SCRIPT" &&
    HISTORY_TEXT=$(cat "$WORK/copyq-history-$REQUESTS.out")
}
# cliphist storing every text copied, as its users run it.
start_cliphist() { start_in_root cliphist-store wl-paste --type text --watch cliphist store; }
cliphist_history() {
  run_in_root cliphist-list cliphist list && HISTORY_TEXT=$(cat "$WORK/cliphist-list-$REQUESTS.out")
}
root_package_version() { package_version "$1" "$R/var/lib/dpkg"; }

# The manager's history in the root holds the user's copies (lines
# matching USER_COPIES), and the dictated texts as its version does
# (check_manager_history).
#
#   check_copyq_history USER_COPIES
#   check_cliphist_history USER_COPIES
check_copyq_history() {
  local version
  version=$(root_package_version copyq)
  check_manager_history CopyQ "CopyQ $version" copyq_history "$1" "$(mark_honoured CopyQ "$version")"
}
check_cliphist_history() {
  local feeder
  feeder=$(root_package_version wl-clipboard)
  check_manager_history cliphist "cliphist $(root_package_version cliphist) fed by wl-paste $feeder" cliphist_history \
    "$1" "$(mark_honoured cliphist "$feeder")"
}
