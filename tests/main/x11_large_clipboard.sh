#!/usr/bin/env bash
# The real program on a private X server under openbox with a large user
# clipboard, as a Qt program's user makes one: a 4K picture copied (Qt
# offers it in every format it writes, about 120 MB) and 100 MiB of text,
# and 100 MiB copied with xclip; first a small rich copy, to time against.
# For each, a held dictation into xterm arrives, the clipboard comes back
# with every format byte for byte after it and after quit, the quit hands
# it to the keeper within 3 s, and the keeper's resident memory is told.
# The 4K picture costs the dictation at most 1 s more, from the key's
# release to the outcome told, than the small copy.
#
#   x11_large_clipboard.sh PARLOVANCE FAKES_DIR DECRYPT_CONFIG_PY
#
# Runs on a display of its own (tests/support/xvfb_launch.sh); PV_X11_KEEP=1
# keeps its folder.
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
SPOKEN="large clipboard words"

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
# shellcheck source=../support/x11_held_dictation.sh
. "$(dirname "$0")/../support/x11_held_dictation.sh"
# shellcheck source=../support/clipboard_digests.sh
. "$(dirname "$0")/../support/clipboard_digests.sh"
fail() { fail_with_logs x11_large_clipboard 30 "$@"; }
note() { echo "x11_large_clipboard: $*"; }

need_tools python3 xdotool xclip xprop xterm pulseaudio pactl paplay openbox sha256sum
python3 -c 'import cryptography' 2>/dev/null || fail "python3-cryptography is missing"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-x11-large-XXXXXX") || fail "no temporary folder"
APP_PID=
PULSE_PID=
OWNER_PID=
PIDS=()
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null
  [ -n "$OWNER_PID" ] && kill "$OWNER_PID" 2>/dev/null
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  [ -n "$PULSE_PID" ] && kill "$PULSE_PID" 2>/dev/null && wait "$PULSE_PID" 2>/dev/null
  for pid in $(keepers); do kill "$pid" 2>/dev/null; done
  if [ -n "${PV_X11_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The keepers serving this display.
keepers() {
  local pid
  for pid in $(pgrep -x parlovance-clip 2>/dev/null); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "--keep-clipboard x11 $DISPLAY " && echo "$pid"
  done
}

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
export PV_FAKE_WHISPER_TEXT=" $SPOKEN"
EVENTS=$DATA/system-audio-trace.log
start_test_sound_server "$WORK" || fail "no test sound server"
TONE=$WORK/tone.wav
write_tone "$TONE" 16000 1 2.5 220 || fail "cannot write the tone"

openbox >"$WORK/openbox.out" 2>&1 &
PIDS+=($!)
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_for 15 wm_running || fail "openbox did not start"
PASTED=$WORK/pasted
xterm -name pv-xterm -e sh -c "stty raw -echo; exec cat > '$PASTED'" >"$WORK/xterm.out" 2>&1 &
PIDS+=($!)
xterm_window() { xdotool search --classname pv-xterm 2>/dev/null | head -n 1; }
xterm_open() { [ -n "$(xterm_window)" ]; }
wait_for 30 xterm_open || fail "xterm did not open"
TERMINAL=$(xterm_window)

set_up_for_holds "$DECRYPT"

# Every format with its digest; Qt's own name for "a picture is here" (the
# PNG's bytes again) is its owner's bookkeeping, which no restore offers.
clipboard_now() { x_clipboard_types | grep -v '^application/x-qt-image '; }

# The user's copy: in a Qt program ("image WxH", "text N"), or of a file
# of N bytes by xclip ("xclip N"), which lists only its text and answers
# every other name with it.
copy_as() {
  local line
  if [ "${1%% *}" = xclip ]; then
    python3 -c 'import sys
n = int(sys.argv[1])
period = "".join("\n" if i % 61 == 60 else chr(97 + (i * 7) % 26) for i in range(26 * 61))
sys.stdout.write((period * (n // len(period) + 1))[:n])' "${1#* }" >"$WORK/xclip-copy.txt" || return 1
    xclip -quiet -selection clipboard -i "$WORK/xclip-copy.txt" >>"$WORK/owner.out" 2>&1 &
    OWNER_PID=$!
    xclip_owns() { bounded 5 xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx UTF8_STRING; }
    wait_for 15 xclip_owns
    return
  fi
  coproc OWNER { exec "$FAKES/rich_field" --no-window 2>>"$WORK/owner.out"; }
  read -r -t 30 line <&"${OWNER[0]}"
  [ "$line" = owner ] || return 1
  echo "$1" >&"${OWNER[1]}"
  read -r -t 120 line <&"${OWNER[0]}"
  [ "${line%% *}" = copied ]
}

expected=
round=0
small_ms=
for copy in "rich small" "image 3840x2160" "text 104857600" "xclip 104857600"; do
  copy_as "$copy" || fail "$copy: the user's program did not copy"
  round=$((round + 1))
  user=$(copy_types clipboard_now) || fail "$copy: the user's clipboard cannot be read: $user"
  note "$copy: $(wc -l <<<"$user") formats"

  start_and_wait_for 60 || fail "no finished start-up"
  focus_window "$TERMINAL"
  held_dictation 60
  expected="$expected$SPOKEN "
  last_told_delivered || fail "$copy: told not typed: $(last_outcome)"
  arrived() { [ "$(cat "$PASTED" 2>/dev/null)" = "$expected" ]; }
  wait_for 15 arrived || fail "$copy: xterm holds '$(cat "$PASTED" 2>/dev/null)', not '$expected'"
  outcome_ms=$(release_to_outcome_ms)
  [ "$outcome_ms" -ge 0 ] || fail "$copy: the trace has no release and outcome of the dictation"
  note "$copy: $outcome_ms ms from the key's release to the outcome"
  case $copy in
    rich*) small_ms=$outcome_ms ;;
    image*)
      [ "$outcome_ms" -le $((small_ms + 1000)) ] ||
        fail "$copy: the dictation took $outcome_ms ms from the release to its outcome, against $small_ms with a small copy"
      ;;
  esac
  # Read while the user spoke, not after the text came.
  prefetched=$(cat "$TRACE" "$EVENTS" 2>/dev/null | grep -c '"backup_prefetched"')
  [ "$prefetched" -ge "$round" ] || fail "$copy: the clipboard was not read while the user spoke"
  back() { same_copy "$user" "$(clipboard_now)"; }
  wait_for 15 back || fail "$copy: after the dictation the clipboard is not the user's: $(diff <(echo "$user") <(clipboard_now))"

  # The user's program quits, then ours.
  kill "$OWNER_PID" && wait "$OWNER_PID" 2>/dev/null
  OWNER_PID=
  started_at=$(date +%s%N)
  quit_app
  quit_ms=$((($(date +%s%N) - started_at) / 1000000))
  grep -q '"hand_on_timed_out"' "$TRACE" "$EVENTS" 2>/dev/null && fail "$copy: the keeper did not take over in time"
  [ "$quit_ms" -le 3000 ] || fail "$copy: the quit took $quit_ms ms"
  back || fail "$copy: after quit the clipboard is not the user's: $(diff <(echo "$user") <(clipboard_now))"
  keeper=$(keepers)
  [ "$(wc -w <<<"$keeper")" = 1 ] || fail "$copy: not one keeper: $keeper"
  note "$copy: every format back after the dictation and after quit; quit $quit_ms ms; keeper resident $(awk '/^VmRSS/ {print $2, $3}' "/proc/$keeper/status")"
  # The user's next copy ends the keeper.
  printf 'next' | xclip -selection clipboard -loops 1 &
  gone() { ! kill -0 "$keeper" 2>/dev/null; }
  wait_for 15 gone || fail "$copy: the keeper outlived the user's next copy"
  xclip -o -selection clipboard >/dev/null 2>&1
done
echo "4 passed, 0 failed"
