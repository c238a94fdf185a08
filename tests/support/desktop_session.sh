# Sourced by the scripts that run the program on a real headless desktop
# (after real_program.sh): the test user, the session bus, the program as a
# user starts it, and dictations into a window checked for a stale clipboard.
# The script sets WORK, EXE, ENTRY, DATA, SPOKEN and PIDS and defines fail.

DESKTOP_SESSION_SUPPORT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$DESKTOP_SESSION_SUPPORT/x11_socket_folder.sh"
. "$DESKTOP_SESSION_SUPPORT/clipboard_digests.sh"
. "$DESKTOP_SESSION_SUPPORT/large_clipboard_rounds.sh"

# Root runs the script again as the unprivileged USER (created when missing),
# in a clean environment that keeps the test's own PV_ settings; the
# desktops refuse root's session.
#
#   run_as_test_user USER SCRIPT ARGS...
run_as_test_user() {
  local user=$1 name settings=()
  shift
  [ "$(id -u)" -eq 0 ] || return 0
  open_x11_socket_folder || fail "cannot open /tmp/.X11-unix to XWayland"
  id "$user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" ||
    id "$user" >/dev/null 2>&1 ||
    fail "cannot create the test user $user"
  for name in $(compgen -v PV_); do settings+=("$name=${!name}"); done
  exec "$DESKTOP_SESSION_SUPPORT/reach_for_user.sh" "$user" setpriv --reuid="$user" --regid="$user" --clear-groups \
    env -i PATH="$PATH" USER="$user" LOGNAME="$user" HOME=/tmp TMPDIR="${TMPDIR:-/tmp}" "${settings[@]}" "$@"
}

# The session's private folder WORK, its temporary home inside
# (use_temporary_home), and PIDS: the processes stopped when the script
# ends. PV_DESKTOP_KEEP=1 keeps the folder.
#
#   start_session_folder NAME
start_session_folder() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-$1-XXXXXX") || fail "no temporary folder"
  chmod 700 "$WORK"
  PIDS=()
  trap stop_session EXIT
  trap 'exit 143' TERM INT
  use_temporary_home "$WORK" || fail "cannot make the temporary home"
}
stop_session() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "${PV_DESKTOP_KEEP:-}" ] || rm -rf "$WORK"
}

# A session bus of its own at $XDG_RUNTIME_DIR/bus that activates only the
# D-Bus services named (their installed .service files), so nothing else on
# the machine (another desktop's portals, stores, settings daemons) can start
# on it and take a name the test means for its own process.
#
#   start_session_bus [SERVICE_NAME...]
start_session_bus() {
  local name file
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  mkdir -p "$WORK/bus-services"
  for name in "$@"; do
    file=$(grep -l "^Name=$name\$" /usr/share/dbus-1/services/*.service 2>/dev/null | head -n 1)
    [ -n "$file" ] || fail "no D-Bus service file names $name"
    cp "$file" "$WORK/bus-services/$name.service"
  done
  cat >"$WORK/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>$DESKTOP_SESSION_SUPPORT/private_session_bus.conf</include>
  <servicedir>$WORK/bus-services</servicedir>
</busconfig>
CONF
  dbus-daemon --config-file="$WORK/bus.conf" --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile \
    >"$WORK/bus.out" 2>&1 &
  PIDS+=($!)
  wait_for 10 test -S "$XDG_RUNTIME_DIR/bus" || fail "the session bus did not start"
}

# Fails when a process on the session bus is not one this script started (a
# descendant of it), unless it owns a service the test named: what the bus
# activated from the machine (the bus's helper hands such a process to init).
#
#   expect_no_bus_strangers [ALLOWED_SERVICE_NAME...]
expect_no_bus_strangers() {
  local names name pid ancestor strangers=()
  names=$(gdbus call --session -d org.freedesktop.DBus -o / -m org.freedesktop.DBus.ListNames) ||
    fail "cannot list the session bus's names"
  for name in $(grep -o "':[0-9.]*'" <<<"$names" | tr -d "'"); do
    pid=$(connection_pid "$name")
    [ -n "$pid" ] || continue  # gone since the listing
    ancestor=$pid
    while [ -n "$ancestor" ] && [ "$ancestor" -gt 1 ] && [ "$ancestor" != "$$" ]; do
      ancestor=$(awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/$ancestor/stat" 2>/dev/null)
    done
    [ "$ancestor" = "$$" ] && continue
    allowed_service_pid "$pid" "$@" && continue
    strangers+=("$name pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)")
  done
  [ "${#strangers[@]}" -eq 0 ] || fail "processes the test did not start are on its bus: ${strangers[*]}"
}
connection_pid() {
  gdbus call --session -d org.freedesktop.DBus -o / -m org.freedesktop.DBus.GetConnectionUnixProcessID "$1" \
    2>/dev/null | grep -o '[0-9]\+' | tail -n 1
}
allowed_service_pid() {
  local pid=$1 name
  shift
  for name in "$@"; do
    [ "$(connection_pid "$name")" = "$pid" ] && return 0
  done
  return 1
}

on_bus() {
  gdbus call --session -d org.freedesktop.DBus -o / -m org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null |
    grep -q true
}

# The real xdg-desktop-portal frontend over the one backend whose .portal
# file is PORTAL (others installed here would be activated too).
#
#   start_portal_frontend PORTAL
start_portal_frontend() {
  mkdir -p "$WORK/portals" && cp "$1" "$WORK/portals/" || fail "no $1"
  XDG_DESKTOP_PORTAL_DIR=$WORK/portals /usr/libexec/xdg-desktop-portal >>"$WORK/frontend.out" 2>&1 &
  FRONTEND_PID=$!
  PIDS+=($FRONTEND_PID)
  wait_for 30 on_bus org.freedesktop.portal.Desktop || fail "xdg-desktop-portal did not start"
}
# Checks that may fail while the test goes on: each is told as it is met,
# and the test fails at its end naming them all.
FAILED_CHECKS=()
check() {
  local what=$1
  shift
  if "$@"; then
    echo "$TEST_NAME: ok: $what"
  else
    echo "$TEST_NAME: FAILED: $what" >&2
    FAILED_CHECKS+=("$what")
  fi
}
# A check of what the program does not do yet: told as expected to fail,
# and told loudly once it holds, so that it becomes a check again; the test
# does not fail on it.
expected_to_fail() {
  local what=$1
  shift
  if "$@"; then
    echo "$TEST_NAME: PASSED, though expected to fail (make it a check): $what" >&2
  else
    echo "$TEST_NAME: expected to fail: $what"
  fi
}
# Ends the test: passes only when every check held.
finish_checks() {
  if [ "${#FAILED_CHECKS[@]}" -gt 0 ]; then
    local c
    echo "$TEST_NAME: ${#FAILED_CHECKS[@]} check(s) failed:" >&2
    for c in "${FAILED_CHECKS[@]}"; do echo "  - $c" >&2; done
    fail "${#FAILED_CHECKS[@]} check(s) failed"
  fi
  echo "$TEST_NAME: ok"
}

# A desktop's portal backend: COMMAND on the host, its words in
# WORK/NAME.out, BACKEND_PID its id; fails unless it takes BUS_NAME.
#
#   start_portal_backend_on_host NAME BUS_NAME COMMAND...
start_portal_backend_on_host() {
  local name=$1 bus=$2
  shift 2
  "$@" >"$WORK/$name.out" 2>&1 &
  BACKEND_PID=$!
  PIDS+=($BACKEND_PID)
  wait_for 30 on_bus "$bus" || fail "the portal backend $bus did not start"
}
# The portal restarted under the running program, as a session's service
# manager restarts it after an update: the frontend and the desktop's
# backend (its name on the bus BACKEND_NAME) stopped, then the script's
# start_portal_backend NAME (which sets BACKEND_PID) and the frontend's
# START_FRONTEND... run again. A frontend restarted alone leaves the
# backend holding the old sessions, whose shortcuts then fire on a session
# that no frontend has any more.
#
#   restart_portal BACKEND_NAME START_FRONTEND...
restart_portal() {
  local backend=$1
  shift
  kill "$FRONTEND_PID" "$BACKEND_PID" || fail "the portal was not running"
  portal_gone() { ! on_bus org.freedesktop.portal.Desktop && ! on_bus "$backend"; }
  wait_for 15 portal_gone || fail "the portal did not stop"
  start_portal_backend backend-again
  "$@"
}

# The program's last told outcome, and whether it says typed or sent.
last_outcome() { grep '"dictation.outcome"' "$DATA/system-audio-trace.log" 2>/dev/null | tail -n 1; }
outcome_says_typed() { last_outcome | grep -qE '"(typed|sent)": *true'; }

# How often the shortcut portal gave the program its push-to-talk key
# since it first started; whether it did since it had done so BEFORE times.
portal_binds() { events | grep '"event": "hotkeys.portal_bound"' | grep -c '"press_to_talk"'; }
bound_since() { [ "$(portal_binds)" -gt "$1" ]; }
# Waits for the key given since BEFORE binds, and checks it, for LABEL.
#
#   check_bound_since BEFORE LABEL
check_bound_since() {
  wait_for 30 bound_since "$1"
  check "$2: the shortcut portal gave the push-to-talk key" bound_since "$1"
}

# The push-to-talk key held while the portal's frontend alone is stopped by
# its id, as an update of xdg-desktop-portal restarts it (the desktop's
# backend and shortcut service go on). With WAY "back" it is started again
# at once, the key is held 2 s more, speaking, and let go: the hold goes on
# through the restart and its text arrives in WINDOW (COUNTER) once, as one
# dictation. With WAY "gone" it stays away while the key is held: the hold
# ends at the program's bound (10 s after the loss), and what was said is
# transcribed and told truly; then the frontend starts again. Either way
# the program binds the key again. START_FRONTEND... starts the frontend as
# the script does, given a name for its words (FRONTEND_PID its id).
#
#   hold_through_frontend_loss WINDOW COUNTER LABEL back|gone START_FRONTEND...
hold_through_frontend_loss() {
  local window=$1 counter=$2 label="$3, portal frontend $4" way=$4 before outcomes_before started_before
  local presses_before releases_before no_text_before binds lost_at ended_after=none early=no held_from held_for kept
  shift 4
  before=$($counter)
  outcomes_before=$(outcomes)
  started_before=$(count_events recording.started)
  presses_before=$(count_events hotkey.press_to_talk.press_received)
  releases_before=$(count_events hotkey.press_to_talk.release_received)
  no_text_before=$(events | grep -c '"user_outcome": *"no_text"')
  binds=$(portal_binds)
  released() { [ "$(count_events hotkey.press_to_talk.release_received)" -gt "$releases_before" ]; }
  recording() { [ "$(count_events recording.started)" -gt "$started_before" ]; }
  frontend_gone() { ! on_bus org.freedesktop.portal.Desktop; }
  press_keys "d $KEY_LEFTCTRL" "s 60" "d $KEY_SPACE" || fail "the compositor took no keys"
  wait_for 10 recording && paplay --device=pv_test_sink "$TONE"
  held_from=$SECONDS
  kill "$FRONTEND_PID" || fail "$label: the portal frontend was not running"
  wait_for 15 frontend_gone || fail "$label: the portal frontend did not stop"
  lost_at=$SECONDS
  if [ "$way" = back ]; then
    "$@" "frontend-$window-$way" || fail "xdg-desktop-portal did not start again"
    wait_for 30 bound_since "$binds"
    released && early=yes
    paplay --device=pv_test_sink "$TONE"
    released && early=yes
    press_keys "u $KEY_SPACE" "s 40" "u $KEY_LEFTCTRL" || fail "the compositor took no keys"
    held_for=$((SECONDS - held_from + 2))
    check "$label: the hold went on through the restart to the key's release" [ "$early" = no ]
  else
    paplay --device=pv_test_sink "$TONE"
    released && early=yes
    wait_for 15 released && ended_after=$((SECONDS - lost_at))
    held_for=$((SECONDS - held_from + 2))
    press_keys "u $KEY_SPACE" "s 40" "u $KEY_LEFTCTRL" || fail "the compositor took no keys"
    check "$label: the hold ended 8 to 13 s after the loss (after ${ended_after} s)" \
      eval '[ "$early" = no ] && [ "$ended_after" != none ] && [ "$ended_after" -ge 8 ] && [ "$ended_after" -le 13 ]'
  fi
  told_more() { [ "$(outcomes)" -gt "$outcomes_before" ]; }
  arrived() { [ "$($counter)" -gt "$before" ]; }
  wait_for 30 told_more
  if [ "$way" = back ]; then wait_for 20 arrived; else wait_for 3 arrived; fi
  if [ "$way" = gone ]; then
    "$@" "frontend-$window-again" || fail "xdg-desktop-portal did not start again"
  fi
  # Typing goes through the portal too: one that stays away past the hold
  # leaves the text kept and told as not typed.
  if [ "$way" = back ]; then
    check "$label: the text arrived in $window once" [ "$($counter)" -eq $((before + 1)) ]
  else
    echo "$TEST_NAME: $label: the text arrived in $window $(($($counter) - before)) times"
    check "$label: the text arrived in $window at most once" [ "$($counter)" -le $((before + 1)) ]
  fi
  # What History keeps of it: the text and the seconds heard, all the key
  # was held for but the time to the first sound.
  DB=$(find "$DATA" -name history.db -print -quit)
  kept=$(sqlite3 -readonly -cmd ".timeout 5000" "$DB" \
    "SELECT CAST(duration_seconds AS INTEGER), text LIKE '%$SPOKEN%' FROM transcriptions ORDER BY created_at DESC LIMIT 1;" 2>&1)
  check "$label: History keeps the text with all that was said (seconds|text: $kept, held $held_for s)" \
    eval '[ "${kept#*|}" = 1 ] && [ "${kept%|*}" -ge $((held_for - 2)) ]'
  told_truly() { if [ "$($counter)" -gt "$before" ]; then outcome_says_typed; else ! outcome_says_typed; fi; }
  check "$label: told truly ($(last_outcome | grep -o '"typed".*' | cut -c1-40))" eval 'told_more && told_truly'
  check "$label: one press, one recording, no empty result" eval \
    '[ "$(count_events hotkey.press_to_talk.press_received)" -eq $((presses_before + 1)) ] &&
     [ "$(count_events recording.started)" -eq $((started_before + 1)) ] &&
     [ "$(events | grep -c "\"user_outcome\": *\"no_text\"")" -eq "$no_text_before" ]'
  check_bound_since "$binds" "$label"
  echo "$TEST_NAME: $label: hotkey events: $(events | grep -o '"event": *"hotkey[^"]*"' | sort | uniq -c | tr -s ' \n' ' ')"
}

# CopyQ's history, every text on a line of its own: the script its
# command line runs.
COPYQ_HISTORY_SCRIPT='for (var i = 0; i < size(); ++i) print(str(read(i)).replace(/\n/g, " ") + "\n")'
# CopyQ on the host on PLATFORM (Qt's xcb or wayland), keeping what the
# user copies, as a clipboard manager beside the program.
#
#   start_copyq_on_host PLATFORM
start_copyq_on_host() {
  QT_QPA_PLATFORM=$1 copyq >"$WORK/copyq.out" 2>&1 &
  PIDS+=($!)
  wait_for 30 eval 'copyq size >/dev/null 2>&1' || fail "CopyQ did not start: $(tail -n 3 "$WORK/copyq.out")"
}
# CopyQ on the host kept the user's copies (lines matching USER_COPIES)
# in its history, and the dictated texts as its version does
# (check_manager_history).
#
#   check_copyq_history_on_host USER_COPIES
check_copyq_history_on_host() {
  local version
  version=$(package_version copyq)
  copyq_history_on_host() { HISTORY_TEXT=$(copyq eval -- "$COPYQ_HISTORY_SCRIPT"); }
  check_manager_history CopyQ "CopyQ $version" copyq_history_on_host "$1" "$(mark_honoured CopyQ "$version")"
}

# The version of the Debian package PACKAGE on the host, or in the root
# whose dpkg folder is ADMIN_DIR.
#
#   package_version PACKAGE [ADMIN_DIR]
package_version() { dpkg-query --admindir="${2:-/var/lib/dpkg}" -W -f '${Version}' "$1" 2>/dev/null; }
# Whether the clipboard manager NAME of VERSION keeps a copy marked secret
# (x-kde-passwordManagerHint, as the program marks its dictated texts) out
# of its history, as tried: CopyQ from 10 (Debian 13) on, not 6.4 (Debian
# 12); cliphist only when the wl-paste feeding it tells it of the mark, so
# VERSION is wl-clipboard's: from 2.3 on, not 2.1 or 2.2.1; Klipper does.
# Prints "yes" or "no"; nothing when VERSION is empty, as a lookup that
# found no version tells nothing (an empty one compares below every other).
#
#   mark_honoured NAME VERSION
mark_honoured() {
  [ -n "$2" ] || return 1
  case $1 in
    CopyQ) dpkg --compare-versions "$2" ge 10 ;;
    cliphist) dpkg --compare-versions "$2" ge 2.3 ;;
    Klipper) true ;;
    *) false ;;
  esac && echo yes || echo no
}
# The clipboard manager NAME (WHAT: its version, and what feeds it) kept
# the user's copies (lines matching USER_COPIES) in its history, which
# HISTORY reads into HISTORY_TEXT. One that HONOURS the mark on dictated
# texts ("yes", from mark_honoured) must hold none of them; one that does
# not ("no") is told keeping them, a record, not a failure; one whose
# version could not be told (empty) fails, as then nothing was tried.
#
#   check_manager_history NAME WHAT HISTORY USER_COPIES HONOURS
check_manager_history() {
  local history kept
  HISTORY_TEXT=
  $3 || echo "$TEST_NAME: $1's history could not be read" >&2
  history=$HISTORY_TEXT
  kept=$(grep -c -- "$SPOKEN" <<<"$history")
  kept_user() { grep -q -- "$1" <<<"$history"; }
  check "$1 kept the user's copies ($(grep -c -- "$4" <<<"$history") of them)" kept_user "$4"
  if [ "$5" != yes ] && [ "$5" != no ]; then
    check "$2: the version that tells whether it honours the secret mark is known" false
  elif [ "$5" = yes ]; then
    check "$2, which honours the secret mark, holds none of the dictated texts ($kept there)" [ "$kept" -eq 0 ]
  elif [ "$kept" -gt 0 ]; then
    echo "$TEST_NAME: keeps dictated text: $2 ($kept in its history: it does not honour the secret mark)"
  else
    echo "$TEST_NAME: $2 kept no dictated text, though not known to honour the secret mark: make it a check" >&2
  fi
}

# Helpers that read lines from a pipe WORK/NAME.in and say "ready" once,
# then "done" after each line, in WORK/NAME.out.
declare -A LINE_PIPE_FD
open_line_pipe() {
  local fd
  mkfifo "$WORK/$1.in" && exec {fd}<>"$WORK/$1.in" || fail "no pipe $1.in"
  LINE_PIPE_FD[$1]=$fd
}
# Starts COMMAND on the host as such a helper and waits for its "ready".
#
#   start_line_helper NAME COMMAND...
start_line_helper() {
  local name=$1
  shift
  open_line_pipe "$name"
  "$@" <"$WORK/$name.in" >"$WORK/$name.out" 2>&1 &
  PIDS+=($!)
  wait_for 15 grep -qs "^ready" "$WORK/$name.out"
}
# Sends each LINE to the helper NAME and waits until it has done them all.
#
#   send_lines NAME LINE...
send_lines() {
  local name=$1 line before
  shift
  before=$(grep -c "^done" "$WORK/$name.out")
  for line in "$@"; do echo "$line" >&"${LINE_PIPE_FD[$name]}" || return 1; done
  all_done() { [ "$(grep -c "^done" "$WORK/$name.out")" -ge $((before + $#)) ]; }
  wait_for 30 all_done "$@"
}

# KWin grants its fake input (keys as a keyboard gives them) to the program
# at PATH once its index (kbuildsycoca) knows this desktop file naming it.
#
#   grant_kwin_fake_input PATH
grant_kwin_fake_input() {
  mkdir -p "$HOME/.local/share/applications" && cat >"$HOME/.local/share/applications/pv-fake-keys.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Parlovance test keys
Exec=$1
NoDisplay=true
X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input
DESKTOP
}

# Runs the KWin script FILE (a path KWin can open) once, and returns when it
# has run and KWin has let it go. Scripting.start returns before KWin has
# read the file, so what a script does could come after the caller's next
# step (a focus after the press that should find it); the script's own run()
# answers only after the script ran. Its object is /N on KWin 5 and
# /Scripting/ScriptN on 6. KWin numbers a new script by how many it holds
# and deletes an unloaded one on a later turn of its event loop: until then
# the next script would get this one's number, and its run() this one's
# object, which has run already. So one script at a time, across the
# test's processes (a window watcher beside its steps).
#
#   run_kwin_script FILE
run_kwin_script() {
  (
    flock 9 || exit 1
    run_kwin_script_alone "$1"
  ) 9>>"$WORK/kwin-scripts.lock"
}
run_kwin_script_alone() {
  local name=pvscript$RANDOM$RANDOM reply id object code
  reply=$(gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.loadScript "$1" "$name") ||
    return 1
  id=$(printf '%s' "$reply" | grep -o -- '-\?[0-9]\+' | head -n 1)
  [ -n "$id" ] && [ "$id" -ge 0 ] || return 1
  object=/Scripting/Script$id
  kwin_exports_script "$object" || object=/$id
  gdbus call --session -d org.kde.KWin -o "$object" -m org.kde.kwin.Script.run >/dev/null
  code=$?
  gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.unloadScript "$name" >/dev/null
  wait_for 20 kwin_script_gone "$object" || return 1
  return $code
}
kwin_exports_script() {
  gdbus introspect --session -d org.kde.KWin -o "$1" 2>/dev/null | grep -q "org.kde.kwin.Script "
}
kwin_script_gone() { ! kwin_exports_script "$1"; }

# A tone of SECONDS seconds that the voice-activity stand-in hears as speech.
#
#   write_tone FILE SECONDS
write_tone() {
  python3 - "$1" "$2" <<'PY' || fail "cannot write the tone"
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * 220 * i / 16000)))
                           for i in range(16000 * int(sys.argv[2]))))
PY
}

# The program installed in WORK/app with the recognition-server stand-in and
# a stand-in model; sets DATA, TRACE, APPDIR and ENTRY.
#
#   lay_out_desktop_program WORK FAKES_DIR
lay_out_desktop_program() {
  DATA=$XDG_DATA_HOME/Parlovance
  TRACE=$DATA/boot-trace.log
  APPDIR=$1/app
  ENTRY=$APPDIR/parlovance.exe
  seal_runtime_package "$APPDIR" "$2" || fail "cannot lay out the runtime package from $2"
  # An installed program is there at its name: the desktop file the program
  # writes names it, and the portal takes no desktop file whose program is
  # missing. A launcher, so the desktop in a root of its own finds it too.
  printf '#!/bin/bash\nexec -a "$0" %q "$@"\n' "$EXE" >"$ENTRY" && chmod 755 "$ENTRY" ||
    fail "cannot put the program's launcher at $ENTRY"
  mkdir -p "$DATA/models/installed" && cp "$2/models/ggml-large-v3-q5_0.bin" "$DATA/models/installed/" ||
    fail "no stand-in model"
}

# The program laid out (lay_out_desktop_program) with the sound server
# and a 2 s tone ($TONE) that it hears, started once to make its settings
# and set up as a user has it. It says $SPOKEN.
#
#   set_up_desktop_program WORK FAKES_DIR DECRYPT_CONFIG_PY
set_up_desktop_program() {
  lay_out_desktop_program "$1" "$2"
  export PV_FAKE_WHISPER_TEXT=" $SPOKEN"
  start_test_sound_server "$1" || fail "the sound server did not start with its null sink as the microphone"
  PIDS+=($PULSE_PID)
  TONE=$1/tone.wav
  write_tone "$TONE" 2
  start_app
  wait_for 90 started 0 || fail "the first start did not finish"
  # A script may wait for what that start asks of the desktop.
  if declare -F first_start_settled >/dev/null; then first_start_settled; fi
  quit_app
  plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$3" ||
    fail "cannot plant the settings of a set-up program"
}

# The program under its installed name, as the desktop starts it.
start_app() {
  (exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
  PIDS+=($APP_PID)
}
quit_app() {
  (exec -a "$ENTRY" "$EXE" --quit-existing >>"$WORK/quit.out" 2>&1)
  wait_for 60 app_gone || fail "the program did not quit"
}
cli() { (exec -a "$ENTRY" "$EXE" "$@"); }

events() { cat "$DATA"/*.log 2>/dev/null; }
count_events() { events | grep -c -- "\"event\": \"$1\""; }
outcomes() { grep -c '"dictation.outcome"' "$DATA/system-audio-trace.log" 2>/dev/null; }
# What the stop command of dictation NAME printed, on one line.
said() { sed 's/\x1b\[[0-9;]*m//g' "$WORK/$1-stop.out" | tr -s ' \n' ' '; }

# The user's own clipboard; a script whose desktop wants another tool
# defines these again.
set_user_clipboard() { wl-copy -- "$1"; }
user_clipboard() { wl-paste --no-newline 2>/dev/null; }

# One dictation by the toggle command (which the desktop's own shortcut
# runs) into WINDOW, whose COUNTER says how often $SPOKEN arrived there. The
# user's clipboard holds another text each round: it must come back, and
# never be pasted.
#
#   dictate_into WINDOW COUNTER ROUND
dictate_into() {
  local window=$1 counter=$2 round=$3 before outcomes_before
  before=$($counter)
  outcomes_before=$(outcomes)
  [ -n "$RICH" ] || set_user_clipboard "user-clipboard-$window-$round" || fail "cannot set the user's clipboard"
  toggle_dictation "$window-$round" "$TONE" 1 ||
    fail "round $round: the dictation did not listen: $(cat "$WORK/$window-$round-start.out" 2>/dev/null)"
  [ "$STOP_CODE" -eq 0 ] || fail "round $round: dictate ended with $STOP_CODE: $(said "$window-$round")"
  arrived() { [ "$($counter)" -gt "$before" ]; }
  wait_for 20 arrived || fail "round $round: the text did not arrive in $window: $(said "$window-$round")"
  [ "$($counter)" -eq $((before + 1)) ] || fail "round $round: $window got the text $(($($counter) - before)) times"
  told() { [ "$(outcomes)" -gt "$outcomes_before" ]; }
  wait_for 10 told || fail "round $round: the program told no outcome"
  # A text that arrived is told as sent or typed, by the command and the program.
  said "$window-$round" | grep -q "text \(sent to\|typed\)" ||
    fail "round $round: the text arrived in $window but the command said: $(said "$window-$round")"
  grep '"dictation.outcome"' "$DATA/system-audio-trace.log" | tail -n 1 | grep -qE '"(typed|sent)": *true' ||
    fail "round $round: the text arrived in $window but the program told it as not typed"
  if [ -n "$RICH" ]; then
    rich_back() { [ "$(x_clipboard_types)" = "$RICH" ]; }
    wait_for 10 rich_back || fail "round $round: the user's rich clipboard did not come back: $(x_clipboard_types | tr '\n' ' ')"
    return
  fi
  clipboard_back() { [ "$(user_clipboard)" = "user-clipboard-$window-$round" ]; }
  wait_for 10 clipboard_back || fail "round $round: the user's clipboard did not come back: '$(user_clipboard)'"
}

# Set: the user's rich X clipboard (x_clipboard_types), which dictations
# must give back type by type instead of a plain one each round.
RICH=
# The user copies HTML, text and a PNG in another X program (RICH_OWNER_PID);
# RICH is then what the clipboard offers.
copy_rich_on_x() {
  mkfifo "$WORK/rich.in" && exec 6<>"$WORK/rich.in" || fail "no pipe to the rich clipboard's owner"
  QT_QPA_PLATFORM=xcb "$FAKES/rich_field" --no-window <"$WORK/rich.in" >"$WORK/rich.out" 2>&1 &
  RICH_OWNER_PID=$!
  PIDS+=($RICH_OWNER_PID)
  wait_for 15 grep -qs "^owner" "$WORK/rich.out" || fail "the rich clipboard's owner did not start"
  echo "rich $1" >&6
  wait_for 10 grep -qs "^copied $1" "$WORK/rich.out" || fail "the rich clipboard was not copied"
  RICH=$(x_clipboard_types) || fail "the rich clipboard could not be read: $RICH"
  grep -q '^image/png ' <<<"$RICH" && grep -q '^text/html ' <<<"$RICH" || fail "no rich clipboard to start with: $RICH"
}
# The program's clipboard keepers on this display.
clipboard_keepers() { pgrep -f -- "--keep-clipboard x11 $DISPLAY( --x-names)?\$"; }
# After quit the user's rich clipboard is still there type by type, kept by
# one keeper that lets go at the next copy.
check_rich_after_quit() {
  local after
  after=$(x_clipboard_types)
  [ "$after" = "$RICH" ] || fail "the user's clipboard after quit: $(echo "$after" | tr '\n' ' ') instead of $(echo "$RICH" | tr '\n' ' ')"
  [ "$(clipboard_keepers | wc -l)" -le 1 ] || fail "$(clipboard_keepers | wc -l) keepers of the clipboard run"
  printf 'copied later' | xclip -selection clipboard -loops 1 &
  PIDS+=($!)
  no_keeper() { [ -z "$(clipboard_keepers)" ]; }
  wait_for 10 no_keeper || fail "the clipboard's keeper still runs after the next copy"
  echo "$1: the user's rich clipboard still there after quit: $(echo "$RICH" | cut -d' ' -f1 | tr '\n' ' ')"
}

# An xterm (an X window) whose text ends in $XTERM_OUT.
start_xterm() {
  XTERM_OUT=$WORK/xterm-text
  xterm -e sh -c 'stty -icanon -echo; : > "$0.ready"; exec cat > "$0"' "$XTERM_OUT" >"$WORK/xterm.out" 2>&1 &
  PIDS+=($!)
  wait_for 15 test -e "$XTERM_OUT.ready" || fail "xterm did not start"
}
xterm_count() { grep -o -- "$SPOKEN" "$XTERM_OUT" 2>/dev/null | wc -l; }

# The last checks of the script NAME: one dictation into the xterm that has
# the focus; then History holds DICTATIONS dictations of $SPOKEN of which
# NOT_TYPED are marked not typed, the ROUNDS texts into the native window
# went through DESKTOP's RemoteDesktop portal (PORTAL_WRITES of them, ROUNDS
# unless told), no process the script did not start is on the bus but those
# of the ALLOWED services it named, and the program quits; then the test
# fails when a check on the way failed (check).
#
#   finish_with_xterm NAME DICTATIONS NOT_TYPED DESKTOP [PORTAL_WRITES [ALLOWED_SERVICE...]]
finish_with_xterm() {
  local portal expected=${5:-$ROUNDS}
  copy_rich_on_x "rich-$1"
  dictate_into xterm xterm_count 1
  echo "$1: xterm: the dictation arrived; the command said: $(said xterm-1)"
  # A script may check more of that dictation.
  if declare -F xterm_dictated >/dev/null; then xterm_dictated; fi
  check_history "$1" "$2"
  [ "$(history_rows "typed = 0")" -eq "$3" ] || fail "History marks a delivered dictation not typed"
  portal=$(portal_writes)
  [ "$portal" -eq "$expected" ] || fail "$portal of $expected texts into native windows went through $4's portal"
  expect_no_bus_strangers "${@:6}"
  quit_app
  check_rich_after_quit "$1"
  large_copies_in_qt_field
  finish_checks
}

# Two more starts of the program, each with a large copy of the user's in a
# native Qt field on Wayland (start_qt_field), where a dictation then goes:
# a 100 MiB text, then a 4K picture; each comes back type by type after the
# dictation and, kept, after quit. The script defines focus_qt_field and
# press_keys, and may define before_start (what the user answers at a
# start).
large_copies_in_qt_field() {
  local started_before copy
  start_qt_field || fail "the Qt field did not show"
  PIDS+=($QT_FIELD_PID)
  for copy in large image; do
    started_before=$(count_in_trace app.init.done)
    if declare -F before_start >/dev/null; then before_start; fi
    start_app
    wait_for 90 started "$started_before" || fail "the start for the $copy copy did not finish"
    focus_qt_field
    "${copy}_round_into" qt-field field_count "Qt field"
    quit_app
    if [ "$copy" = large ]; then
      check_kept_after_quit "a 100 MiB text" 24576
    else
      kill "$QT_FIELD_PID" && wait "$QT_FIELD_PID" 2>/dev/null
      check_kept_after_quit "a 4K picture" 24576 image_types
    fi
  done
}

# History holds DICTATIONS dictations of $SPOKEN; prints the marks under the
# script's NAME.
#
#   check_history NAME DICTATIONS
check_history() {
  DB=$(find "$DATA" -name history.db -print -quit)
  [ -n "$DB" ] || fail "no history database"
  all_stored() { [ "$(history_rows "text LIKE '%$SPOKEN%'")" -eq "$2" ]; }
  wait_for 15 all_stored "$@" || fail "History holds $(history_rows 1) dictations, not $2"
  echo "$1: History marks (typed|reason): $(sqlite3 -readonly "$DB" "SELECT typed, not_typed_reason FROM transcriptions;" | sort | uniq -c | tr -s ' \n' ' ')"
}
history_rows() { sqlite3 -readonly -cmd ".timeout 5000" "$DB" "SELECT count(*) FROM transcriptions WHERE $1;"; }

# How many texts went through the RemoteDesktop portal's keyboard; through
# ROAD.
portal_writes() { road_writes portal; }
road_writes() { grep -o '"event": *"write_completed"[^}]*"road": *"'"$1"'"' "$DATA/system-audio-trace.log" | wc -l; }
