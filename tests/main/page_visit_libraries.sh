#!/usr/bin/env bash
# Every page of the setup window visited once brings no TLS library into
# the program: the Models page's quota request, like every other request a
# page makes, runs in the program's request child.
#
# The History page's player, whose FFmpeg back end links TLS libraries of
# its own (libavformat's network protocols), is prepared only once the page
# lists a recording: this home has none, so no page may load it either.
#
#   page_visit_libraries.sh PARLOVANCE FAKES_DIR DECRYPT
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home set up as a user's is; the pages are visited by clicks down the
# window's sidebar. DECRYPT is tests/core/settings/decrypt_config.py.
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
TLS_LIBRARIES='libcurl\.so|libssl\.so|libcrypto\.so|libgnutls\.so|libnghttp2\.so|libkrb5\.so|libgssapi_krb5\.so'

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs page_visit_libraries 25 "$@"; }

need_tools xdotool pgrep
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

make_work_folder pv-pages

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
# A broker that cannot be reached: the quota request is made and fails.
export PARLOVANCE_TRANSCRIPTION_BROKER_URL=https://broker.invalid
MEDIA='parlovance-playback\.so|libQt6Multimedia'
TRACE_LOG=$DATA/system-audio-trace.log
start_app() {
  (exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}
# A first start lays out the settings; the user has set the program up.
start_and_wait_for 60 || fail "no finished first start"
quit_app
plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" || fail "cannot plant the settings"

# The program's shown window at least MIN_WIDTH pixels wide, the widest
# first: FOUND, FOUND_WIDTH and FOUND_HEIGHT.
shown_window() {
  local min_width=$1 win width height
  FOUND=
  FOUND_WIDTH=0
  for win in $(xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null); do
    read -r width height < <(xdotool getwindowgeometry --shell "$win" 2>/dev/null |
      sed -n 's/^WIDTH=//p; s/^HEIGHT=//p' | tr '\n' ' ')
    if [ "${width:-0}" -ge "$min_width" ] && [ "$width" -gt "$FOUND_WIDTH" ]; then
      FOUND=$win
      FOUND_WIDTH=$width
      FOUND_HEIGHT=$height
    fi
  done
  [ -n "$FOUND" ]
}
# Starts the program, opens its window from the bubble's own menu as a user
# does (a right click on the bubble, then its last row), and visits every
# page by clicks down the sidebar's column, a click every few pixels. After
# each click, neither a TLS library nor the player's media back end may be
# mapped.
visit_every_page() {
  local y maps mapped
  start_and_wait_for 60 || fail "no finished start"
  wait_for 30 shown_window 30 || fail "no bubble"
  xdotool mousemove --window "$FOUND" $((FOUND_WIDTH / 2)) $((FOUND_HEIGHT / 2)) click 3
  wait_for 15 shown_window 150 || fail "the bubble's menu did not open"
  xdotool mousemove --window "$FOUND" $((FOUND_WIDTH / 2)) $((FOUND_HEIGHT - 18)) click 1
  wait_for 30 shown_window 400 || fail "the setup window did not open"
  QUOTAS_BEFORE=$(grep -c 'cloud_quota.load_failed' "$TRACE_LOG" 2>/dev/null)
  for y in $(seq 8 6 $((FOUND_HEIGHT - 8))); do
    xdotool mousemove --window "$FOUND" 60 "$y" click 1
    sleep 0.05
    maps=$(cat "/proc/$APP_PID/maps") || fail "the program ended"
    mapped=$(grep -oE "/[^ ]*($TLS_LIBRARIES|$MEDIA)[^ ]*" <<<"$maps" | sort -u)
    [ -z "$mapped" ] || fail "visiting the pages loaded"$'\n'"$mapped"
  done
  grep -q libQt6Widgets "/proc/$APP_PID/maps" || fail "the maps read are not the program's"
  # The failure is told once the request is over: whatever it loaded is in.
  wait_for 30 quota_asked || fail "the Models page asked for no quota"
  mapped=$(grep -oE "/[^ ]*($TLS_LIBRARIES)[^ ]*" "/proc/$APP_PID/maps" | sort -u)
  [ -z "$mapped" ] || fail "the quota request loaded"$'\n'"$mapped"
  kill -9 "$APP_PID"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}
quota_asked() { [ "$(grep -c 'cloud_quota.load_failed' "$TRACE_LOG" 2>/dev/null)" -gt "${QUOTAS_BEFORE:-0}" ]; }

visit_every_page
echo "1 passed, 0 failed"
