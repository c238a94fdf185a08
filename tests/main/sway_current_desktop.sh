#!/bin/bash
# The program on sway as Debian ships it: sway headless with XWayland, from
# a Debian root (debian_root.sh: sway 1.10 from Debian 13, sway 1.12 from
# sid), the program built here started on the host as a user starts it,
# with the recognition-server stand-in. sway's own key binding runs
# "parlovance dictate --press" and "--release" on a hold of Ctrl+Space from
# a virtual keyboard, while a tone plays into the microphone. Ten
# dictations held so go into a native GTK field on Wayland that reads the
# clipboard at every change, beside a clipboard watcher doing the same
# through data control and cliphist keeping a history, and ten into foot;
# each round the user copies a rich line, which must come back type by type
# and never be pasted, and every result is told truly; one more into foot
# while the user's clipboard holds a 100 MiB text. After quit the
# clipboard (that text) is still the user's, byte for byte; cliphist's history holds the user's copies
# and, where the wl-paste feeding it tells it of the secret mark (from
# wl-clipboard 2.3: sid), no dictated text. Last, at another start, a 4K
# picture copied in a Qt field on Wayland comes back in every format after
# a dictation held there and after quit. The compositor's globals are told
# (which data control it offers).
#
#   sway_current_desktop.sh sway110|sway112 PROGRAM FAKES_DIR DECRYPT_CONFIG_PY
set -u

DESKTOP=$1
EXE=$2
FAKES=$3
DECRYPT=$4
# What differs between the sways: the Debian suite and the words spoken.
case $DESKTOP in
  sway110) SUITE=trixie SPOKEN="sway one ten words" ;;
  sway112) SUITE=sid SPOKEN="sway one twelve words" ;;
  *) echo "sway_current_desktop: unknown desktop '$DESKTOP'" >&2; exit 2 ;;
esac
export PV_CD_SUITE=$SUITE
TEST_NAME=${DESKTOP}_desktop
ROUNDS=${PV_CURRENT_ROUNDS:-10}
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
GI_PYTHON=/usr/bin/python3  # Debian's, which has GTK's bindings

. "$SUPPORT/real_program.sh"
. "$SUPPORT/desktop_session.sh"
. "$SUPPORT/current_desktop.sh"
. "$SUPPORT/current_desktop_rounds.sh"
. "$SUPPORT/sway_session.sh"
fail() { fail_with_logs "$TEST_NAME" 30 "$@"; }

need_tools dbus-daemon gdbus setpriv python3 pulseaudio pactl paplay swaymsg wl-copy wl-paste sqlite3
"$GI_PYTHON" -c 'import gi; gi.require_version("Gtk", "3.0"); from gi.repository import Gtk' 2>/dev/null ||
  fail "GTK's Python bindings are missing (scripts/install-deps.sh installs them)"
[ -x "$EXE" ] || fail "no program at $EXE"
[ -x "$FAKES/virtual_keyboard" ] && [ -x "$FAKES/rich_copy" ] || fail "no virtual_keyboard or rich_copy in $FAKES"
enter_current_desktop "$DESKTOP" "$0" "$@"

# ---- sway in the root -----------------------------------------------------------------
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
unset WAYLAND_DISPLAY DISPLAY XAUTHORITY QT_QPA_PLATFORM
# A bus that activates nothing: the session has no portal.
start_root_session_bus

# sway runs in the root and the program on the host: the "parlovance" that
# sway's bindings run in the root hands its words over a pipe to a relay
# here, which runs the program with them as sway would have, each on its own.
open_line_pipe bindings
mkdir -p "$WORK/bin" && cat >"$WORK/bin/parlovance" <<EOS && chmod 755 "$WORK/bin/parlovance" ||
#!/bin/sh
printf '%s\n' "\$*" >'$RWORK/bindings.in'
EOS
  fail "cannot write the bindings' command"
cat >"$WORK/sway.conf" <<CONF
xwayland force
output HEADLESS-1 resolution 1280x800 position 0 0
default_border none
focus_on_window_activation focus
exec sh -c 'echo "\$DISPLAY" > "\$XDG_RUNTIME_DIR/display.part" && mv "\$XDG_RUNTIME_DIR/display.part" "\$XDG_RUNTIME_DIR/display"'
bindsym --no-repeat Ctrl+space exec $RWORK/bin/parlovance dictate --press
bindsym --release Ctrl+space exec $RWORK/bin/parlovance dictate --release
CONF
start_in_root sway env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 sway -c "$RWORK/sway.conf"
sway_up() { test -s "$XDG_RUNTIME_DIR/display" && ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock >/dev/null 2>&1; }
wait_for 60 sway_up || fail "sway did not start with its XWayland"
DISPLAY=$(cat "$XDG_RUNTIME_DIR/display")
WAYLAND_DISPLAY=$(cd "$XDG_RUNTIME_DIR" && ls wayland-* | grep -v lock | head -n 1)
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -n 1)
export DISPLAY WAYLAND_DISPLAY SWAYSOCK
wait_for 30 test -S "/tmp/.X11-unix/X${DISPLAY#:}" || fail "XWayland's socket did not show"
run_in_root version sway --version
echo "$TEST_NAME: $(cat "$WORK"/version-*.out) with XWayland $DISPLAY"

# The compositor's globals, as a client sees them.
sway_globals() {
  WAYLAND_DEBUG=1 wl-paste --list-types 2>&1 >/dev/null |
    sed -n 's/.*wl_registry@[0-9]*\.global([0-9]*, "\([^"]*\)", \([0-9]*\)).*/\1 \2/p' | sort -u
}
GLOBALS=$(sway_globals)
echo "$TEST_NAME: globals: $(echo "$GLOBALS" | tr '\n' ' ')"
data_control() { grep "data_control" <<<"$GLOBALS" | tr '\n' ' '; }
echo "$TEST_NAME: data control offered: $(data_control)(ext-data-control-v1:" \
  "$(grep -q '^ext_data_control_manager_v1 ' <<<"$GLOBALS" && echo offered || echo not offered))"
check "sway offers wlr data control, the virtual keyboard and foreign toplevels" \
  grep -qz 'zwlr_data_control_manager_v1.*zwlr_foreign_toplevel_manager_v1.*zwp_virtual_keyboard_manager_v1' <<<"$GLOBALS"

# ---- the keyboard, the windows, the user's clipboard and its watcher -----------------
start_line_helper keyboard "$FAKES/virtual_keyboard" || fail "sway gave the test no virtual keyboard"
press_keys() { send_lines keyboard "$@"; }

start_terminal foot foot || fail "foot did not start"
terminal_stale() { terminal_text | grep -c "gtk-[0-9]\|foot-[0-9]"; }
GDK_BACKEND=wayland "$GI_PYTHON" "$SUPPORT/gtk_paste_target.py" --read-on-change </dev/null >"$WORK/gtk-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -qs "^window" "$WORK/gtk-target.out" || fail "the GTK window on Wayland did not show"
gtk_count() { grep "^text " "$WORK/gtk-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
gtk_stale() { grep "^text " "$WORK/gtk-target.out" | grep -c "gtk-[0-9]\|foot-[0-9]"; }

# The user copies HTML, text and a PNG in another program, as clipboard
# tools do through data control; the watcher, as the wlroots desktops'
# clipboard managers do, reads every change.
mkdir -p "$WORK/rich"
copy_rich() {
  "$FAKES/rich_copy" "$1" >"$WORK/rich/$1" 2>&1 &
  PIDS+=($!)
  wait_for 10 grep -qs "^owner" "$WORK/rich/$1"
}
user_clipboard_types() { wayland_clipboard_types; }
wl-copy -- "before the watcher" || fail "wl-copy failed"
"$GI_PYTHON" "$SUPPORT/clipboard_watcher.py" --data-control >"$WORK/watcher.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -qs "^watching" "$WORK/watcher.out" || fail "the clipboard watcher did not start"
start_cliphist

# ---- the program, and sway's bindings relayed to it -------------------------------------
set_up_desktop_program "$WORK" "$FAKES" "$DECRYPT"
write_binding_command "$WORK/host-bin/parlovance" || fail "cannot write the program's command"
relay_bindings() {
  local line words
  while read -r line <&"${LINE_PIPE_FD[bindings]}"; do
    read -ra words <<<"$line"
    "$WORK/host-bin/parlovance" "${words[@]}" &
  done
}
relay_bindings &
PIDS+=($!)
start_and_wait_for 90 || fail "the second start did not finish"
roads=$(events | grep -o '"event": *"session.roads".*' | tail -n 1)
echo "$TEST_NAME: roads: $(grep -o '"\(data_control\|virtual_keyboard\|toplevels\|x11_clipboard\|hotkey_road\|paste_road\)": *[^,}]*' <<<"$roads" | tr '\n' ' ')"

# A round held through sway's binding: the press command's words in
# WORK/NAME-start.out, the release's in WORK/NAME-stop.out and its exit
# code in STOP_CODE; fails when no recording started.
dictate_round() {
  local name=$1 presses releases started_before last
  presses=$(binding_answers --press)
  releases=$(binding_answers --release)
  started_before=$(count_events recording.started)
  hold_key_with_tone "$started_before"
  pressed() { [ "$(binding_answers --press)" -gt "$presses" ]; }
  wait_for 10 pressed && cp "$(last_binding_answer --press).out" "$WORK/$name-start.out"
  [ "$(count_events recording.started)" -gt "$started_before" ] || return 1
  released() { [ "$(binding_answers --release)" -gt "$releases" ]; }
  if ! wait_for 30 released; then
    echo "(the release command did not answer)" >"$WORK/$name-stop.out"
    STOP_CODE=124
    return 0
  fi
  last=$(last_binding_answer --release)
  cp "$last.out" "$WORK/$name-stop.out"
  STOP_CODE=$(cat "$last.code")
}

# ---- ten held dictations into the GTK field, ten into foot ------------------------------
recordings_before=$(count_events recording.started)
sway_focus app_id gtk_paste_target.py
rounds_into gtk gtk_count "GTK field" gtk_stale
check "the GTK field read the dictations as the clipboard changed" grep -q "^read .*$SPOKEN" "$WORK/gtk-target.out"
check "the clipboard watcher read the dictations" grep -q "^read .*$SPOKEN" "$WORK/watcher.out"
sway_focus app_id foot
rounds_into foot terminal_count "foot" terminal_stale
copy_large() { wl-copy <"$1"; }
large_round_into foot terminal_count "foot"
tell_terminal_bytes
echo "$TEST_NAME: the user's clipboard offered: $(cut -d' ' -f1 <<<"$LAST_USER_CLIPBOARD" | tr '\n' ' ')"

# sway ran our press and release commands for every hold, each answered as
# it should, and each hold gave one recording.
HOLDS=$(($(count_events recording.started) - recordings_before))
ran_each() { [ "$(binding_answers --press)" -eq "$HOLDS" ] && [ "$(binding_answers --release)" -eq "$HOLDS" ]; }
check "sway ran a press and a release for each of $HOLDS holds, and each answered" ran_each
wrong=$(wrong_binding_answer)
check "every press and release answered as it should${wrong:+ (not: $wrong)}" [ -z "$wrong" ]
check "each hold gave one recording: $HOLDS of $((ROUNDS * 2 + 1))" [ "$HOLDS" -eq $((ROUNDS * 2 + 1)) ]
check "every text went through data control and our virtual keyboard" \
  [ "$(road_writes virtual_keyboard)" -eq "$HOLDS" ]
DB=$(find "$DATA" -name history.db -print -quit)
[ -n "$DB" ] && echo "$TEST_NAME: History marks (typed|reason): $(sqlite3 -readonly "$DB" "SELECT typed, not_typed_reason FROM transcriptions;" | sort | uniq -c | tr -s ' \n' ' ')"
[ -n "$DB" ] && check "History marks no delivered text not typed" [ "$(history_rows "typed = 0")" -eq 0 ]

# ---- after quit: the user's clipboard, kept until the next copy ------------------------------
quit_app
after_quit() { [ "$(user_clipboard_types)" = "$LAST_USER_CLIPBOARD" ]; }
wait_for 5 after_quit
check "the user's clipboard still there type by type after quit" after_quit
tell_clipboard_after_quit
keepers() { pgrep -f -- "--keep-clipboard " | wc -l; }
check "one keeper serves it" [ "$(keepers)" -eq 1 ]
wl-copy -- "copied later"
no_keeper() { [ "$(keepers)" -eq 0 ]; }
wait_for 10 no_keeper
check "the keeper lets go at the next copy" no_keeper
check_cliphist_history "gtk-[0-9]\|foot-[0-9]"

# ---- a 4K picture copied in a Qt field, back after a dictation and after quit -------
start_and_wait_for 90 || fail "the start for the picture did not finish"
focus_qt_field() { sway_focus app_id rich_field; }
start_qt_field || fail "the Qt field did not show"
PIDS+=($QT_FIELD_PID)
image_round_into qt field_count "Qt field"
kill "$QT_FIELD_PID" && wait "$QT_FIELD_PID" 2>/dev/null
quit_app
check_kept_after_quit "a 4K picture" 24576 image_types
finish_checks
