#!/usr/bin/env bash
# The real program with something else planted at each file name of its
# own, as a faulty sync tool or a user's mistake would leave it: a FIFO, a
# folder, a link to /dev/zero and a link to a file of another user; at the
# reset marker also files of any content but the program's own request, at
# the file-import database and the history's media folder also a file of
# mode 000 and one of random bytes. For
# each name and kind the program starts within 5 s, answers its local
# channel and a press, stays within 100 MB of a plain start, tells the user
# where what it found was moved, quits with 0 within --quit-existing's bound,
# keeps the user's history, model and settings, and the file a link led to
# holds what it held.
#
# The table's names are checked against a traced run: every name of the
# program's own that a start, a press and a quit open (strace) must have a
# row here or be among those another check covers, so a name the program
# comes to open fails this test until it has a row.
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

need_tools python3 timeout mkfifo sha256sum stat strace pulseaudio pactl paplay
python3 -c 'import cryptography' 2>/dev/null || fail "python3-cryptography is missing"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

# A program that reads /dev/zero without end must not take the machine
# down with it: its address space is capped well above what it needs.
ADDRESS_SPACE_KB=${PV_PLANT_ADDRESS_SPACE_KB:-$((12 * 1024 * 1024))}
# What the program may hold resident beyond a plain start's peak, in kB.
RESIDENT_MARGIN_KB=$((100 * 1024))
# A start with something planted is as quick as any.
START_LIMIT=${PV_PLANT_START_LIMIT:-5}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-plant-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  [ -n "${PV_PLANT_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
CONFIG=$XDG_CONFIG_HOME/Parlovance
start_test_sound_server "$WORK" || fail "no test sound server: $(cat "$WORK/pulse.out")"
write_tone "$WORK/tone.wav" 16000 1 1.5 440 || fail "cannot write the tone"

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

# A question the program's main thread answers: a file that is not there.
answers() {
  cli 10 transcribe "$WORK/none.wav" >"$WORK/probe.out" 2>&1
  [ "$?" -ne 124 ] && grep -q "not found" "$WORK/probe.out"
}
# A press and its release by the toggle command: both answered in words.
presses() {
  cli 10 dictate >"$WORK/press.out" 2>&1
  [ "$?" -ne 124 ] && [ -s "$WORK/press.out" ] || return 1
  cli 10 dictate >>"$WORK/press.out" 2>&1
  [ "$?" -ne 124 ]
}
resident_peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$APP_PID/status" 2>/dev/null; }
quit_and_wait() {
  cli 30 --quit-existing >"$WORK/quit.out" 2>&1 || fail "the $1 quit failed: $(cat "$WORK/quit.out")"
  wait_for 30 app_gone || fail "the $1 start did not quit"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}

# A first start and quit lays down the program's own files; the second,
# with local recognition chosen, its model's check record, and measures
# what a plain start holds resident.
for round in first second; do
  servers_before=$(servers_started)
  start_and_wait_for 60 || fail "no finished $round start-up"
  if [ "$round" = second ]; then
    wait_for 60 server_started "$servers_before" || fail "the recognition server did not start"
    answers || fail "the plain start does not answer: $(cat "$WORK/probe.out")"
    presses || fail "the plain start does not answer a press: $(cat "$WORK/press.out")"
    PLAIN_PEAK_KB=$(resident_peak_kb)
  fi
  quit_and_wait "$round"
  [ "$round" = first ] && { plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" ||
    fail "cannot choose local recognition"; }
done
[ -n "${PLAIN_PEAK_KB:-}" ] || fail "no resident peak of the plain start"
RESIDENT_BOUND_KB=$((PLAIN_PEAK_KB + RESIDENT_MARGIN_KB))

# The settings are the user's alone.
for file in "$CONFIG/config.json" "$CONFIG/ui-preferences.json"; do
  [ "$(stat -c %a "$file" 2>/dev/null)" = 600 ] || fail "$file is not private: $(stat -c %a "$file" 2>&1)"
done
[ "$(stat -c %a "$CONFIG")" = 700 ] || fail "the settings folder is open to others: $(stat -c %a "$CONFIG")"

HISTORY_DB=$(find "$DATA" -name 'history.db' -print -quit)
MODEL=$DATA/models/installed/ggml-large-v3-q5_0.bin
KEY_FILE=$(find "$XDG_STATE_HOME" -name user.key -print -quit)
[ -n "$HISTORY_DB" ] || fail "the first start made no history"
[ -n "$KEY_FILE" ] || fail "the first start made no protection key"

# name: where it lies.
declare -A AT=(
  [config]=$CONFIG/config.json
  [ui_preferences]=$CONFIG/ui-preferences.json
  [reset]=$CONFIG/reset-pending.json
  [secure_state]=$CONFIG/secure_state.bin
  [key]=$KEY_FILE
  [assistant_record]=$CONFIG/assistant-models.json
  [glossaries]=$DATA/glossaries.json
  [clean_close]=$HISTORY_DB.clean-close
  [named_recordings]=$HISTORY_DB.recordings
  [check_progress]=$HISTORY_DB.check-progress
  [salvage_pending]=$HISTORY_DB.salvage-pending
  [ready]=$DATA/models/installed/.ready.json
  [model]=$MODEL
  [server_lock]=$DATA/runtime/whisper_server.lock
  [trace]=$DATA/system-audio-trace.log
  [boot_trace]=$DATA/boot-trace.log
  [assistant_registry]=$DATA/assistant/models.json
  [bundle_ready]=$(find "$DATA/runtime" -path '*/bundles/*' -name .ready.json -print -quit)
  [bundle_server]=$(find "$DATA/runtime" -path '*/bundles/*' -name whisper-server -print -quit)
  [bundle_vad]=$(find "$DATA/runtime" -path '*/bundles/*' -name 'ggml-silero-*.bin' -print -quit)
  [jobs]=$DATA/audio-file-jobs.db
  [jobs_wal]=$DATA/audio-file-jobs.db-wal
  [jobs_shm]=$DATA/audio-file-jobs.db-shm
  [jobs_journal]=$DATA/audio-file-jobs.db-journal
  [history_media]=$(dirname "$HISTORY_DB")/history-media
  [desktop_file]=$XDG_DATA_HOME/applications/org.parlovance.Parlovance.desktop
  [model_lock]=$XDG_RUNTIME_DIR/Local_Parlovance_Model_Load_Semaphore.lock
  [history]=$HISTORY_DB
  [meetings_db]=$DATA/meetings/meetings.db
  [instance_lock]=$XDG_RUNTIME_DIR/Local_Parlovance_Unique_Instance_Mutex.lock
)
# What the user is told of each, and what becomes of it:
#   moved  - moved aside as "<name>.planted", and the user told where
#   stops  - the start stops and says which file it is (set aside, it would
#            lose the settings that only it opens); the file stays
#   aside  - set aside beside its name as damage ("<name>.damaged-<time>")
#            and the start goes on, told: the protection key, whose loss
#            resets only what it guarded
#   quiet  - a file the user or the desktop may keep there, or one whose
#            loss the program mends by itself: read only when it is a
#            regular file, neither waited on nor read without end
declare -A ANSWER=(
  [config]=moved [ui_preferences]=moved [reset]=moved [glossaries]=moved [clean_close]=moved [ready]=moved
  [server_lock]=moved [trace]=moved [boot_trace]=moved [assistant_registry]=moved [bundle_ready]=moved
  [history]=moved [meetings_db]=moved [instance_lock]=moved
  [jobs]=moved [jobs_wal]=moved [jobs_shm]=moved [jobs_journal]=moved [history_media]=moved
  [secure_state]=stops [key]=aside
  [check_progress]=quiet [salvage_pending]=quiet [named_recordings]=quiet [assistant_record]=quiet [model]=quiet [bundle_server]=quiet [bundle_vad]=quiet [desktop_file]=quiet [model_lock]=quiet
)
# Kinds beyond the table's own, and in place of them, for some names: a
# file of mode 000 and one of random bytes; at the media folder's name a
# folder is the program's own, so every kind there is a file or a link.
declare -A MORE_KINDS=(
  [jobs]="mode000 random" [jobs_wal]=mode000 [jobs_shm]=mode000 [jobs_journal]=mode000
)
declare -A ONLY_KINDS=([history_media]="fifo zero other_user mode000 random")
# Names of ours that a start, a press or a quit opens and that this table
# does not plant at, as extended regular expressions on the path: the
# stores' databases and their journals, the scratch recordings and the
# instance's lock, whose set-aside is the stores' own; and names made new
# with a random part, which nothing can be planted at ahead.
ELSEWHERE='/history\.db(-wal|-shm|-journal)?$|/meetings/meetings\.db(-wal|-shm|-journal)?$'
ELSEWHERE+='|/Local_Parlovance_Unique_Instance_Mutex\.lock$'
ELSEWHERE+='|/temp_audio/parlovance-live-[0-9a-f]+\.wav$|/history-media/[0-9a-f]+\.[a-z0-9]+(\.tmp-[0-9a-f]+)?$'
ELSEWHERE+='|\.[A-Za-z0-9]{6}\.tmp$|\.tmp-[0-9a-f]+$'
NAMES=${PV_PLANT_NAMES:-${!AT[*]}}
KINDS=${PV_PLANT_KINDS:-fifo folder zero other_user}
# The reset marker holds what only the program's own request writes.
RESET_KINDS="empty hello not_requested bare_request foreign_request"
for name in "${!AT[@]}"; do [ -n "${AT[$name]}" ] || fail "the first starts laid down no $name"; done

# A start, a press and a quit traced: every name of ours they open must
# have a row above or be named among those covered elsewhere.
traced_start() {
  (exec strace -f -qq -e trace=open,openat,openat2,creat -e signal=none -o "$WORK/opens.trace" \
    bash -c 'ulimit -v "$1"; shift; exec -a "$0" "$@"' "$ENTRY" "$ADDRESS_SPACE_KB" "$EXE" --background \
    >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}
before=$(count_in_trace app.init.done)
traced_start
wait_for 60 started "$before" || fail "no finished traced start-up"
answers || fail "the traced start does not answer: $(cat "$WORK/probe.out")"
cli 10 dictate >"$WORK/press.out" 2>&1 && paplay --device=pv_test_sink "$WORK/tone.wav"
cli 10 dictate >>"$WORK/press.out" 2>&1
grep -q "Listening" "$WORK/press.out" || fail "the traced press did not listen: $(cat "$WORK/press.out")"
quit_and_wait traced
# One path a line: opened by the program (not as a folder, not made new
# with O_EXCL, which nothing planted can answer) and of ours.
opened=$(python3 - "$WORK/opens.trace" "$WORK" <<'PY'
import os, re, sys
trace, work = sys.argv[1], sys.argv[2]
seen = set()
for line in open(trace, errors="replace"):
    m = re.search(r'\bopen(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", ([^,)]+)', line) or re.search(r'\bcreat\("([^"]+)"()', line)
    if not m:
        continue
    path, flags = m.group(1), m.group(2)
    if "O_DIRECTORY" in flags or "O_EXCL" in flags or not path.startswith(work + "/"):
        continue
    if "arlovance" not in path or os.path.isdir(path):
        continue
    seen.add(os.path.normpath(path))
print("\n".join(sorted(seen)))
PY
)
[ -n "$opened" ] || fail "the traced run opened no file of ours: $(head -c 2000 "$WORK/opens.trace")"
rows=$(printf '%s\n' "${AT[@]}")
unlisted=0
while IFS= read -r path; do
  grep -qxF -- "$path" <<<"$rows" && continue
  grep -qE -- "$ELSEWHERE" <<<"$path" && continue
  note "FAIL ${path#"$WORK"/} is opened at a start, a press or a quit, and no row plants at it"
  unlisted=$((unlisted + 1))
done <<<"$opened"
[ "$unlisted" -eq 0 ] || fail "$unlisted names of ours have no row"

# The home as the traced run left it, put back whole before each case: a
# case may set the settings or protected state aside with what it planted.
cp -a --sparse=always "$HOME" "$WORK/home.kept" || fail "cannot keep the home"
restore() {
  rm -rf "$HOME" && cp -a --sparse=always "$WORK/home.kept" "$HOME"
  # What a case planted outside the home, and where it was moved.
  [ -n "${OUTSIDE:-}" ] && rm -rf "$OUTSIDE" "$OUTSIDE".planted*
  OUTSIDE=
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
    mode000) echo 'not a file of the program' >"$path" && chmod 000 "$path" ;;
    random) head -c 8192 /dev/urandom >"$path" ;;
    empty) : >"$path" ;;
    hello) echo hello >"$path" ;;
    not_requested) printf '{"requested": false}' >"$path" ;;
    # As an older request wrote it, or one restored from a backup.
    bare_request) printf '{"requested": true}' >"$path" ;;
    # Another installation's request, synced along with the settings.
    foreign_request) printf '{"requested": true, "token": "c29tZW9uZSBlbHNlJ3MgcmVxdWVzdCB0b2tlbg"}' >"$path" ;;
  esac
}

# The user is told that what lay at the name was moved aside, as the
# program traces it when it tells it (the trace keeps only a path's folder
# names), and it lies beside the name.
# The trace names no path in clear, so the notice is known by its event,
# one more than before this start, and the planted thing by where it was
# set aside.
told_count() { events | grep -c "own_files_set_aside\.told\|data_reset_refused\.told"; }
told_of() {
  local event=own_files_set_aside.told
  [ "$2" = reset ] && event=data_reset_refused.told
  [ "$(told_count)" -gt "$told_before" ] && events | grep -q "$event" &&
    { [ -e "$1.planted" ] || [ -L "$1.planted" ]; }
}
# A database of ours that held none lies beside its name as damage.
kept_as_damage() { compgen -G "$1.corrupt-*" >/dev/null; }
# A key that cannot be read lies beside its name as a damaged key.
set_aside_as_damaged() { compgen -G "$1.damaged-*" >/dev/null || compgen -G "$1.damaged-*" -d >/dev/null; }
# The start stopped with words that name the file; what lay there stays.
stopped_naming() {
  grep -q "couldn't start" "$WORK/app.out" && grep -qF -- "$1" "$WORK/app.out"
}
# Nothing of the user's went: the history, the model and, where the case
# did not plant at the settings, the compute mode they chose.
kept_user_data() {
  local name=$1
  [ -s "$HISTORY_DB" ] || { echo "the history is gone"; return 1; }
  [ "$name" = model ] || [ -s "$MODEL" ] || { echo "the model is gone"; return 1; }
  case "$name" in config | secure_state | key) return 0 ;; esac
  python3 "$DECRYPT" decrypt "$CONFIG" "$KEY_FILE" 2>&1 |
    python3 -c 'import json, sys; sys.exit(json.load(sys.stdin).get("local_compute_mode") != "cpu")' ||
    { echo "the chosen compute mode is gone"; return 1; }
}

failures=0
cases=0
for name in $NAMES; do
  kinds=$KINDS
  [ "$name" = reset ] && [ -z "${PV_PLANT_KINDS:-}" ] && kinds="$KINDS $RESET_KINDS"
  [ -z "${PV_PLANT_KINDS:-}" ] && [ -n "${MORE_KINDS[$name]:-}" ] && kinds="$KINDS ${MORE_KINDS[$name]}"
  [ -z "${PV_PLANT_KINDS:-}" ] && [ -n "${ONLY_KINDS[$name]:-}" ] && kinds=${ONLY_KINDS[$name]}
  for kind in $kinds; do
    label="$name x $kind"
    path=${AT[$name]}
    answer=${ANSWER[$name]}
    failed_before=$failures
    cases=$((cases + 1))
    restore
    [ "${path#"$HOME"/}" = "$path" ] && OUTSIDE=$path
    plant "$path" "$kind"
    : >"$WORK/app.out"
    before=$(count_in_trace app.init.done)
    told_before=$(told_count)
    begin=$(date +%s%N)
    start_app
    if [ "$answer" = stops ]; then
      if ! wait_for "$START_LIMIT" stopped_naming "$path"; then
        note "FAIL $label: the start did not stop with words naming the file: $(tail -c 600 "$WORK/app.out")"
        failures=$((failures + 1))
      elif ! [ -e "$path" ] && ! [ -L "$path" ]; then
        note "FAIL $label: what lay at the name is gone"
        failures=$((failures + 1))
      fi
      # It waits for the user to read its message.
      kill -9 "$APP_PID" 2>/dev/null
      wait "$APP_PID" 2>/dev/null
      APP_PID=
      [ "$failures" -eq "$failed_before" ] && note "$label: stopped and said so in $((($(date +%s%N) - begin) / 1000000)) ms"
      continue
    fi
    servers_before=$(servers_started)
    if ! wait_for "$START_LIMIT" started "$before"; then
      note "FAIL $label: the start did not finish within $START_LIMIT s"
      failures=$((failures + 1))
    elif [ "$name" = server_lock ] && ! wait_for 60 server_started "$servers_before"; then
      # The lock is read as the recognition server starts.
      note "FAIL $label: the recognition server did not start"
      failures=$((failures + 1))
    elif ! answers; then
      note "FAIL $label: the program does not answer its local channel: $(cat "$WORK/probe.out")"
      failures=$((failures + 1))
    elif ! presses; then
      note "FAIL $label: the program does not answer a press: $(cat "$WORK/press.out")"
      failures=$((failures + 1))
    # A file of ours in name and kind holding no database (random bytes, or
    # one of mode 000 that root may open after all) is kept aside as damage.
    elif [ "$name" = jobs ] && { [ "$kind" = random ] || { [ "$kind" = mode000 ] && [ "$(id -u)" -eq 0 ]; }; } &&
      ! wait_for 15 kept_as_damage "$path"; then
      note "FAIL $label: what lay at ${path#"$WORK"/} was not kept aside as damage"
      failures=$((failures + 1))
    elif [ "$answer" = aside ] && ! wait_for 15 set_aside_as_damaged "$path"; then
      note "FAIL $label: what lay at ${path#"$WORK"/} was not set aside as damaged"
      failures=$((failures + 1))
    elif [ "$answer" = moved ] && [ "$kind" = mode000 ] && [ "$(id -u)" -eq 0 ] && [ "$name" != history_media ]; then
      :  # root may open it: a file of ours, read or mended as such
    elif [ "$name" = jobs ] && [ "$kind" = random ]; then
      :
    # The interface preferences are read only by a failed start's message.
    elif [ "$answer" = moved ] && [ "$name" != ui_preferences ] && ! wait_for 15 told_of "$path" "$name"; then
      note "FAIL $label: the user was not told where what lay at ${path#"$WORK"/} went"
      failures=$((failures + 1))
    fi
    peak=$(resident_peak_kb)
    if [ -n "$peak" ] && [ "$peak" -gt "$RESIDENT_BOUND_KB" ]; then
      note "FAIL $label: the program held $peak kB resident, a plain start $PLAIN_PEAK_KB kB"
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
    if ! lost=$(kept_user_data "$name"); then
      note "FAIL $label: $lost"
      failures=$((failures + 1))
    fi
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
[ "$cases" -gt 0 ] || fail "no case ran"
[ "$failures" -eq 0 ] || fail "$failures failed checks"
exit 0
