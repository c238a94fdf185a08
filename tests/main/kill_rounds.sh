#!/usr/bin/env bash
# The real program, killed with SIGKILL again and again as a crashing machine
# would: during start-up, during a file job, during the settings save a start
# makes, and during quit. After each kill: no child of it still runs, the
# conversion scratch folders do not pile up, every database passes SQLite's
# integrity check, the settings still decrypt to what they were, and a killed
# file job finishes after the next start.
#
#   kill_rounds.sh PARLOVANCE FAKES_DIR DECRYPT_CONFIG_PY
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home. The program is started under a name ending in ".exe", so its runtime
# folder is a temporary one holding the recognition-server stand-in as a
# sealed runtime package.
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
ROUNDS=${PV_KILL_ROUNDS:-3}

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs kill_rounds 15 "$@"; }
note() { echo "kill_rounds: $*"; }

need_tools python3 sqlite3 pgrep ps truncate
python3 -c 'import cryptography' 2>/dev/null || fail "python3-cryptography is missing"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-kill-XXXXXX") || fail "no temporary folder"
APP_PID=
CLI_PID=
cleanup() {
  for pid in $CLI_PID $APP_PID; do kill -9 "$pid" 2>/dev/null; done
  # Whatever still runs from the temporary folder is stopped by its id.
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  [ -n "${PV_KILL_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The runtime package holds the recognition-server stand-in, sealed.
lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
mkdir -p "$WORK/media"

# While the file HOLD exists, every recognition request waits for its
# removal: the job's rounds hold it, so that the job is under way at each kill
# however long a busy machine takes to start and quit in between.
HOLD=$WORK/hold-recognition
SCRIPT=$WORK/server-script.jsonl
for _ in $(seq 1 4000); do echo "{\"hold_while\":\"$HOLD\"}"; done >"$SCRIPT"
export PV_FAKE_WHISPER_SCRIPT=$SCRIPT

# Four minutes of a tone broken by short pauses, 16 kHz mono.
MEDIA=$WORK/media/talk.wav
python3 - "$MEDIA" <<'EOF' || fail "cannot write the audio fixture"
import math, struct, sys, wave
rate = 16000
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    second = b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * 220 * i / rate))) for i in range(rate))
    pause = b"\0\0" * rate
    w.writeframes(b"".join(second * 4 + pause for _ in range(48)))
EOF

# ---- helpers ---------------------------------------------------------------
start_app() {
  START_CHECKS=$(history_checks)
  START_OPEN=$NEXT_OPEN
  NEXT_OPEN=
  (exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}

# Starts the program and waits for its start-up to finish.
start_and_wait() {
  start_and_wait_for 30 || fail "no finished start-up (round $ROUND)"$'\n'"$(tail -n 20 "$TRACE")"
}

kill_app() {
  kill -9 "$APP_PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
  APP_PID=
  if [ -n "$CLI_PID" ]; then
    kill -9 "$CLI_PID" 2>/dev/null
    wait "$CLI_PID" 2>/dev/null
    CLI_PID=
  fi
}

# Processes started from the temporary folder: the program's children.
strays() { pgrep -f -- "$WORK" | grep -vx "$$" || true; }
no_strays() { [ -z "$(strays)" ]; }

# Full checks of the history at open, over every trace file.
history_checks() {
  cat "$DATA"/system-audio-trace.log* 2>/dev/null | grep -c -- 'history.integrity_check'
}

# How the next open of the history must go: "fast" after a clean close,
# "full" after a kill that came once the history was open, "" unknown.
NEXT_OPEN=
START_OPEN=
START_CHECKS=0
FAST_OPENS=0
FULL_OPENS=0
quit_app() {
  (exec -a "$ENTRY" "$EXE" --quit-existing >>"$WORK/quit.out" 2>&1)
  wait_for 30 app_gone || fail "the program did not quit (round $ROUND)"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
  # This start's open of the history has surely happened by now.
  local checks
  checks=$(history_checks)
  case "$START_OPEN" in
    fast)
      [ "$checks" -eq "$START_CHECKS" ] || fail "a start after a clean close checked the history in full (round $ROUND)"
      FAST_OPENS=$((FAST_OPENS + 1)) ;;
    full)
      [ "$checks" -gt "$START_CHECKS" ] || fail "a start after a kill trusted the history unchecked (round $ROUND)"
      FULL_OPENS=$((FULL_OPENS + 1)) ;;
  esac
  check_databases
  NEXT_OPEN=fast
}

# Scratch folders of file conversions, wherever they are.
scratch_folders() { find "$WORK" -depth -type d \( -name 'parlovance-audio-*' -o -name 'parlovance-segments-*' \) 2>/dev/null; }
# Bytes under the data and temporary folders; models, logs and the recordings
# the history keeps are left out.
leftover_bytes() {
  find "$DATA" "$TMPDIR" -type f ! -path "$DATA/models/*" ! -path "$DATA/runtime/*" \
    ! -path "$DATA/history-media/*" ! -name '*.log' \
    ! -name '*.log.*' ! -name '*.jsonl' -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}'
}

# Only while the program is not running: a reader beside it would leave a
# log behind and so take away the stamp of its clean close. A file without
# a log is read as immutable, so that none appears beside it.
check_databases() {
  local db result
  while IFS= read -r db; do
    if [ -e "$db-wal" ]; then
      result=$(sqlite3 -readonly -cmd ".timeout 5000" "$db" 'PRAGMA integrity_check;' 2>&1)
    else
      result=$(sqlite3 "file:$db?immutable=1" 'PRAGMA integrity_check;' 2>&1)
      [ ! -e "$db-wal" ] || fail "reading $db left a log beside it (round $ROUND)"
    fi
    [ "$result" = "ok" ] || fail "integrity check of $db: $result (round $ROUND)"
  done < <(find "$WORK/home" -type f -name '*.db')
}

settings_json() {
  local config state key
  config=$(find "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" -name config.json -print -quit)
  key=$(find "$WORK/home" -name user.key -print -quit)
  [ -n "$config" ] && [ -n "$key" ] || return 1
  python3 "$DECRYPT" decrypt "$(dirname "$config")" "$key" |
    python3 -c 'import json, sys; d = json.load(sys.stdin); print(json.dumps(d, sort_keys=True))'
}

# After a kill: the children went with the program within a second, and
# the databases it left are sound.
check_after_kill() {
  wait_for 1 no_strays || fail "$1: children outlived the killed program (round $ROUND):"$'\n'"$(ps -o pid,ppid,args -p "$(strays | paste -sd, -)")"
  check_databases
}

# After the next start: settings as they were.
check_after_restart() {
  local now
  now=$(settings_json) || fail "$1: the settings cannot be read (round $ROUND)"
  [ "$now" = "$SETTINGS" ] || fail "$1: the settings changed (round $ROUND):"$'\n'"was $SETTINGS"$'\n'"now $now"
}

job_status() {
  sqlite3 -readonly -cmd ".timeout 5000" "$(find "$DATA" -name audio-file-jobs.db -print -quit)" \
    "SELECT status FROM audio_file_jobs WHERE id = '$1';" 2>/dev/null
}
newest_job() {
  sqlite3 -readonly -cmd ".timeout 5000" "$(find "$DATA" -name audio-file-jobs.db -print -quit)" \
    "SELECT id FROM audio_file_jobs ORDER BY created_at DESC, rowid DESC LIMIT 1;" 2>/dev/null
}
job_running() { [ "$(job_status "$JOB")" = "transcribing" ]; }
job_completed() { [ "$(job_status "$JOB")" = "completed" ]; }
job_count() {
  sqlite3 -readonly -cmd ".timeout 5000" "$(find "$DATA" -name audio-file-jobs.db -print -quit)" "SELECT count(*) FROM audio_file_jobs;" 2>/dev/null
}

# ---- a clean first start sets the figures the rounds are held to -----------
ROUND=0
start_and_wait
quit_app
start_and_wait
quit_app
# Recognition on the processor, as a user without a graphics card confirms.
plant_settings '{"local_compute_mode": "cpu"}' "$DECRYPT" || fail "cannot change a setting"
SETTINGS=$(settings_json) || fail "the settings of a clean start cannot be read"
BASE_BYTES=$(leftover_bytes)
note "first start: $BASE_BYTES bytes of data"

# ---- kill during start-up --------------------------------------------------
for ROUND in $(seq 1 "$ROUNDS"); do
  before=$(count_in_trace main.before_controller)
  start_app
  # Killed at a different point of the start each round.
  wait_for 30 eval '[ "$(count_in_trace main.before_controller)" -gt "$before" ]' || fail "start-up never began"
  sleep "0.$((ROUND * 3))"
  kill_app
  check_after_kill "start-up"
  start_and_wait
  check_after_restart "start-up"
  quit_app
done
note "start-up: $ROUNDS kills"

# ---- kill during a file job ------------------------------------------------
JOB=
touch "$HOLD"
for ROUND in $(seq 1 "$ROUNDS"); do
  start_and_wait
  if [ -z "$JOB" ]; then
    (exec -a "$ENTRY" "$EXE" transcribe "$MEDIA" >>"$WORK/cli.out" 2>&1) &
    CLI_PID=$!
    wait_for 30 eval '[ -n "$(newest_job)" ]' || fail "the file job was not queued:"$'\n'"$(cat "$WORK/cli.out")"
    JOB=$(newest_job)
  fi
  # Killed while the job is under way, past its preparation: its prepared
  # audio is on disk.
  wait_for 60 job_running || fail "the job never ran (round $ROUND): $(job_status "$JOB")"
  sleep "0.$((ROUND * 2 + 3))"
  job_completed && fail "the job finished before it could be killed (round $ROUND)"
  kill_app
  NEXT_OPEN=full
  check_after_kill "file job"
  [ -n "$(scratch_folders)" ] || note "round $ROUND: killed before any scratch folder"
  start_and_wait
  check_after_restart "file job"
  quit_app
done
# The next start resumes the job and takes it to its end, once.
rm -f "$HOLD"
start_and_wait
wait_for 60 job_completed || fail "the killed job did not finish after a start: $(job_status "$JOB")"
[ "$(job_count)" = 1 ] || fail "the killed job was queued again: $(job_count) jobs"
kept=$(find "$DATA/history-media" -type f 2>/dev/null | wc -l)
[ "$kept" -le 1 ] || fail "the history keeps $kept recordings of one job"
result=$(sqlite3 -readonly -cmd ".timeout 5000" "$(find "$DATA" -name audio-file-jobs.db -print -quit)" \
  "SELECT result_json FROM audio_file_jobs WHERE id = '$JOB';")
case "$result" in *"hello world"*) ;; *) fail "the resumed job has no text: $result" ;; esac
wait_for 10 eval '[ -z "$(scratch_folders)" ]' || fail "scratch folders after the job ended:"$'\n'"$(scratch_folders)"
quit_app
note "file job: $ROUNDS kills, then finished"
SETTINGS=$(settings_json) || fail "the settings cannot be read"

# ---- kill during the settings save of a start -------------------------------
# No outside command changes a setting, so each round leaves a prompt text of
# the old kind in the settings, which the next start moves out and saves.
for ROUND in $(seq 1 "$ROUNDS"); do
  plant_settings '{"active_prompt_content": "Spell Parlovance with a capital P."}' "$DECRYPT" || fail "cannot plant a setting for the start to change"
  before=$(count_in_trace app.qt.ready)
  start_app
  wait_for 30 eval '[ "$(count_in_trace app.qt.ready)" -gt "$before" ]' || fail "start-up never reached its settings"
  sleep "0.0$((ROUND * 2 - 2))"
  kill_app
  check_after_kill "settings save"
  start_and_wait
  check_after_restart "settings save"
  quit_app
done
note "settings save: $ROUNDS kills"

# ---- kill during quit -------------------------------------------------------
for ROUND in $(seq 1 "$ROUNDS"); do
  start_and_wait
  before=$(count_in_trace instance.message.quit)
  (exec -a "$ENTRY" "$EXE" --quit-existing >>"$WORK/quit.out" 2>&1) &
  quitter=$!
  wait_for 30 eval '[ "$(count_in_trace instance.message.quit)" -gt "$before" ]' || fail "the quit request never arrived"
  sleep "0.0$((ROUND * 3 - 3))"
  kill_app
  wait "$quitter" 2>/dev/null
  check_after_kill "quit"
  start_and_wait
  check_after_restart "quit"
  quit_app
done
note "quit: $ROUNDS kills"

# ---- nothing piles up ------------------------------------------------------
start_and_wait
quit_app
[ -z "$(scratch_folders)" ] || fail "scratch folders left behind:"$'\n'"$(scratch_folders)"
[ "$FAST_OPENS" -gt 0 ] && [ "$FULL_OPENS" -gt 0 ] || fail "opens of the history: $FAST_OPENS fast, $FULL_OPENS full"
END_BYTES=$(leftover_bytes)
note "after every round: $END_BYTES bytes of data"
# The databases and the transcript's job record may grow a little; the
# prepared audio of a killed job (megabytes) may not stay.
[ "$END_BYTES" -le $((BASE_BYTES + 2000000)) ] || fail "data grew from $BASE_BYTES to $END_BYTES bytes"
note "ok"
