#!/usr/bin/env bash
# The recognition benchmark's made-up base-sized model (bench/make_test_model.py)
# loads in the build's whisper-server as the program starts it and answers
# the program's request for recorded speech with the words it is made to
# give, in one pass at temperature 0: a benchmark on it times what a real
# model's answer costs, not a random model's retries at higher temperatures.
#
#   made_up_model_answers.sh PROJECT_ROOT WHISPER_SERVER
set -u

ROOT=$1
SERVER=$2
fail() { echo "made_up_model_answers: $*" >&2; [ -f "${WORK:-}/server.log" ] && tail -n 20 "$WORK/server.log" >&2; exit 1; }
for tool in espeak-ng ffmpeg curl python3; do
  command -v "$tool" >/dev/null || { echo "made_up_model_answers: no $tool" >&2; exit 77; }
done
# Every step within the test's own 240 s (ctest stops it at 300): a busy
# machine is told by the step it was in, not stopped by ctest.
BUDGET=240
DEADLINE=$((SECONDS + BUDGET))
left() { echo $((DEADLINE > SECONDS ? DEADLINE - SECONDS : 1)); }
late() { fail "$1 within the test's $BUDGET s ($SECONDS s in)"; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-made-up-XXXXXX") || fail "no temporary folder"
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

MODEL=$WORK/ggml-base-q8_0.bin
timeout "$(left)" python3 "$ROOT/bench/make_test_model.py" base "$MODEL" 20 || late "the model was not made"
# The same arguments make the same bytes, so a run's models can be kept.
timeout "$(left)" python3 "$ROOT/bench/make_test_model.py" base "$WORK/again.bin" 20 || late "the second model was not made"
cmp -s "$MODEL" "$WORK/again.bin" || fail "a second model of the same arguments differs"
espeak-ng -v en -s 150 -w "$WORK/speech-22k.wav" "Parlovance hears this sentence through the sound server." &&
  ffmpeg -loglevel error -y -i "$WORK/speech-22k.wav" -ar 16000 -ac 1 -c:a pcm_s16le "$WORK/speech.wav" ||
  fail "no speech"

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$SERVER" -m "$MODEL" --host 127.0.0.1 --port "$PORT" -t 4 -bs 5 -bo 5 -pp --dtw base -nfa \
  --vad-model "$ROOT/data/silero/ggml-silero-v6.2.0.bin" --no-gpu >"$WORK/server.log" 2>&1 &
PID=$!
until curl -s -o /dev/null "http://127.0.0.1:$PORT/"; do
  kill -0 "$PID" 2>/dev/null || fail "whisper-server ended without loading the model"
  [ "$SECONDS" -lt "$DEADLINE" ] || late "whisper-server did not load the model"
  sleep 0.2
done
curl -s --max-time "$(left)" -o "$WORK/answer.json" "http://127.0.0.1:$PORT/inference" -F "file=@$WORK/speech.wav" \
  -F response_format=verbose_json -F language=auto -F temperature=0.0 -F token_timestamps=true \
  -F split_on_word=true -F vad=true -F vad_min_speech_duration_ms=0 -F vad_min_silence_duration_ms=2000 \
  -F vad_speech_pad_ms=400 || late "whisper-server did not answer"
python3 - "$WORK/answer.json" <<'EOF' || fail "the answer is not the made-up model's: $(head -c 600 "$WORK/answer.json")"
import json, sys
answer = json.load(open(sys.argv[1]))
words = answer["text"].split()
temperatures = {s["temperature"] for s in answer["segments"]}
print("made_up_model_answers: %d words at temperature %s: %s" % (len(words), sorted(temperatures), " ".join(words)))
sys.exit(0 if len(set(words)) == len(words) == 20 and temperatures == {0.0} else 1)
EOF
