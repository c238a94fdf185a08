#!/usr/bin/env bash
# The recognition stand-in's script is shared by every server that reads it:
# two servers answering at once take each step once, none lost or repeated.
# A step lost this way answered at once where a test held its request (a
# file job "completed" under a kill test's hold).
#
#   recognition_script_steps.sh FAKES_DIR
set -u
FAKES=$1
STEPS=240
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-script-steps-XXXXXX") || exit 1
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "recognition_script_steps: FAIL: $*"; exit 1; }

printf 'model' >"$WORK/model.bin"
python3 - "$WORK/speech.wav" <<'PY' || fail "cannot write the audio"
import struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", 0) for _ in range(1600)))
PY
for i in $(seq 1 "$STEPS"); do echo "{\"text\":\" step-$i\"}"; done >"$WORK/script.jsonl"
export PV_FAKE_WHISPER_SCRIPT=$WORK/script.jsonl

ports=()
for n in 1 2; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$FAKES/recognition_server" -m "$WORK/model.bin" --host 127.0.0.1 --port "$port" -t 1 -bs 5 -bo 5 >"$WORK/server-$n.out" 2>&1 &
  pids+=($!)
  ports+=("$port")
done
for port in "${ports[@]}"; do
  for _ in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.05; done
  curl -s -o /dev/null "http://127.0.0.1:$port/health" || fail "the server on $port did not start"
done

# Four clients per server, each with one connection at a time and its
# requests one after another: eight requests at once race for the steps,
# and no server's backlog of five connections overflows (an overflow
# resets a connection before its request is read, which takes no step).
mkdir "$WORK/answers"
clients=4
per_client=$((STEPS / (2 * clients)))
for n in 0 1; do
  for c in $(seq 1 "$clients"); do
    curl -s -F "file=@$WORK/speech.wav" -F response_format=json \
      "http://127.0.0.1:${ports[$n]}/inference?request=[1-$per_client]" -o "$WORK/answers/$n-$c-#1.json" \
      -w '%{http_code} %{errormsg}\n' >"$WORK/answers/$n-$c.codes" 2>&1 &
  done
done
wait_for_answers() { for pid in $(jobs -p); do case " ${pids[*]} " in *" $pid "*) ;; *) wait "$pid" ;; esac; done; }
wait_for_answers
unanswered=$(cat "$WORK"/answers/*.codes | grep -v '^200 ' | sort | uniq -c | head -n 3 | tr -s ' \n' ' ')
[ -z "$unanswered" ] || fail "requests not answered: $unanswered"
taken=$(cat "$WORK"/answers/*.json | grep -o 'step-[0-9]*' | sort | uniq)
distinct=$(printf '%s\n' "$taken" | grep -c .)
repeated=$(cat "$WORK"/answers/*.json | grep -o 'step-[0-9]*' | sort | uniq -d | head -n 5 | tr '\n' ' ')
[ -z "$repeated" ] || fail "steps taken twice: $repeated"
[ "$distinct" -eq "$STEPS" ] || fail "$distinct of $STEPS steps taken; $(wc -l <"$WORK/script.jsonl") left in the script"
echo "recognition_script_steps: $STEPS steps taken once each by two servers"
