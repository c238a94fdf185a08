#!/usr/bin/env bash
# The real program with something else planted at each file name of its
# own, as a faulty sync tool or a user's mistake would leave it: a FIFO, a
# folder, a link to /dev/zero and a link to a file of another user. For each
# name and kind the program starts, answers its local channel, stays within
# a memory bound, tells the user where what it found was moved, quits with 0
# within --quit-existing's bound, and the file a link led to holds what it held.
#
#   planted_own_files.sh PARLOVANCE FAKES_DIR DECRYPT_CONFIG_PY
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home, with the recognition-server stand-in as a sealed runtime package and
# local recognition chosen, so that each start reads the installed model's
# check record and takes the recognition server's lock.
# PV_PLANT_NAMES and PV_PLANT_KINDS narrow the table (names as below).
set -u

EXE=$1
FAKES=$2
DECRYPT=$3

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs planted_own_files 20 "$@"; }
note() { echo "planted_own_files: $*"; }

need_tools python3 timeout mkfifo sha256sum stat
python3 -c 'import cryptography' 2>/dev/null || fail "python3-cryptography is missing"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

# A program that reads /dev/zero without end must not take the machine
# down with it: its address space is capped well above what it needs.
ADDRESS_SPACE_KB=${PV_PLANT_ADDRESS_SPACE_KB:-$((12 * 1024 * 1024))}
# What the program may hold resident at most, in kB.
RESIDENT_BOUND_KB=$((1536 * 1024))

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-plant-XXXXXX") || fail "no temporary folder"
APP_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "${PV_PLANT_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
CONFIG=$XDG_CONFIG_HOME/Parlovance

cli() { run_as_entry "$1" "$ENTRY" "$EXE" "${@:2}"; }
start_app() {
  (ulimit -v "$ADDRESS_SPACE_KB" && exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}

# The program's trace of its services: its own files only, never what was
# planted at their name and set aside (a FIFO, a link to /dev/zero).
events() {
  local log
  for log in "$DATA"/system-audio-trace.log "$DATA"/system-audio-trace.log.[0-9]*; do
    [ -f "$log" ] && [ ! -L "$log" ] && cat "$log"
  done
}
# The recognition server's start, as its supervisor traces it.
servers_started() { events | grep -c 'whisper_server\.started'; }
server_started() { [ "$(servers_started)" -gt "$1" ]; }

# A first start and quit lays down the program's own files; the second,
# with local recognition chosen, its model's check record.
for round in first second; do
  servers_before=$(servers_started)
  start_and_wait_for 60 || fail "no finished $round start-up"
  if [ "$round" = second ]; then
    wait_for 60 server_started "$servers_before" || fail "the recognition server did not start"
  fi
  cli 30 --quit-existing >"$WORK/quit.out" 2>&1 || fail "the $round quit failed: $(cat "$WORK/quit.out")"
  wait_for 30 app_gone || fail "the $round start did not quit"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
  [ "$round" = first ] && { plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" ||
    fail "cannot choose local recognition"; }
done

# The settings are the user's alone.
for file in "$CONFIG/config.json" "$CONFIG/ui-preferences.json"; do
  [ "$(stat -c %a "$file" 2>/dev/null)" = 600 ] || fail "$file is not private: $(stat -c %a "$file" 2>&1)"
done
[ "$(stat -c %a "$CONFIG")" = 700 ] || fail "the settings folder is open to others: $(stat -c %a "$CONFIG")"

# name: where it lies.
declare -A AT=(
  [config]=$CONFIG/config.json
  [ui_preferences]=$CONFIG/ui-preferences.json
  [glossaries]=$DATA/glossaries.json
  [clean_close]=$(find "$DATA" -name 'history.db' -print -quit).clean-close
  [ready]=$DATA/models/installed/.ready.json
  [server_lock]=$DATA/runtime/whisper_server.lock
  [trace]=$DATA/system-audio-trace.log
  [history]=$(find "$DATA" -name 'history.db' -print -quit)
  [meetings_db]=$DATA/meetings/meetings.db
  [instance_lock]=$(find "$XDG_RUNTIME_DIR" -maxdepth 1 -name '*Parlovance_Unique_Instance_Mutex*.lock' -print -quit)
)
NAMES=${PV_PLANT_NAMES:-config ui_preferences glossaries clean_close ready server_lock trace history meetings_db instance_lock}
KINDS=${PV_PLANT_KINDS:-fifo folder zero other_user}
[ -n "${AT[clean_close]%.clean-close}" ] || fail "the first start made no history"

# The home as the first run left it, put back whole before each case: a
# case may set the settings or protected state aside with what it planted.
for name in $NAMES; do
  [ -e "${AT[$name]}" ] || note "${AT[$name]#"$WORK"/} is not there after a start and quit"
done
cp -a --sparse=always "$HOME" "$WORK/home.kept" || fail "cannot keep the home"
restore() {
  rm -rf "$HOME" && cp -a --sparse=always "$WORK/home.kept" "$HOME"
}

# A file of another user, readable by the program only because it runs as
# root here; elsewhere, one of this user's that nobody may take over.
THEIRS=$WORK/outside/theirs
mkdir -p "$WORK/outside"
printf 'another user'"'"'s words\n' >"$THEIRS"
chmod 0644 "$THEIRS"
[ "$(id -u)" -eq 0 ] && chown 65534:65534 "$THEIRS"
theirs_state() { echo "$(stat -c '%u %s %Y' "$THEIRS") $(sha256sum <"$THEIRS")"; }
THEIRS_STATE=$(theirs_state)

plant() {
  local path=$1 kind=$2
  rm -rf "$path"
  mkdir -p "$(dirname "$path")"
  case "$kind" in
    fifo) mkfifo "$path" ;;
    folder) mkdir -p "$path/inside" && echo kept >"$path/inside/file" ;;
    zero) ln -s /dev/zero "$path" ;;
    other_user) ln -s "$THEIRS" "$path" ;;
  esac
}

# The user is told that what lay at the name was moved aside, as the
# program traces it when it tells it (the trace keeps only a path's folder
# names), and it lies beside the name.
told_of() {
  events | grep 'own_files_set_aside\.told' | grep -qF -- "/$(basename "$(dirname "$1")")/" &&
    { [ -e "$1.planted" ] || [ -L "$1.planted" ]; }
}

# A question the program's main thread answers: a file that is not there.
answers() {
  cli 10 transcribe "$WORK/none.wav" >"$WORK/probe.out" 2>&1
  [ "$?" -ne 124 ] && grep -q "not found" "$WORK/probe.out"
}
resident_peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$APP_PID/status" 2>/dev/null; }

failures=0
for name in $NAMES; do
  for kind in $KINDS; do
    label="$name x $kind"
    failed_before=$failures
    restore
    plant "${AT[$name]}" "$kind"
    before=$(count_in_trace app.init.done)
    servers_before=$(servers_started)
    start_app
    if ! wait_for "${PV_PLANT_START_LIMIT:-60}" started "$before"; then
      note "FAIL $label: the start did not finish"
      failures=$((failures + 1))
    elif [ "$name" = server_lock ] && ! wait_for 60 server_started "$servers_before"; then
      # The lock is read as the recognition server starts.
      note "FAIL $label: the recognition server did not start"
      failures=$((failures + 1))
    elif ! answers; then
      note "FAIL $label: the program does not answer its local channel: $(cat "$WORK/probe.out")"
      failures=$((failures + 1))
    # The interface preferences are read only by a failed start's message.
    elif [ "$name" != ui_preferences ] && ! wait_for 15 told_of "${AT[$name]}"; then
      note "FAIL $label: the user was not told where what lay at ${AT[$name]#"$WORK"/} went"
      failures=$((failures + 1))
    fi
    peak=$(resident_peak_kb)
    if [ -n "$peak" ] && [ "$peak" -gt "$RESIDENT_BOUND_KB" ]; then
      note "FAIL $label: the program held $peak kB resident"
      failures=$((failures + 1))
    fi
    begin=$(date +%s%N)
    cli 20 --quit-existing >"$WORK/quit.out" 2>&1
    code=$?
    took=$((($(date +%s%N) - begin) / 1000000))
    if [ "$code" -ne 0 ]; then
      note "FAIL $label: the quit ended with $code after $took ms: $(tr -s ' \n' ' ' <"$WORK/quit.out")"
      failures=$((failures + 1))
    fi
    if ! wait_for 15 app_gone; then
      note "FAIL $label: the program still runs after its quit"
      failures=$((failures + 1))
      kill -9 "$APP_PID" 2>/dev/null
    fi
    wait "$APP_PID" 2>/dev/null
    APP_PID=
    if [ "$(theirs_state)" != "$THEIRS_STATE" ]; then
      note "FAIL $label: the file the link led to changed"
      failures=$((failures + 1))
      printf 'another user'"'"'s words\n' >"$THEIRS"
      [ "$(id -u)" -eq 0 ] && chown 65534:65534 "$THEIRS"
      THEIRS_STATE=$(theirs_state)
    fi
    [ "$failures" -eq "$failed_before" ] && note "$label: started, answered, ${peak:-?} kB at most, quit in $took ms"
  done
done
[ "$failures" -eq 0 ] || fail "$failures failed checks"
exit 0
