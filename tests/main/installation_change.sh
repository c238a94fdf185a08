#!/usr/bin/env bash
# The real program, copied into a folder of its own as a package would
# install it, while its file is upgraded and then removed under it: the
# upgrade is told (with a restart offered) and the program runs on; the
# removal, which comes during a file job, is told only once the job has
# finished and its text is kept, and then the program quits by itself with
# its recognition server.
#
#   installation_change.sh PARLOVANCE FAKES_DIR
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home; the copy ends in ".exe", so its runtime folder is the temporary one
# beside it that holds the recognition-server stand-in.
set -u

BUILT=$1
FAKES=$2

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs installation_change 25 "$@"; }
note() { echo "installation_change: $*"; }

need_tools python3 sqlite3 pgrep
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$BUILT" ] || fail "no program at $BUILT"

make_work_folder pv-installation
lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
EVENTS=$DATA/system-audio-trace.log
EXE=$ENTRY
cp "$BUILT" "$EXE" || fail "cannot copy the program to $EXE"

# While the file HOLD exists, recognition requests wait: the file job is
# under way for as long as the test needs.
HOLD=$WORK/hold-recognition
for _ in $(seq 1 400); do echo "{\"hold_while\":\"$HOLD\"}"; done >"$WORK/server-script.jsonl"
export PV_FAKE_WHISPER_SCRIPT=$WORK/server-script.jsonl
MEDIA=$WORK/talk.wav
write_tone "$MEDIA" 16000 1 6 220 || fail "cannot write the audio fixture"

told() { [ "$(TRACE=$EVENTS count_in_trace "$1")" -gt 0 ]; }
server_running() { pgrep -f -- "$WORK/.*whisper-server" >/dev/null; }
strays() { pgrep -f -- "$WORK" | grep -vx "$$" || true; }
jobs_db() { find "$DATA" -name audio-file-jobs.db -print -quit; }
job_status() { sqlite3 -readonly -cmd ".timeout 5000" "$(jobs_db)" "SELECT status FROM audio_file_jobs LIMIT 1;" 2>/dev/null; }

start_and_wait_for 60 || fail "no finished start-up"
wait_for 30 server_running || fail "the recognition server did not start"

# ---- an upgrade: a new file renamed over the old, as dpkg does ---------------
cp "$BUILT" "$EXE.dpkg-new" && mv -f "$EXE.dpkg-new" "$EXE" || fail "cannot replace $EXE"
wait_for 30 told installation.replaced.told || fail "the upgrade was not told"
grep installation.replaced.told "$EVENTS" | grep -q '"key": "installation_replaced_notice"' \
  || fail "the upgrade was told in other words: $(grep installation.replaced.told "$EVENTS")"
sleep 3
app_gone && fail "the program ended after an upgrade"
server_running || fail "the recognition server ended after an upgrade"
note "upgrade told, the program runs on"

# ---- a removal during a file job ---------------------------------------------
touch "$HOLD"
run_as_entry 30 "$ENTRY" "$EXE" transcribe "$MEDIA" >"$WORK/transcribe.out" 2>&1 &
wait_for 60 eval '[ "$(job_status)" = transcribing ]' || fail "the file job never ran: $(job_status)"
rm -f "$EXE" || fail "cannot remove $EXE"
# Held back while the job runs: nothing told, nothing ended.
sleep 5
told installation.removed.told && fail "the removal was told during the file job"
app_gone && fail "the program quit during the file job"
rm -f "$HOLD"
wait_for 60 eval '[ "$(job_status)" = completed ]' || fail "the file job did not finish: $(job_status)"
wait_for 30 told installation.removed.told || fail "the removal was not told once the job was done"
grep installation.removed.told "$EVENTS" | grep -q '"key": "installation_removed_notice"' \
  || fail "the removal was told in other words: $(grep installation.removed.told "$EVENTS")"
wait_for 30 app_gone || fail "the program did not quit after its removal"
wait "$APP_PID"
code=$?
APP_PID=
[ "$code" -eq 0 ] || fail "the removed program ended with $code"
wait_for 10 eval '[ -z "$(strays)" ]' || fail "left running after the quit:"$'\n'"$(ps -o pid,args -p "$(strays | paste -sd,)")"
result=$(sqlite3 -readonly -cmd ".timeout 5000" "$(jobs_db)" "SELECT result_json FROM audio_file_jobs LIMIT 1;")
case "$result" in *"hello world"*) ;; *) fail "the job's text was not kept: $result" ;; esac
note "removal told after the file job, the program and its server ended, the text kept"
