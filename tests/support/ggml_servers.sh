# Sourced by the scripts that start whisper.cpp's whisper-server and
# llama.cpp's llama-server and ask each of them one thing. The script
# defines fail and WORK (where the servers' logs go); curl and python3 are
# needed.

# One second of a tone, 16 kHz mono, for whisper-server to hear.
#
#   write_tone FILE
write_tone() {
  python3 - "$1" <<'EOF' || fail "cannot write the test audio"
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i / 8))) for i in range(16000)))
EOF
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts COMMAND on the loopback at a free port (PORT), its output in
# $WORK/LOG, and waits for its /health; SERVER_PID is its process.
#
#   serve LOG COMMAND...
serve() {
  local log=$1 i
  shift
  PORT=$(free_port)
  "$@" --host 127.0.0.1 --port "$PORT" >"$WORK/$log" 2>&1 &
  SERVER_PID=$!
  for ((i = 0; i < 1200; i++)); do
    curl -sf "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || { wait "$SERVER_PID"; fail "$log: the server exited with $? before it answered"; }
    sleep 0.25
  done
  fail "$log: no answer to /health"
}
stop_server() {
  kill "$SERVER_PID" 2>/dev/null
  wait "$SERVER_PID" 2>/dev/null
  SERVER_PID=
}

# Asks the whisper-server on PORT for AUDIO's text, kept in WHISPER_TEXT.
#
#   whisper_hears LABEL AUDIO
whisper_hears() {
  local answer
  answer=$(curl -sf --max-time 600 -F file=@"$2" -F response_format=json "http://127.0.0.1:$PORT/inference") ||
    fail "whisper-server ($1) did not answer the transcription"
  # shellcheck disable=SC2034 # for the caller
  WHISPER_TEXT=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["text"])' "$answer") ||
    fail "whisper-server ($1) answered without a text: $answer"
}

# Asks the llama-server on PORT, which runs the tiny assistant model, to
# say hello: the model's one sentence must be in the answer.
#
#   llama_answers LABEL
llama_answers() {
  local answer
  answer=$(curl -sf --max-time 600 -H 'content-type: application/json' \
    -d '{"messages":[{"role":"user","content":"Say hello."}],"max_tokens":16,"temperature":0}' \
    "http://127.0.0.1:$PORT/v1/chat/completions") || fail "llama-server ($1) did not answer"
  python3 -c 'import json, sys; m = json.loads(sys.argv[1])["choices"][0]["message"]["content"]; assert "Hello from the tiny model." in m, m' \
    "$answer" || fail "llama-server ($1) answered otherwise: $answer"
}

# Fails unless the whisper-server that wrote $WORK/LOG found Mesa's software
# Vulkan device (lavapipe) and computed through it.
#
#   whisper_used_lavapipe LOG
whisper_used_lavapipe() {
  grep -q '^ggml_vulkan: 0 = llvmpipe' "$WORK/$1" ||
    fail "whisper-server did not find lavapipe: $(grep -m3 ggml_vulkan "$WORK/$1")"
  grep -q 'whisper_backend_init_gpu: using Vulkan0 backend' "$WORK/$1" ||
    fail "whisper-server did not compute through Vulkan on lavapipe"
}

# Fails unless the llama-server that wrote $WORK/LOG loaded every layer of
# its model onto the Vulkan device.
#
#   llama_used_lavapipe LOG
llama_used_lavapipe() {
  grep -Eq 'offloaded ([0-9]+)/\1 layers to GPU' "$WORK/$1" ||
    fail "llama-server did not load the model onto lavapipe: $(grep -E 'offloaded|Vulkan' "$WORK/$1" | head -5)"
}
