#!/usr/bin/env bash
# Recognition on the processor, the program beside whisper.cpp's own tools,
# in one run: the same recorded speech through
#   - the program's whole road, from the dictation key's release to the
#     pasted text, with the build's whisper-server as the program starts it
#     (bench/recognition_road_bench.cpp),
#   - whisper.cpp's whisper-cli, from the same whisper.cpp source, with the
#     same decoding settings, over every thread count from 1 to the
#     machine's processors, and once more with greedy decoding,
#   - a whisper-server started by hand with the program's settings and sent
#     the program's request with curl,
# on a base-sized and a large-v3-turbo-sized model (bench/make_test_model.py:
# the real shapes and types, made-up weights, so the text is not the
# speech). The program, the server and whisper-cli take turns in each
# round, so that a machine whose load changes slows them alike. Each model
# runs quiet and then busy: one busy process per processor, started and
# stopped by the bench, standing for a build that takes every core; busy,
# whisper-cli's sweep also runs with OpenMP's passive waits, so that its
# best setting at that load is in it. Prints one table per model and
# load (LOADS, default "quiet busy").
#
#   bench/recognition_speed.sh BUILD [OUT]
#
# BUILD is a build folder configured with PARLOVANCE_BUILD_BENCH and
# PARLOVANCE_BUILD_TESTS with recognition_road_bench built; whisper-cli is
# built once into BUILD/whisper-cli (2 jobs; JOBS changes it). OUT (default:
# a new temporary folder) keeps every log. The models are made once into
# ${XDG_CACHE_HOME:-~/.cache}/parlovance/bench-models. SHAPES (default
# "base large-v3-turbo") chooses the models, ROUNDS (default 3) the rounds
# of the comparison, SWEEP (default 1 to the processors) the thread counts
# whisper-cli runs at, SWEEP_ROUNDS (default 1) how often. About 15 minutes here per load, most of it large-v3-turbo on few
# threads; run it on
# a quiet machine (the load average is printed). whisper.cpp's tools run
# with the thread waits the program gives its servers
# (src/platform/process_job.h); THREAD_WAITS= (empty) runs them with
# OpenMP's own, whose spinning threads starve on a busy machine.
set -u

BUILD=$(cd "${1:?usage: bench/recognition_speed.sh BUILD [OUT]}" && pwd)
OUT=${2:-$(mktemp -d -t pv-recognition-XXXXXX)}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SHAPES=${SHAPES:-base large-v3-turbo}
ROUNDS=${ROUNDS:-3}
CORES=$(nproc)
THREAD_WAITS=${THREAD_WAITS-GOMP_SPINCOUNT=10000}
mkdir -p "$OUT" || exit 1
fail() { echo "recognition_speed: $*" >&2; exit 1; }

ROAD=$BUILD/bench/recognition_road_bench
[ -x "$ROAD" ] || fail "no $ROAD: build the target recognition_road_bench first"
for tool in espeak-ng ffmpeg curl python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
# The build's own server and the source it was built from.
SERVER=$(grep -o '/[^ ]*/whisper-server-[^/ ]*/whisper-server' "$BUILD/build.ninja" | head -n 1)
SOURCE=$(sed -n 's/^PARLOVANCE_WHISPER_SOURCE_DIR:PATH=//p' "$BUILD/CMakeCache.txt")
[ -x "$SERVER" ] || fail "the build has no whisper-server (build the target whisper_server)"
[ -f "$SOURCE/CMakeLists.txt" ] || fail "no whisper.cpp source in '$SOURCE'"
SERVER_DIR=$(dirname "$SERVER")
# The hand-started server runs from a copy: the program stops a server of
# its own image whose program is gone, as this one's would seem.
HAND_SERVER=$OUT/hand-started/whisper-server
mkdir -p "$OUT/hand-started" && cp "$SERVER_DIR"/whisper-server "$SERVER_DIR"/lib*.so* "$OUT/hand-started/" ||
  fail "cannot copy the server"
VAD=$ROOT/data/silero/ggml-silero-v6.2.0.bin

# whisper-cli from that source, built as the server is (its options read
# from the server's build script, so the two cannot drift apart).
CLI_DIR=$BUILD/whisper-cli
CLI=$CLI_DIR/whisper-cli
if [ ! -x "$CLI" ]; then
  echo "building whisper-cli into $CLI_DIR"
  # shellcheck disable=SC2046
  "$ROOT/scripts/build-ggml-server.sh" whisper-cli whisper.cpp "$SOURCE" "$CLI_DIR" "${JOBS:-2}" \
    $(grep -o -- '-D[A-Z0-9_]*=[A-Z0-9]*' "$ROOT/scripts/build-whisper-server.sh") ||
    fail "whisper-cli did not build"
fi

# The models, once per version of their generator.
GENERATOR=$ROOT/bench/make_test_model.py
MODELS=${XDG_CACHE_HOME:-$HOME/.cache}/parlovance/bench-models/$(sha256sum "$GENERATOR" | cut -c1-16)
mkdir -p "$MODELS"
model_file() { echo "$MODELS/ggml-$1-q8_0.bin"; }
for shape in $SHAPES; do
  [ -f "$(model_file "$shape")" ] || python3 "$GENERATOR" "$shape" "$(model_file "$shape")" ||
    fail "the $shape model was not made"
done

# The speech of the real-server test, 16 kHz mono as the program records it.
SPEECH=$OUT/speech.wav
espeak-ng -v en -s 150 -w "$OUT/speech-22k.wav" "Parlovance hears this sentence through the sound server." &&
  ffmpeg -loglevel error -y -i "$OUT/speech-22k.wav" -ar 16000 -ac 1 -c:a pcm_s16le "$SPEECH" ||
  fail "no speech"

read -r load _ </proc/loadavg
echo "load average at the start: $load ($CORES processors); whisper.cpp's tools' thread waits: ${THREAD_WAITS:-OpenMP default}"
if awk -v l="$load" 'BEGIN { exit !(l > 1.5) }'; then
  echo "the machine is busy: the figures are not a quiet machine's" >&2
fi
STARTED=$(date +%s)

# The program's decoding settings: its server's command line and its
# request's fields (src/core/engine/audio_engine_server.cpp and
# audio_engine_inference_local.cpp, with history on, the default).
dtw_preset() { case $1 in base) echo base ;; large-v3-turbo) echo large.v3.turbo ;; esac; }
VAD_CLI=(--vad --vad-model "$VAD" --vad-threshold 0.5 --vad-min-speech-duration-ms 0
  --vad-min-silence-duration-ms 2000 --vad-speech-pad-ms 400 --vad-samples-overlap 0.1)
FORM=(-F response_format=verbose_json -F language=auto -F temperature=0.0 -F translate=false
  -F parlovance_dictation=true -F no_language_probabilities=true -F token_timestamps=true
  -F split_on_word=true -F vad=true -F vad_threshold=0.50 -F vad_min_speech_duration_ms=0
  -F vad_min_silence_duration_ms=2000 -F vad_speech_pad_ms=400 -F vad_samples_overlap=0.10)

# The median and the fastest of the numbers on standard input: on a busy
# machine the fastest is the closer to what the work itself costs.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)], v[1] }'; }

# cli SHAPE THREADS BEAM RUNS: whisper-cli's time without the model's load
# (its own figures), median and fastest, then the whole process's median.
cli() {
  local shape=$1 threads=$2 beam=$3 runs=$4 i log works=() walls=()
  for ((i = 0; i < runs; i++)); do
    log=$OUT/cli-$shape-t$threads-bs$beam-$i.log
    local begin end
    begin=$(date +%s%N)
    env $THREAD_WAITS "$CLI" -m "$(model_file "$shape")" -f "$SPEECH" -t "$threads" -bs "$beam" -bo "$beam" -l auto -ng \
      --dtw "$(dtw_preset "$shape")" -nfa -sow -ojf -of "$OUT/cli-$shape" "${VAD_CLI[@]}" >"$log" 2>&1 ||
      { echo "whisper-cli failed: $log" >&2; continue; }
    end=$(date +%s%N)
    works+=("$(awk '/total time =/ { t = $(NF - 1) } /load time =/ { l = $(NF - 1) } END { print t - l }' "$log")")
    walls+=("$(( (end - begin) / 1000000 ))")
  done
  local wall
  read -r wall _ < <(printf '%s\n' "${walls[@]}" | median)
  echo "$(printf '%s\n' "${works[@]}" | median) $wall"
}

# server_start SHAPE THREADS: a whisper-server started by hand as the
# program starts it, on SERVER_PORT; server_request: the time in ms of the
# program's request to it; server_stop.
server_start() {
  local shape=$1 threads=$2 i
  SERVER_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  env $THREAD_WAITS "$HAND_SERVER" -m "$(model_file "$shape")" --host 127.0.0.1 --port "$SERVER_PORT" -t "$threads" \
    -bs 5 -bo 5 -pp --dtw "$(dtw_preset "$shape")" -nfa --vad-model "$VAD" --no-gpu >"$OUT/server-$shape.log" 2>&1 &
  SERVER_PID=$!
  for ((i = 0; i < 600; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$SERVER_PORT/" && return 0
    sleep 0.2
  done
  return 1
}
server_request() {
  curl -s -o "$OUT/server-answer.json" -w '%{time_total}' "http://127.0.0.1:$SERVER_PORT/inference" \
    -F "file=@$SPEECH" "${FORM[@]}" | awk '{ printf "%.0f\n", $1 * 1000 }'
}
server_stop() {
  kill "$SERVER_PID" 2>/dev/null
  wait "$SERVER_PID" 2>/dev/null
}

# road SHAPE ROUND: one dictation through the program's road: the release
# to text in ms, its threads and the words of its text.
road() {
  local shape=$1 out=$OUT/road-$shape-$2
  PV_BENCH_WHISPER_SERVER=$SERVER_DIR PV_BENCH_MODEL=$(model_file "$shape") PV_BENCH_SPEECH=$SPEECH \
    PV_BENCH_ROUNDS=1 "$ROAD" --benchmark_out="$out.json" --benchmark_out_format=json >"$out.log" 2>&1
  python3 - "$out.json" <<'EOF'
import json, sys
try:
    b = json.load(open(sys.argv[1]))["benchmarks"][0]
    print("%.0f %d %d" % (b["release_to_text_ms"], b["threads"], b["words"]))
except (OSError, ValueError, KeyError, IndexError):
    print("- - -")
EOF
}

# The busy load: one spinning process per processor, at the user's own
# priority as a build's compilers are; stopped when the row ends or the
# bench does.
BUSY_PIDS=()
busy_start() {
  local i
  for ((i = 0; i < CORES; i++)); do
    sh -c 'while :; do :; done' &
    BUSY_PIDS+=("$!")
  done
}
busy_stop() {
  [ "${#BUSY_PIDS[@]}" -gt 0 ] || return 0
  kill "${BUSY_PIDS[@]}" 2>/dev/null
  wait "${BUSY_PIDS[@]}" 2>/dev/null
  BUSY_PIDS=()
}
trap busy_stop EXIT

for load_kind in ${LOADS:-quiet busy}; do
[ "$load_kind" = busy ] && busy_start
for shape in $SHAPES; do
  echo "== $shape, $load_kind: whisper-cli over ${SWEEP:-1 to $CORES} threads"
  sweep=$OUT/sweep-$shape-$load_kind.txt
  : >"$sweep"
  waits_kinds=("$THREAD_WAITS")
  [ "$load_kind" = busy ] && waits_kinds+=("OMP_WAIT_POLICY=PASSIVE")
  for waits in "${waits_kinds[@]}"; do
    for t in ${SWEEP:-$(seq "$CORES")}; do
      read -r work fastest wall < <(THREAD_WAITS=$waits cli "$shape" "$t" 5 "${SWEEP_ROUNDS:-1}")
      echo "$t $work $fastest $wall ${waits:-default}" | tee -a "$sweep"
    done
  done
  echo "== $shape, $load_kind: the program, the hand-started server and whisper-cli at the program's threads, in turns"
  read -r road_ms threads words < <(road "$shape" 0)
  [ "$threads" = - ] && fail "the program's road did not run (see $OUT/road-$shape-0.log)"
  server_start "$shape" "$threads" || fail "the hand-started whisper-server did not start"
  roads=("$road_ms") servers=() beams=() greedies=()
  for ((r = 0; r < ROUNDS; r++)); do
    [ "$r" -gt 0 ] && roads+=("$(road "$shape" "$r" | cut -d' ' -f1)")
    servers+=("$(server_request)")
    beams+=("$(cli "$shape" "$threads" 5 1 | cut -d' ' -f1)")
    greedies+=("$(cli "$shape" "$threads" 1 1 | cut -d' ' -f1)")
    echo "round $r: program ${roads[-1]}, server ${servers[-1]}, whisper-cli ${beams[-1]}, greedy ${greedies[-1]} ms"
  done
  server_stop
  read -r road_ms road_fastest < <(printf '%s\n' "${roads[@]}" | median)
  read -r server_ms server_fastest < <(printf '%s\n' "${servers[@]}" | median)
  read -r beam_ms beam_fastest < <(printf '%s\n' "${beams[@]}" | median)
  read -r greedy_work greedy_fastest < <(printf '%s\n' "${greedies[@]}" | median)
  python3 - "$shape" "$sweep" "$threads" "$words" "$road_ms" "$road_fastest" "$server_ms" "$server_fastest" \
    "$greedy_work" "$greedy_fastest" "$beam_ms" "$beam_fastest" "$load_kind" "$THREAD_WAITS" <<'EOF'
import sys

shape, sweep, threads, words = sys.argv[1:5]
road, server, greedy, mine = [tuple(map(float, sys.argv[i:i + 2])) for i in (5, 7, 9, 11)]
load_kind, own_waits = sys.argv[13], sys.argv[14] or "default"
threads = int(threads)
rows = [line.split() for line in open(sweep) if line.strip()]
# The table's rows at the waits the tools run with; the best setting of all.
work = {int(r[0]): (float(r[1]), float(r[2])) for r in rows if r[4] == own_waits}
wall = {int(r[0]): float(r[3]) for r in rows if r[4] == own_waits}
best = min(work, key=lambda t: work[t][0])
best_row = min(rows, key=lambda r: float(r[1]))
print()
print("%s-sized model, q8_0, beam 5 / best of 5, the same speech (%s words answered), %s machine" %
      (shape, words, load_kind))
print("whisper-cli by threads (ms without the model's load): " +
      ", ".join("%d: %.0f" % (t, work[t][0]) for t in sorted(work)))
table = [
    ("release to text, the program (its %d threads)" % threads, road),
    ("hand-started whisper-server, the program's request", server),
    ("whisper-cli, %d threads, without the model's load" % threads, mine),
] + ([
    ("whisper-cli, %d threads, whole process (sweep)" % threads, (wall[threads], wall[threads])),
    ("whisper-cli, %d threads (sweep)" % threads, work[threads]),
] if threads in work else []) + [
    ("whisper-cli, best: %d threads (sweep)" % best, work[best]),
    ("whisper-cli, %d threads, greedy decoding" % threads, greedy),
]
width = max(len(r[0]) for r in table)
print("  %s  %9s  %9s  %s" % ("".ljust(width), "median", "fastest", "median / whisper-cli's"))
for name, (ms, fastest) in table:
    print("  %s  %6.0f ms  %6.0f ms  %5.2fx" % (name.ljust(width), ms, fastest, ms / mine[0]))
print("the program's road within 1.1x of whisper-cli: medians %.2fx, fastest %.2fx" %
      (road[0] / mine[0], road[1] / mine[1]))
if threads in work:
    print("the program's %d threads against the best (%d) in the sweep: %.2fx" %
          (threads, best, work[threads][0] / work[best][0]))
print("greedy decoding would save %.0f ms (%.0f %%)" % (mine[0] - greedy[0], 100 * (mine[0] - greedy[0]) / mine[0]))
print("%s: the program's road against whisper-cli's best setting (%s threads, %s waits): %.2fx (target %.1fx)" %
      (load_kind, best_row[0], best_row[4], road[0] / float(best_row[1]), 1.1 if load_kind == "quiet" else 1.5))
EOF
done
[ "$load_kind" = busy ] && busy_stop
done
echo "wall time: $(($(date +%s) - STARTED)) s; the logs are in $OUT"
