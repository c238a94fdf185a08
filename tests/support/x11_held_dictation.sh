# Sourced by the scripts that dictate on a private X server as a user
# does (after real_program.sh): the program set up for holds, a window
# focused, and Ctrl+Space held while the tone $TONE plays into the test
# sound server's microphone. The script sets DATA, TONE and fail.

# Outcomes the program told, and the last one.
outcomes() { grep -c '"dictation.outcome"' "$DATA/system-audio-trace.log" 2>/dev/null; }
last_outcome() { grep '"dictation.outcome"' "$DATA/system-audio-trace.log" | tail -n 1; }
# Whether the last dictation was told sent or typed.
last_told_delivered() { last_outcome | grep -qE '"(typed|sent)": *true'; }

# A user who has set the program up: the first start (the script's
# start_app) made the settings, then the user chose holding the hotkey.
#
#   set_up_for_holds DECRYPT_CONFIG_PY
set_up_for_holds() {
  start_and_wait_for 60 || fail "no finished first start"
  quit_app
  plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": "", "dictation_trigger_mode": "hold"}' \
    "$1" || fail "cannot plant the settings of a set-up program"
}

# Activates WINDOW as a pager would and waits until it has the focus.
#
#   focus_window WINDOW
focus_window() {
  xdotool windowactivate --sync "$1" 2>/dev/null
  focused() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
  wait_for 10 focused "$1" || fail "the window $1 did not take the focus"
}

# One hold of Ctrl+Space with the tone played; AT_RELEASE (a command) runs
# as the key is let go, while the program writes the text. Waits at most
# LIMIT seconds (30) until the program tells the dictation's outcome.
#
#   held_dictation [LIMIT [AT_RELEASE...]]
held_dictation() {
  local limit=${1:-30} before
  shift
  before=$(outcomes)
  xdotool keydown ctrl+space
  paplay --device=pv_test_sink "$TONE" || fail "paplay failed"
  xdotool keyup space ctrl
  [ "$#" -eq 0 ] || "$@"
  told() { [ "$(outcomes)" -gt "$before" ]; }
  wait_for "$limit" told || fail "the program told no outcome"
}

# From the key's release to the outcome told, in ms, of the last dictation,
# as the program's trace (and TRACE, where set) has them; with "hold", from
# its press to the release instead.
#
#   release_to_outcome_ms [hold]
release_to_outcome_ms() {
  cat ${TRACE:+"$TRACE"} "$DATA/system-audio-trace.log" 2>/dev/null | python3 -c 'import datetime, json, sys
events = []
for line in sys.stdin:
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if isinstance(e, dict) and e.get("event") in ("hotkey.press_to_talk.press_received",
                                                  "hotkey.press_to_talk.release_received", "dictation.outcome"):
        events.append((e["ts"], e["event"]))
pressed = released = told = None
for ts, event in sorted(events):
    if event == "dictation.outcome":
        told = ts if released and not told else told
    elif event.endswith("press_received"):
        pressed, released, told = ts, None, None
    else:
        released, told = ts, None
at = datetime.datetime.fromisoformat
ms = lambda a, b: round((at(b) - at(a)).total_seconds() * 1000)
if sys.argv[1:] == ["hold"]:
    print(ms(pressed, released) if pressed and released else -1)
else:
    print(ms(released, told) if released and told else -1)' "$@"
}
