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
# speech). Prints one table per model.
#
#   bench/recognition_speed.sh BUILD [OUT]
#
# BUILD is a build folder configured with PARLOVANCE_BUILD_BENCH and
# PARLOVANCE_BUILD_TESTS with recognition_road_bench built; whisper-cli is
# built once into BUILD/whisper-cli (2 jobs; JOBS changes it). OUT (default:
# a new temporary folder) keeps every log. The models are made once into
# ${XDG_CACHE_HOME:-~/.cache}/parlovance/bench-models. SHAPES (default
# "base large-v3-turbo") chooses the models, ROUNDS (default 3) the runs of
# each figure; thread counts below a quarter of the processors run once.
# About 15 minutes here, most of it large-v3-turbo on few threads; run it on
# a quiet machine (the load average is printed).
set -u

BUILD=$(cd "${1:?usage: bench/recognition_speed.sh BUILD [OUT]}" && pwd)
OUT=${2:-$(mktemp -d -t pv-recognition-XXXXXX)}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SHAPES=${SHAPES:-base large-v3-turbo}
ROUNDS=${ROUNDS:-3}
CORES=$(nproc)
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
echo "load average at the start: $load ($CORES processors)"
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

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# cli SHAPE THREADS BEAM RUNS: whisper-cli's median time without the model's
# load (its own figures), then the median of the whole process's.
cli() {
  local shape=$1 threads=$2 beam=$3 runs=$4 i log works=() walls=()
  for ((i = 0; i < runs; i++)); do
    log=$OUT/cli-$shape-t$threads-bs$beam-$i.log
    local begin end
    begin=$(date +%s%N)
    "$CLI" -m "$(model_file "$shape")" -f "$SPEECH" -t "$threads" -bs "$beam" -bo "$beam" -l auto -ng \
      --dtw "$(dtw_preset "$shape")" -nfa -sow -ojf -of "$OUT/cli-$shape" "${VAD_CLI[@]}" >"$log" 2>&1 ||
      { echo "whisper-cli failed: $log" >&2; continue; }
    end=$(date +%s%N)
    works+=("$(awk '/total time =/ { t = $(NF - 1) } /load time =/ { l = $(NF - 1) } END { print t - l }' "$log")")
    walls+=("$(( (end - begin) / 1000000 ))")
  done
  echo "$(printf '%s\n' "${works[@]}" | median) $(printf '%s\n' "${walls[@]}" | median)"
}

# server SHAPE THREADS RUNS: the median time of the program's request to a
# whisper-server started by hand as the program starts it.
server() {
  local shape=$1 threads=$2 runs=$3 port pid i times=()
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$SERVER" -m "$(model_file "$shape")" --host 127.0.0.1 --port "$port" -t "$threads" -bs 5 -bo 5 -pp \
    --dtw "$(dtw_preset "$shape")" -nfa --vad-model "$VAD" --no-gpu >"$OUT/server-$shape.log" 2>&1 &
  pid=$!
  for ((i = 0; i < 600; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.2
  done
  for ((i = 0; i < runs; i++)); do
    times+=("$(curl -s -o "$OUT/server-$shape-answer.json" -w '%{time_total}' \
      "http://127.0.0.1:$port/inference" -F "file=@$SPEECH" "${FORM[@]}" | awk '{ printf "%.0f", $1 * 1000 }')")
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  printf '%s\n' "${times[@]}" | median
}

# road SHAPE: the program's release to text (median ms) and its threads.
road() {
  local shape=$1
  PV_BENCH_WHISPER_SERVER=$SERVER_DIR PV_BENCH_MODEL=$(model_file "$shape") PV_BENCH_SPEECH=$SPEECH \
    "$ROAD" --benchmark_out="$OUT/road-$shape.json" --benchmark_out_format=json >"$OUT/road-$shape.log" 2>&1
  python3 - "$OUT/road-$shape.json" <<'EOF'
import json, sys
try:
    b = json.load(open(sys.argv[1]))["benchmarks"][0]
    print("%.0f %d %d" % (b["release_to_text_ms"], b["threads"], b["words"]))
except (OSError, ValueError, KeyError, IndexError):
    print("- - -")
EOF
}

for shape in $SHAPES; do
  echo "== $shape: the program's road"
  read -r road_ms threads words < <(road "$shape")
  [ "$threads" = - ] && fail "the program's road did not run (see $OUT/road-$shape.log)"
  echo "== $shape: whisper-cli over 1 to $CORES threads"
  sweep=$OUT/sweep-$shape.txt
  : >"$sweep"
  for ((t = 1; t <= CORES; t++)); do
    runs=$ROUNDS
    [ $((t * 4)) -lt "$CORES" ] && runs=1
    read -r work wall < <(cli "$shape" "$t" 5 "$runs")
    echo "$t $work $wall" | tee -a "$sweep"
  done
  echo "== $shape: whisper-cli greedy and the hand-started server at $threads threads"
  read -r greedy_work _ < <(cli "$shape" "$threads" 1 "$ROUNDS")
  server_ms=$(server "$shape" "$threads" "$ROUNDS")
  python3 - "$shape" "$sweep" "$threads" "$road_ms" "$server_ms" "$greedy_work" "$words" <<'EOF'
import sys

shape, sweep, threads, road, server, greedy, words = sys.argv[1:]
threads = int(threads)
rows = [line.split() for line in open(sweep) if line.strip()]
work = {int(t): float(w) for t, w, _ in rows}
wall = {int(t): float(x) for t, _, x in rows}
best = min(work, key=work.get)
mine = work[threads]
road, server, greedy = float(road), float(server), float(greedy)
print()
print("%s-sized model, q8_0, beam 5 / best of 5, the same speech (%s words answered)" % (shape, words))
print("whisper-cli by threads (ms without the model's load): " +
      ", ".join("%d: %.0f" % (t, work[t]) for t in sorted(work)))
table = [
    ("release to text, the program (its %d threads)" % threads, road, road / mine),
    ("hand-started whisper-server, the program's request", server, server / mine),
    ("whisper-cli, %d threads, without the model's load" % threads, mine, 1.0),
    ("whisper-cli, %d threads, whole process" % threads, wall[threads], wall[threads] / mine),
    ("whisper-cli, best: %d threads" % best, work[best], work[best] / mine),
    ("whisper-cli, %d threads, greedy decoding" % threads, greedy, greedy / mine),
]
width = max(len(r[0]) for r in table)
for name, ms, ratio in table:
    print("  %s  %8.0f ms  %5.2fx" % (name.ljust(width), ms, ratio))
print("the program's road within 1.1x of whisper-cli: %s (%.2fx)" % ("yes" if road <= 1.1 * mine else "no", road / mine))
print("the program's %d threads within 10%% of the best (%d): %s (%.2fx)" %
      (threads, best, "yes" if mine <= 1.1 * work[best] else "no", mine / work[best]))
print("greedy decoding would save %.0f ms (%.0f %%)" % (mine - greedy, 100 * (mine - greedy) / mine))
EOF
done
echo "wall time: $(($(date +%s) - STARTED)) s; the logs are in $OUT"
