#!/usr/bin/env bash
# The Vulkan probe of the real program, on a machine whose only Vulkan
# device is Mesa's software one (lavapipe, from mesa-vulkan-drivers): the
# probe runs in a child, so that once the local server has started no Vulkan
# loader, driver or LLVM is mapped in the program; the software device is
# not taken for a graphics processor and auto mode keeps the processor; the
# tests' switch lets it stand in; without any driver, auto keeps the
# processor too.
#
#   start_vulkan_probe.sh PARLOVANCE FAKES_DIR
#
# Runs on a display of its own (tests/support/xvfb_launch.sh) in a temporary
# home, started under a name ending in ".exe" so that its runtime folder is
# a temporary one holding the recognition-server stand-in.
set -u

EXE=$1
FAKES=$2
VULKAN_LIBRARIES='libvulkan|libLLVM|libvulkan_lvp|libvulkan_intel|libvulkan_radeon|/dri/|libgallium'

# shellcheck source=../support/real_program.sh
. "$(dirname "$0")/../support/real_program.sh"
fail() { fail_with_logs start_vulkan_probe 30 "$@"; }

need_tools pgrep
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -x "$EXE" ] || fail "no program at $EXE"
# Newer Mesa names its device files without the architecture (lvp_icd.json).
ls /usr/share/vulkan/icd.d/lvp_icd*.json >/dev/null 2>&1 ||
  fail "no lavapipe: mesa-vulkan-drivers is missing (scripts/install-deps.sh installs it)"

make_work_folder pv-vulkan

lay_out_program_home "$WORK" "$FAKES" || fail "cannot lay out the home and runtime package from $FAKES"
EVENTS=$DATA/system-audio-trace.log
start_app() {
  (exec -a "$ENTRY" "$EXE" >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
}
# The last line of the trace naming the lifecycle event NAME.
last_event() { cat "$EVENTS"* 2>/dev/null | grep "\"whisper_server.$1\"" | tail -n 1; }
selections() { cat "$EVENTS"* 2>/dev/null | grep -c '"whisper_server.compute_mode_selected"'; }
selected_since() { [ "$(selections)" -gt "$1" ]; }

# One start: the probe's outcome once the local server has been started,
# then the program's maps.
#
#   start_and_check NAME EXPECTED_PROBE EXPECTED_MODE
start_and_check() {
  local name=$1 probe=$2 mode=$3 before mapped line
  before=$(selections)
  start_and_wait_for 60 || fail "$name: no finished start"
  wait_for 60 selected_since "$before" || fail "$name: no compute mode selected within 60 s"
  line=$(last_event gpu_probe_completed)
  grep -qE "$probe" <<<"$line" || fail "$name: the probe answered"$'\n'"$line"$'\n'"expected: $probe"
  line=$(last_event compute_mode_selected)
  grep -qE "\"mode\": *\"$mode\"" <<<"$line" || fail "$name: the mode chosen was"$'\n'"$line"$'\n'"expected: $mode"
  # The local server starts after the probe; the program keeps running.
  sleep 1
  kill -0 "$APP_PID" 2>/dev/null || fail "$name: the program ended"
  mapped=$(grep -oE "/[^ ]*($VULKAN_LIBRARIES)[^ ]*" "/proc/$APP_PID/maps" | sort -u)
  [ -z "$mapped" ] || fail "$name: the program itself mapped"$'\n'"$mapped"
  grep -q libQt6Widgets "/proc/$APP_PID/maps" || fail "$name: the maps read are not the program's"
  kill -9 "$APP_PID"
  wait "$APP_PID" 2>/dev/null
  APP_PID=
}

SOFTWARE='"has_gpu": *false.*"reason": *"device_software_only".*"software_device_name": *"llvmpipe'
start_and_check "lavapipe only" "$SOFTWARE" cpu
PARLOVANCE_TEST_ACCEPT_CPU_VULKAN=1 start_and_check "lavapipe let stand in" \
  '"has_gpu": *true.*"reason": *"available".*"device_name": *"llvmpipe' gpu
# As on a machine without mesa-vulkan-drivers: the loader finds no driver.
VK_ICD_FILENAMES=$WORK/no-driver.json VK_DRIVER_FILES=$WORK/no-driver.json start_and_check "no Vulkan driver" \
  '"has_gpu": *false.*"reason": *"(instance_unavailable_-9|device_missing)".*"device_name": *""' cpu
echo "3 passed, 0 failed"
