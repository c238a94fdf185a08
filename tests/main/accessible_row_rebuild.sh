#!/usr/bin/env bash
# The real program read by an assistive technology (AT-SPI) while its
# pages change their rows: the window read after a model is chosen with
# "Use this model" and again after Settings' "Clear unused" took the other
# model away and the Models lists were filled anew (the page shorter, its
# scroll bar gone); the program still runs.
#
#   accessible_row_rebuild.sh PARLOVANCE FAKES_DIR
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a
# temporary home, with a session bus of its own that activates nothing and
# the accessibility bus of at-spi2-core on it, turned on as a screen reader
# does. PARLOVANCE is the stand-in program whose record names two models
# (parlovance_with_two_stand_ins).
set -u

EXE=$1
FAKES=$2
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
GI_PYTHON=/usr/bin/python3 # Debian's, which has AT-SPI's bindings
BUS_LAUNCHER=/usr/libexec/at-spi-bus-launcher

# shellcheck source=../support/real_program.sh
. "$SUPPORT/real_program.sh"
# shellcheck source=../support/accessible_set_up.sh
. "$SUPPORT/accessible_set_up.sh"
fail() { fail_with_logs accessible_row_rebuild 30 "$@"; }

need_tools dbus-daemon xdotool "$GI_PYTHON" "$BUS_LAUNCHER"
"$GI_PYTHON" -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
  fail "AT-SPI's Python bindings are missing (scripts/install-deps.sh installs gir1.2-atspi-2.0)"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"

make_work_folder pv-a11y-rows
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  remove_work_folder
}
trap cleanup EXIT

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
# Both models of the program's record installed: one to choose.
cp "$FAKES/models/two/ggml-base-q8_0.bin" "$DATA/models/installed/" || fail "cannot install the second model"
# Freed memory scribbled over, so a read past the end of a list or of a
# widget deleted fails at once.
export GSETTINGS_BACKEND=memory MALLOC_PERTURB_=165

# A window manager, so the window is active and a click gives focus.
openbox >"$WORK/openbox.out" 2>&1 &
PIDS+=($!)
dbus-daemon --config-file="$SUPPORT/private_session_bus.conf" --nofork --print-address=3 3>"$WORK/bus" \
  >"$WORK/bus.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q . "$WORK/bus" || fail "the session bus did not start"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$WORK/bus")
export DBUS_SESSION_BUS_ADDRESS
"$BUS_LAUNCHER" --launch-immediately >"$WORK/a11y-bus.out" 2>&1 &
PIDS+=($!)
ui() { "$GI_PYTHON" "$SUPPORT/accessible_control.py" "$@"; }
wait_for 15 ui enable 2>/dev/null || fail "the accessibility bus did not come up"

# The user starts the program as its menu entry does.
start_app() {
  (exec -a "$ENTRY" "$EXE" >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}
start_and_wait_for 60 || fail "no finished start"
ui_fail() {
  kill -0 "$APP_PID" 2>/dev/null || { wait "$APP_PID"; fail "$1: the program ended ($?)"; }
  ui tree "$APP_PID" >"$WORK/ui-tree.out" 2>&1
  fail "$1: $(tail -n 1 "$WORK/ui.out")"
}
go_through_set_up "$APP_PID" "$WORK/ui.out"
ui press "$APP_PID" "push button" Models >>"$WORK/ui.out" 2>&1 || ui_fail "the Models tab"
ui tree "$APP_PID" >"$WORK/tree-before.out" 2>&1 || ui_fail "the window before the choice"
# The list rebuilds its rows once the second model's check is done: the
# control's place once two readings agree.
settled=
for _ in 1 2 3 4 5 6 7 8 9 10; do
  xy=$(ui where "$APP_PID" "check box" "Use this model" 2>>"$WORK/ui.out") || ui_fail "Use this model"
  [ "$xy" = "$settled" ] && break
  settled=$xy
  sleep 0.5
done
# shellcheck disable=SC2086  # the two numbers
xdotool mousemove $xy click 1
# Chosen: the other installed row now offers itself.
moved() {
  local now
  now=$(ui where "$APP_PID" "check box" "Use this model" 2>>"$WORK/ui.out") && [ "$now" != "$xy" ]
}
wait_for 30 moved || ui_fail "the click chose no model"
ui tree "$APP_PID" >"$WORK/tree-after.out" 2>&1 || ui_fail "the window after the choice"
kill -0 "$APP_PID" 2>/dev/null || ui_fail "the window after the choice"

# The model no longer used cleared from Settings: the Models lists are
# filled again, their old rows deleted.
for control in Settings "Clear unused" "Click again to confirm"; do
  ui press "$APP_PID" "push button" "$control" >>"$WORK/ui.out" 2>&1 || ui_fail "Clear unused"
done
cleared() { [ "$(find "$DATA/models/installed" -name '*.bin' | wc -l)" -eq 1 ]; }
wait_for 30 cleared || fail "Clear unused left $(ls "$DATA/models/installed")"
ui press "$APP_PID" "push button" Models >>"$WORK/ui.out" 2>&1 || ui_fail "the Models tab after the clearing"
ui tree "$APP_PID" >"$WORK/tree-cleared.out" 2>&1 || ui_fail "the window after the clearing"
kill -0 "$APP_PID" 2>/dev/null || ui_fail "the window after the clearing"
echo "1 passed, 0 failed"
