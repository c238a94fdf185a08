# Sourced by scripts that start the real program.

# Says why the script NAME failed, with the last LINES lines of its logs (the
# files *.out in $LOGS, by default $WORK, and the trace $TRACE), and exits.
#
#   fail_with_logs NAME LINES MESSAGE...
fail_with_logs() {
  local name=$1 lines=$2 log
  shift 2
  echo "$name: FAIL: $*" >&2
  for log in "${LOGS:-${WORK:-}}"/*.out "${TRACE:-}"; do
    [ -s "$log" ] && { echo "--- $log" >&2; tail -n "$lines" "$log" >&2; }
  done
  exit 1
}

# Fails (through the script's own fail) unless every TOOL is installed.
#
#   need_tools TOOL...
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || fail "the tool '$tool' is missing (scripts/install-deps.sh installs it)"
  done
}

# The script's waits end, all told, within PV_TEST_BUDGET seconds of its
# start when that is set (ctest sets it below the test's own limit): a
# script that ran out says which wait it was on before ctest kills it.
BUDGET_END=
[ -n "${PV_TEST_BUDGET:-}" ] && BUDGET_END=$((SECONDS + PV_TEST_BUDGET))

# Waits until the command succeeds, at most LIMIT seconds (and no later
# than the script's budget).
#
#   wait_for LIMIT COMMAND...
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  [ -n "$BUDGET_END" ] && [ "$BUDGET_END" -lt "$end" ] && end=$BUDGET_END
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then
      [ -n "$BUDGET_END" ] && [ "$SECONDS" -ge "$BUDGET_END" ] &&
        echo "wait_for: the test's budget of ${PV_TEST_BUDGET} s ran out waiting for: $*" >&2
      return 1
    fi
    sleep 0.05
  done
}

# How many lines of the trace $TRACE hold TEXT.
#
#   count_in_trace TEXT
count_in_trace() {
  local n
  # Only the program's own file: a FIFO or link planted there is never read.
  [ -f "$TRACE" ] && [ ! -L "$TRACE" ] && n=$(grep -c -- "$1" "$TRACE" 2>/dev/null)
  echo "${n:-0}"
}

# Makes the script's folder WORK (its name starting with PREFIX) and, as
# the script ends, kills the program of APP_PID and whatever else runs from
# WORK and removes it.
#
#   make_work_folder PREFIX    (through the script's own fail when it cannot)
make_work_folder() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX") || fail "no temporary folder"
  APP_PID=
  trap remove_work_folder EXIT
  trap 'exit 143' TERM INT
}
remove_work_folder() {
  local pid
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  for pid in $(pgrep -f -- "$WORK"); do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}

# Points the home, the XDG folders and the temporary folder into WORK and
# makes them; the boot trace is on, and neither the update policy, the crash
# service nor a sound server can be reached.
#
#   use_temporary_home WORK
use_temporary_home() {
  local work=$1
  export HOME=$work/home
  export XDG_CONFIG_HOME=$work/home/.config
  export XDG_DATA_HOME=$work/home/.local/share
  export XDG_STATE_HOME=$work/home/.local/state
  export XDG_CACHE_HOME=$work/home/.cache
  export XDG_RUNTIME_DIR=$work/run
  export TMPDIR=$work/tmp
  export PARLOVANCE_BOOT_TRACE=1
  export PARLOVANCE_POLICY_BACKEND_URL=https://policy.invalid
  export PULSE_SERVER=unix:$work/no-pulse
  unset PARLOVANCE_SENTRY_DSN PARLOVANCE_DEV_INSTANCE
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$TMPDIR" &&
    mkdir -m 700 -p "$XDG_RUNTIME_DIR"
}

# Writes a sine tone as a 16-bit WAV file.
#
#   write_tone PATH RATE CHANNELS SECONDS HERTZ    (returns non-zero on failure)
write_tone() {
  python3 - "$@" <<'PY'
import math, struct, sys, wave
path, rate, channels, seconds, hertz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
with wave.open(path, "wb") as w:
    w.setnchannels(channels); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * hertz * i / rate))) * channels
                           for i in range(int(rate * seconds))))
PY
}

# Runs the program as ENTRY (the name it was started under tells its
# installation), at most LIMIT seconds; timeout's status when it took longer.
#
#   run_as_entry LIMIT ENTRY EXE ARGUMENTS...
run_as_entry() {
  local limit=$1 entry=$2
  shift 2
  timeout "$limit" bash -c 'exec -a "$0" "$@"' "$entry" "$@"
}

# Asks the program for a dictation once the notice on its bubble lets a start
# through (a result or notice holds starts back for a few seconds, and the
# command line then says so); the reply goes to OUT, its status to
# START_CODE.
#
#   start_dictation_when_free OUT ENTRY EXE
start_dictation_when_free() {
  local out=$1 entry=$2 exe=$3 end=$((SECONDS + 15))
  while :; do
    run_as_entry 30 "$entry" "$exe" dictate >"$out" 2>&1
    START_CODE=$?
    grep -q "could not change the dictation\|cannot start while the bubble shows" "$out" || return 0
    [ "$SECONDS" -lt "$end" ] || return 0
    sleep 0.2
  done
}

# Lays out a sealed runtime package holding the recognition-server stand-in
# and the voice-activity model stand-in, the way an installed program finds
# them beside itself.
#
#   seal_runtime_package APPDIR FAKES_DIR    (returns non-zero on failure)
seal_runtime_package() {
  local appdir=$1 fakes=$2 vad
  mkdir -p "$appdir/runtime/payloads" || return 1
  cp "$fakes/recognition_server" "$appdir/runtime/payloads/whisper-server" || return 1
  vad=$(cd "$fakes/vad_server" && ls ./*.bin 2>/dev/null | head -n 1)
  [ -n "$vad" ] || return 1
  cp "$fakes/vad_server/$vad" "$appdir/runtime/payloads/" || return 1
  python3 - "$appdir/runtime" "${vad#./}" <<'PY'
import hashlib, json, os, sys
root, vad = sys.argv[1], sys.argv[2]
files = []
for payload, relpath in (("whisper-server", "server/whisper-server"), (vad, "server/" + vad)):
    data = open(os.path.join(root, "payloads", payload), "rb").read()
    files.append({"bundle_relpath": relpath, "size": len(data),
                  "plaintext_sha256": hashlib.sha256(data).hexdigest(), "payload_filename": payload})
manifest = {"schema_version": 2, "bundle_version": "1.0.0", "payloads_dir": "payloads",
            "layout": {"server_dir": "server", "server_exe": "server/whisper-server"}, "files": files}
descriptor = {k: manifest[k] for k in ("schema_version", "payloads_dir", "layout", "files")}
canonical = json.dumps(descriptor, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
manifest["bundle_sha256"] = hashlib.sha256(canonical.encode("utf-8")).hexdigest()
open(os.path.join(root, "runtime-manifest.json"), "w").write(json.dumps(manifest))
PY
}

# Changes the settings of the temporary home as a user would have, while
# the program is not running: the JSON object merged into them. DECRYPT is
# tests/core/settings/decrypt_config.py.
#
#   plant_settings JSON DECRYPT    (returns non-zero on failure)
plant_settings() {
  python3 - "$1" "$2" "$(dirname "$(find "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" -name config.json -print -quit)")" \
    "$(find "$HOME" -name user.key -print -quit)" <<'PY'
import base64, hashlib, importlib.util, json, os, sys
spec = importlib.util.spec_from_file_location("decrypt_config", sys.argv[2])
dc = importlib.util.module_from_spec(spec)
spec.loader.exec_module(dc)
from cryptography.fernet import Fernet
folder, key_file = sys.argv[3], sys.argv[4]
state = json.loads(dc.unprotect(open(os.path.join(folder, "secure_state.bin"), "rb").read(), key_file))
fernet = Fernet(base64.urlsafe_b64encode(hashlib.sha256(state["install_secret"].strip().encode()).digest()))
path = os.path.join(folder, "config.json")
settings = json.loads(fernet.decrypt(open(path, "rb").read()))
settings.update(json.loads(sys.argv[1]))
open(path + ".plant", "wb").write(fernet.encrypt(json.dumps(settings).encode()))
os.chmod(path + ".plant", os.stat(path).st_mode & 0o777)  # as private as the program keeps it
os.replace(path + ".plant", path)
PY
}

# A temporary home in WORK (use_temporary_home) with the program's runtime
# package sealed in WORK/app and the stand-in model that the test program's
# record names (so nothing needs a long check). Sets DATA (the data folder),
# TRACE (its boot trace), APPDIR and ENTRY (the name to start the program
# under, which ends in ".exe" so that it finds that runtime package).
#
#   lay_out_program_home WORK FAKES_DIR    (returns non-zero on failure)
lay_out_program_home() {
  use_temporary_home "$1" || return 1
  DATA=$XDG_DATA_HOME/Parlovance
  TRACE=$DATA/boot-trace.log
  APPDIR=$1/app
  ENTRY=$APPDIR/parlovance.exe
  seal_runtime_package "$APPDIR" "$2" || return 1
  mkdir -p "$DATA/models/installed" && cp "$2/models/ggml-large-v3-q5_0.bin" "$DATA/models/installed/"
}

# Adds ROWS dictated items ("item1"...) to the history DB from outside, one
# every five minutes up to now, each with a segment of WORDS characters.
#
#   fill_history DB ROWS [WORDS]    (returns non-zero on failure)
fill_history() {
  sqlite3 "$1" "
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
    INSERT INTO transcriptions (id, title, source_type, source_name, created_at, duration_seconds, text,
                                segments_json, search_text)
    SELECT 'item' || i, 'Transcription', 'ptt', '',
           strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (($2 - i) * 5) || ' minutes'), 4.0,
           'said ' || i, '[{\"text\": \"said ' || i || '\", \"words\": \"' || printf('%.*c', ${3:-1}, 'x') || '\"}]',
           'said ' || i || char(10)
    FROM n;"
}

# Starts a PulseAudio server of the temporary home WORK whose microphone
# hears what is played into the null sink pv_test_sink; PULSE_PID is its id.
#
#   start_test_sound_server WORK    (returns non-zero on failure)
start_test_sound_server() {
  local work=$1
  export PULSE_RUNTIME_PATH=$work/pulse PULSE_STATE_PATH=$work/pulse-state PULSE_SERVER=unix:$work/pulse/native
  mkdir -m 700 -p "$PULSE_RUNTIME_PATH"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no --disable-shm=yes \
    --log-target=stderr --log-level=error \
    "--load=module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
    "--load=module-null-sink sink_name=pv_test_sink rate=48000 channels=2" >"$work/pulse.out" 2>&1 &
  PULSE_PID=$!
  wait_for 15 pactl info >/dev/null 2>&1 || return 1
  pactl set-default-sink pv_test_sink && pactl set-default-source pv_test_sink.monitor
}

# Start-ups finished since the trace $TRACE held BEFORE of them, and whether
# the program of APP_PID has ended.
#
#   started BEFORE;  app_gone
started() { [ "$(count_in_trace app.init.done)" -gt "$1" ]; }
app_gone() { ! kill -0 "$APP_PID" 2>/dev/null; }

# The program of EXE started as ENTRY in the background (APP_PID), its
# words in $WORK/app.out; a script may define its own start instead.
start_app() {
  (exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}
# Asks the running program to quit, as a second start does, and waits for
# it to end (through the script's own fail when it does not).
quit_app() {
  (exec -a "$ENTRY" "$EXE" --quit-existing >>"$WORK/quit.out" 2>&1)
  wait_for 60 app_gone || fail "the program did not quit"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}

# Starts the program through the script's own start_app and waits at most
# LIMIT seconds for its start-up to finish.
#
#   start_and_wait_for LIMIT    (returns non-zero when it did not finish)
start_and_wait_for() {
  local before
  before=$(count_in_trace app.init.done)
  start_app
  wait_for "$1" started "$before"
}

# One dictation by the toggle command, through the script's own cli: starts
# it, plays SOUND into the test sound server's microphone PLAYS times, and
# stops it. The commands' words are in $WORK/NAME-start.out and
# $WORK/NAME-stop.out, the stop's exit code in STOP_CODE.
#
#   toggle_dictation NAME SOUND PLAYS    (returns non-zero when no dictation listened)
toggle_dictation() {
  local name=$1 sound=$2 plays=$3 i
  cli dictate >"$WORK/$name-start.out" 2>&1 || return 1
  grep -q "Listening" "$WORK/$name-start.out" || return 1
  for i in $(seq 1 "$plays"); do paplay --device=pv_test_sink "$sound" || return 1; done
  STOP_CODE=0
  cli dictate >"$WORK/$name-stop.out" 2>&1 || STOP_CODE=$?
}
