#!/usr/bin/env bash
# The program as installed, the playback module in the library folder beside
# its bin/, plays history through that module: the install rules and the
# program's lookup agree. Its clipboard keeper is in that folder too.
#
#   installed_playback.sh CMAKE BUILD_DIR WORK_DIR
set -eu
cmake=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work/home"
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log"
program="$work/prefix/bin/parlovance"
[ -x "$program" ] || { echo "no installed program at $program" >&2; exit 1; }
[ ! -e "$work/prefix/bin/parlovance-playback.so" ] || { echo "the module was installed beside the program" >&2; exit 1; }
module=$(find "$work/prefix" -name parlovance-playback.so)
[ -n "$module" ] || { echo "no module installed:" >&2; cat "$work/install.log" >&2; exit 1; }
# The clipboard keeper goes where the program looks for it too.
[ -x "$(dirname "$module")/parlovance-clipboard-keeper" ] || { echo "no clipboard keeper beside $module" >&2; exit 1; }
status=0
env -u APPDATA -u LOCALAPPDATA HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" \
  XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" XDG_CACHE_HOME="$work/home/cache" \
  TMPDIR="$work/home" "$(dirname "$0")/../support/xvfb_launch.sh" "$program" --smoke-history-playback 2>"$work/stderr" || status=$?
if [ "$status" != 0 ] || grep -q "playback module" "$work/stderr"; then
  echo "the installed program did not play through $module (exit $status):" >&2
  cat "$work/stderr" >&2
  exit 1
fi
rm -rf "$work"
