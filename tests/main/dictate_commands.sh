#!/usr/bin/env bash
# The dictate commands through the real program, as a user and a desktop's
# key bindings run them. Help answers at once whether the program runs or
# not, and starts nothing; so do an unknown option, a release with nothing
# running and a file no transcription takes. A hold's press and release during a dictation
# the toggle started say how that one ends, and it goes on until the toggle
# ends it; a toggle during a held dictation takes it over and says it
# listens. A file given to transcribe during a held dictation is refused
# with its cause, never left to a window. A toggle right after a dictation
# that heard nothing starts one, or says what holds it back. Without the
# recognition server a file and a dictation are refused with that cause at
# once, never left waiting on a window that asks nothing; without a model a
# press says so, as the toggle does. A cold transcribe in a new home ends
# within seconds with the words of what it waits for.
#
#   dictate_commands.sh PARLOVANCE FAKES_DIR
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home, with the recognition-server stand-in as a sealed runtime package and
# a private sound server.
set -u

EXE=$1
FAKES=$2

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs dictate_commands 20 "$@"; }
note() { echo "dictate_commands: $*"; }

need_tools pulseaudio pactl paplay python3 timeout
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-dictate-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null && wait "$APP_PID" 2>/dev/null
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  [ -n "${PV_DICTATE_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
start_test_sound_server "$WORK" || fail "the sound server did not start"
TONE=$WORK/tone.wav
write_tone "$TONE" 48000 2 2 300 || fail "cannot write the tone"

# The command line as the program folder's own entry: its words in
# $WORK/NAME.out, its exit code in CODE.
#   run NAME LIMIT ARGUMENTS...
run() {
  local name=$1 limit=$2
  shift 2
  run_as_entry "$limit" "$ENTRY" "$EXE" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"
  CODE=$?
  [ "$CODE" -ne 124 ] || fail "$name: no answer within $limit s"
}
said() { cat "$WORK/$1.out" "$WORK/$1.err"; }
# NAME ended with CODE and its words hold TEXT.
expect() {
  local name=$1 code=$2 text=$3
  [ "$CODE" -eq "$code" ] || fail "$name: exit code $CODE, not $code: $(said "$name")"
  grep -qF -- "$text" <(said "$name") || fail "$name: no \"$text\" in: $(said "$name")"
}

# ---- help, with no program running ----------------------------------------
for word in --help -h; do
  run "help$word" 10 dictate "$word"
  expect "help$word" 0 "parlovance dictate --press"
  grep -qF "Exit codes" "$WORK/help$word.out" || fail "help$word: the help is not on standard output"
  [ -s "$WORK/help$word.err" ] && fail "help$word wrote to standard error: $(cat "$WORK/help$word.err")"
done
[ "$(count_in_trace app.init.done)" -eq 0 ] || fail "dictate --help started the program"
[ -e "$TRACE" ] && grep -q "app.init" "$TRACE" && fail "dictate --help began a start of the program"
note "help with no program running: exit 0 at once, nothing started"

# ---- commands that need no program, with nothing running ---------------------
# Each answers at once in its own words and code, and nothing of the program
# starts: no process, no start-up, nothing new in the home.
printf 'PK\003\004 a document, not media' >"$WORK/notes.docx"
home_listing() { (cd "$HOME" && find . | LC_ALL=C sort); }
HOME_BEFORE=$(home_listing)
#   at_once NAME CODE WORDS ARGUMENTS...
at_once() {
  local name=$1 code=$2 words=$3
  shift 3
  run "$name" 10 "$@"
  expect "$name" "$code" "$words"
}
at_once unknown-option 2 "Unknown option: --frobnicate." --frobnicate
at_once release 1 "No dictation was held, so there was nothing to stop." dictate --release
at_once missing-file 1 "File not found: $WORK/none.wav" transcribe "$WORK/none.wav"
at_once not-media 1 "This file type is not supported." transcribe "$WORK/notes.docx"
at_once bad-format 2 "--format must be txt, srt or vtt." transcribe "$TONE" --format pdf
at_once help 0 "parlovance --help | --version" --help
at_once transcribe-help 0 "parlovance transcribe <files...> [--format txt|srt|vtt]" transcribe --help
at_once dictate-word 2 "Unexpected argument for dictate: now." dictate now
at_once version-word 2 "Unexpected argument for --version: extra." --version extra
at_once transcribe-option 2 "Unknown option for transcribe: --bogus." transcribe "$TONE" --bogus
at_once empty-name 2 "An empty file name names no file" transcribe ""
at_once folder 2 "$WORK is a folder" transcribe "$WORK"
cp "$TONE" "$WORK/talk [1].wav"
at_once bracket-name-missing 2 "No file matches $WORK/walk [1].wav." transcribe "$WORK/walk [1].wav"
at_once smoke-extra 2 "Unexpected argument: extra." --smoke-runtime-dependencies extra
at_once provision-extra 2 "Unexpected argument: extra." --provision-assistant-model id file lic extra
grep -qF "parlovance dictate [--press | --release]" "$WORK/unknown-option.err" ||
  fail "the refused option came without the usage: $(said unknown-option)"
[ -e "$TRACE" ] && grep -q "app.init\|main.before_controller" "$TRACE" &&
  fail "a command that needs no program began a start: $(grep -m 3 "app.init\|main" "$TRACE")"
[ "$(home_listing)" = "$HOME_BEFORE" ] ||
  fail "a command that needs no program changed the home: $(diff <(echo "$HOME_BEFORE") <(home_listing))"
ps -eo pid=,args= | grep -F -- "$ENTRY" | grep -v -e grep && fail "a command that needs no program left a process"
note "commands that need no program answered at once and started nothing"

start_and_wait_for 60 || fail "no finished start-up"

# ---- a file whose name holds a pattern's characters ---------------------------
run bracket-name 60 transcribe "$WORK/talk [1].wav"
expect bracket-name 0 "✓ talk [1].wav"
note "a file named with brackets: $(tr -s ' \n' ' ' < <(said bracket-name))"

# ---- help, with the program running: no dictation starts -------------------
for word in --help -h; do
  run "running-help$word" 10 dictate "$word"
  expect "running-help$word" 0 "parlovance dictate --release"
done
# Had help toggled, this toggle would be the stop.
start_dictation_when_free "$WORK/toggle-start.out" "$ENTRY" "$EXE"
[ "$START_CODE" -eq 0 ] && grep -q "Listening" "$WORK/toggle-start.out" ||
  fail "after help, the toggle did not start a dictation: $(cat "$WORK/toggle-start.out")"
note "help with the program running started no dictation"
run running-unknown-option 10 --frobnicate
expect running-unknown-option 2 "Unknown option: --frobnicate."
note "an unknown option with the program running is refused too"

# ---- a hold's press and release during a toggled dictation ------------------
run press-over-toggle 30 dictate --press
expect press-over-toggle 1 "run parlovance dictate to stop it"
grep -q "Listening" <(said press-over-toggle) && fail "the press over a toggled dictation claims a hold"
run release-over-toggle 30 dictate --release
expect release-over-toggle 1 "run parlovance dictate to stop it"
grep -q "No dictation was held" <(said release-over-toggle) &&
  fail "the release says nothing was held while the dictation goes on"
paplay --device=pv_test_sink "$TONE" || fail "cannot play the tone"
# The dictation went on: the toggle stops it now.
run toggle-stop 30 dictate
grep -q "Dictation stopped" <(said toggle-stop) || fail "the toggled dictation did not go on: $(said toggle-stop)"
note "press and release over a toggled dictation: $(tr -s ' \n' ' ' < <(said release-over-toggle))"

# ---- a toggle during a held dictation takes it over --------------------------
wait_for 20 eval 'run takeover-press 30 dictate --press; grep -q Listening "$WORK/takeover-press.err"' ||
  fail "the hold did not start: $(said takeover-press)"
run takeover-toggle 30 dictate
expect takeover-toggle 0 "Listening"
# The release no longer ends it: the toggle does.
run takeover-release 30 dictate --release
expect takeover-release 1 "run parlovance dictate to stop it"
paplay --device=pv_test_sink "$TONE" || fail "cannot play the tone"
run takeover-stop 30 dictate
grep -q "Dictation stopped" <(said takeover-stop) || fail "the taken-over dictation did not go on: $(said takeover-stop)"
note "a toggle during a held dictation: $(tr -s ' \n' ' ' < <(said takeover-toggle))"

# ---- a file during a held dictation -----------------------------------------
wait_for 20 eval 'run held-press 30 dictate --press; grep -q Listening "$WORK/held-press.err"' ||
  fail "the hold did not start: $(said held-press)"
run held-transcribe 30 transcribe "$TONE"
expect held-transcribe 1 "A dictation is being recorded"
grep -q "window explains why" <(said held-transcribe) && fail "the refused file is left to a window"
run held-release 30 dictate --release
grep -q "Dictation stopped" <(said held-release) || fail "the held dictation did not stop: $(said held-release)"
note "a file during a held dictation: $(tr -s ' \n' ' ' < <(said held-transcribe))"

# ---- a toggle right after a dictation that heard nothing --------------------
start_dictation_when_free "$WORK/silent-start.out" "$ENTRY" "$EXE"
grep -q "Listening" "$WORK/silent-start.out" || fail "the silent dictation did not start: $(cat "$WORK/silent-start.out")"
run silent-stop 30 dictate
grep -q "Dictation stopped" <(said silent-stop) || fail "the silent dictation did not stop: $(said silent-stop)"
run after-silent 30 dictate
case $CODE in
  0)
    grep -q "Listening" <(said after-silent) || fail "a toggle after the silent one: $(said after-silent)"
    run after-silent-stop 30 dictate
    ;;
  1)
    grep -qF "cannot start while the bubble shows" <(said after-silent) ||
      fail "a toggle after the silent one does not say what holds it back: $(said after-silent)"
    ;;
  *) fail "a toggle after the silent one ended with $CODE: $(said after-silent)" ;;
esac
note "a toggle right after a silent dictation: $(tr -s ' \n' ' ' < <(said after-silent))"

quit_app

# ---- without the recognition server -----------------------------------------
rm -rf "$APPDIR/runtime"
start_and_wait_for 60 || fail "no finished start-up without the recognition server"
run no-server-transcribe 30 transcribe "$TONE"
expect no-server-transcribe 1 "The recognition engine is not available."
grep -q "waiting for your answer" <(said no-server-transcribe) && fail "the refused file waits on a window that asks nothing"
run no-server-dictate 30 dictate
expect no-server-dictate 1 "The recognition server is missing or could not be started"
grep -q "Something went wrong" <(said no-server-dictate) && fail "the dictation without a server is told without its cause"
note "without the recognition server: $(tr -s ' \n' ' ' < <(said no-server-transcribe; said no-server-dictate))"

quit_app

# ---- without a model: a press says the toggle's reason ------------------------
# A release that found nothing held, just before, is a command's of its own:
# the press does not take it for its key's.
seal_runtime_package "$APPDIR" "$FAKES" || fail "cannot lay out the runtime package again"
rm -rf "$DATA/models/installed"
start_and_wait_for 60 || fail "no finished start-up without a model"
run no-model-release 30 dictate --release
run no-model-press 30 dictate --press
expect no-model-press 1 "No usable transcription model was found"
grep -q "The key was released" <(said no-model-press) && fail "the press without a model blames a released key"
note "without a model: $(tr -s ' \n' ' ' < <(said no-model-press))"

quit_app

# ---- a cold transcribe in a new home -------------------------------------------
# The command starts the program, whose set-up and model question wait for
# the user: within seconds it says what that question is and what to do.
lay_out_program_home "$WORK/cold" "$FAKES" || fail "cannot lay out a new home"
rm -rf "$DATA/models/installed"
# The command starts the program by the name it was run under.
ln -s "$EXE" "$ENTRY" || fail "cannot name the program $ENTRY"
began=$SECONDS
run cold-transcribe 20 transcribe "$TONE"
took=$((SECONDS - began))
# Without a model to offer it says so at once; with one, what it asks.
[ "$CODE" -eq 1 ] || fail "cold-transcribe: exit code $CODE, not 1: $(said cold-transcribe)"
grep -qE "model is missing|run this command again" <(said cold-transcribe) ||
  fail "cold-transcribe: no words of what to do: $(said cold-transcribe)"
[ "$took" -le 10 ] || fail "the cold transcribe took $took s: $(said cold-transcribe)"
note "a cold transcribe in a new home, $took s: $(tr -s ' \n' ' ' < <(said cold-transcribe))"

quit_app
exit 0
