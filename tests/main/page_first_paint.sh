#!/usr/bin/env bash
# Each page of the setup window paints within a frame of its sidebar
# entry's click, at its first visit: the pages are made while the user reads
# the home page. In a home set up as a user's, with ITEMS history items
# (100,000), the program is started RUNS times (10), its window opened from
# the bubble's menu, and after a pause to read each page is clicked once;
# first_paint times the release of each click to the server's first damage
# report of a drawing across the page beside the sidebar. The median of
# each page is held to BOUND_MS (16), or, where the machine's load keeps the
# Models page itself above that, to the Models page's median of the same
# runs; and every page to the Models page's own time, up to half again and
# 2 ms of jitter.
#
#   page_first_paint.sh PARLOVANCE FAKES_DIR DECRYPT
#
# Runs on a display of its own (tests/support/xvfb_launch.sh).
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
ITEMS=${PV_FIRST_PAINT_ITEMS:-100000}
RUNS=${PV_FIRST_PAINT_RUNS:-10}
BOUND_MS=16
# A page counts as drawn from this far right of the window's left edge.
CONTENT_LEFT=195
# The sidebar entries' middles, from the window's top-left corner.
ENTRY_X=100
declare -A ENTRY_Y=([menu]=95 [assistant]=159 [prompt]=223 [audio_file]=287 [meetings]=351 [model]=415
  [history]=479 [settings]=543)
# Home last: the window opens on it.
PAGES=(model history audio_file meetings assistant prompt settings menu)

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs page_first_paint 25 "$@"; }

need_tools xdotool sqlite3 python3
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

make_work_folder pv-first-paint
lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
start_app() {
  (exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}
start_and_wait_for 60 || fail "no finished first start"
quit_app
plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" || fail "cannot plant the settings"
DB=$(find "$DATA" -name history.db -print -quit)
[ -n "$DB" ] || fail "no history store after the first start"
fill_history "$DB" "$ITEMS" 40 || fail "cannot fill the history"
# The start after the outside write checks and indexes it once; later ones
# find it as their own clean close left it.
start_and_wait_for 120 || fail "no start with the filled history"
quit_app

# The program's shown window at least MIN_WIDTH pixels wide: FOUND,
# FOUND_WIDTH and FOUND_HEIGHT.
shown_window() {
  local min_width=$1 win width height
  FOUND=
  for win in $(xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null); do
    read -r width height < <(xdotool getwindowgeometry --shell "$win" 2>/dev/null |
      sed -n 's/^WIDTH=//p; s/^HEIGHT=//p' | tr '\n' ' ')
    if [ "${width:-0}" -ge "$min_width" ]; then
      FOUND=$win
      FOUND_WIDTH=$width
      FOUND_HEIGHT=$height
      return 0
    fi
  done
  return 1
}

for run in $(seq 1 "$RUNS"); do
  start_and_wait_for 60 || fail "no finished start (run $run)"
  wait_for 30 shown_window 30 || fail "no bubble"
  xdotool mousemove --window "$FOUND" $((FOUND_WIDTH / 2)) $((FOUND_HEIGHT / 2)) click 3
  wait_for 15 shown_window 150 || fail "the bubble's menu did not open"
  xdotool mousemove --window "$FOUND" $((FOUND_WIDTH / 2)) $((FOUND_HEIGHT - 18)) click 1
  wait_for 30 shown_window 400 || fail "the setup window did not open"
  # The user reads the home page meanwhile.
  sleep 3
  for page in "${PAGES[@]}"; do
    ms=$("$FAKES/first_paint" "$FOUND" "$ENTRY_X" "${ENTRY_Y[$page]}" "$CONTENT_LEFT") ||
      fail "the $page page drew nothing after its click (run $run)"
    echo "$page $ms" >>"$WORK/times"
    sleep 0.5
  done
  quit_app
done

# The median of each page's runs, and the verdict.
python3 - "$WORK/times" "$BOUND_MS" <<'PY' || fail "a page painted late"
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    page, ms = line.split()
    times.setdefault(page, []).append(float(ms))
bound = float(sys.argv[2])
medians = {page: statistics.median(values) for page, values in times.items()}
# A machine too busy for the Models page, made ahead as every other, to
# hold the bound: the pages are held to what it took in the same runs.
models = medians["model"]
limit = max(bound, models)
# As fast as the Models page: a page made at its click takes several times it.
like_models = 1.5 * models + 2.0
late = [page for page, ms in medians.items() if ms > min(limit, like_models) and page != "model"]
late += ["model"] if models > limit else []
for page, ms in medians.items():
    print(f"{page}: median {ms:.1f} ms over {len(times[page])} runs"
          f" ({', '.join(f'{v:.1f}' for v in times[page])})" + (" LATE" if page in late else ""))
print(f"bound {limit:.1f} ms" + (" (the Models page's own median)" if limit > bound else "") +
      f", and {like_models:.1f} ms beside the Models page")
sys.exit(1 if late else 0)
PY
echo "1 passed, 0 failed"
