#!/bin/bash
# The user's clipboard on ext data control, and dictated text kept out of
# clipboard managers' history: sway 1.12 headless with XWayland from the
# Debian sid root (debian_root.sh sid), which offers both the wlr and the
# ext data control, the program built here started on the host as a user
# starts it, with the recognition-server stand-in. Beside it run the
# clipboard managers of the wlroots desktops, from the root: cliphist fed by
# wl-paste --watch, and CopyQ. Dictations held through sway's own binding go
# into a native GTK field that reads the clipboard at every change; before
# each the user copies a rich line, which must come back type by type. Every
# text must have gone through ext data control, the managers' history must
# hold the user's copies and never a dictated text, and after quit the
# clipboard is still the user's. With PV_DATA_CONTROL=ext_only the program
# meets sway through a socket that hides the wlr data control, as KWin 6.7
# offers the ext one alone; the test's own clients see sway as it is.
#
#   data_control_clipboard.sh PROGRAM FAKES_DIR DECRYPT_CONFIG_PY
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
TEST_NAME=data_control_clipboard
ROUNDS=${PV_CURRENT_ROUNDS:-4}
SPOKEN="sway one ten words"
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
GI_PYTHON=/usr/bin/python3  # Debian's, which has GTK's bindings
export PV_CD_SUITE=sid

. "$SUPPORT/real_program.sh"
. "$SUPPORT/desktop_session.sh"
. "$SUPPORT/current_desktop.sh"
. "$SUPPORT/current_desktop_rounds.sh"
. "$SUPPORT/sway_session.sh"
fail() { fail_with_logs "$TEST_NAME" 30 "$@"; }

need_tools dbus-daemon gdbus setpriv python3 pulseaudio pactl paplay swaymsg wl-copy wl-paste
"$GI_PYTHON" -c 'import gi; gi.require_version("Gtk", "3.0"); from gi.repository import Gtk' 2>/dev/null ||
  fail "GTK's Python bindings are missing (scripts/install-deps.sh installs them)"
[ -x "$EXE" ] || fail "no program at $EXE"
[ -x "$FAKES/virtual_keyboard" ] && [ -x "$FAKES/rich_copy" ] || fail "no virtual_keyboard or rich_copy in $FAKES"
enter_current_desktop data-control "$0" "$@"

# ---- sway 1.12 in the root ------------------------------------------------------------
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
unset WAYLAND_DISPLAY DISPLAY XAUTHORITY QT_QPA_PLATFORM
start_root_session_bus

# sway's bindings run in the root; their words go over a pipe to a relay
# here, which runs the program with them.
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
echo "$TEST_NAME: $(cat "$WORK"/version-*.out)"

GLOBALS=$(WAYLAND_DEBUG=1 wl-paste --list-types 2>&1 >/dev/null |
  sed -n 's/.*wl_registry@[0-9]*\.global([0-9]*, "\([^"]*\)", \([0-9]*\)).*/\1 \2/p' | sort -u)
echo "$TEST_NAME: data control offered: $(grep data_control <<<"$GLOBALS" | tr '\n' ' ')"
check "sway offers the ext and the wlr data control" \
  grep -qz 'ext_data_control_manager_v1.*zwlr_data_control_manager_v1' <<<"$GLOBALS"

# The compositor as the program meets it.
PROGRAM_DISPLAY=$WAYLAND_DISPLAY
if [ "${PV_DATA_CONTROL:-}" = ext_only ]; then
  PROGRAM_DISPLAY=wayland-ext-only
  python3 "$SUPPORT/wayland_global_filter.py" "$XDG_RUNTIME_DIR/$PROGRAM_DISPLAY" "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" \
    zwlr_data_control_manager_v1 >"$WORK/filter.out" 2>&1 &
  PIDS+=($!)
  wait_for 10 grep -qs "^listening" "$WORK/filter.out" || fail "the socket that hides the wlr data control did not open"
  SEEN=$(WAYLAND_DISPLAY=$PROGRAM_DISPLAY WAYLAND_DEBUG=1 wl-paste --list-types 2>&1 >/dev/null |
    sed -n 's/.*wl_registry@[0-9]*\.global([0-9]*, "\([^"]*\)", \([0-9]*\)).*/\1 \2/p' | sort -u)
  echo "$TEST_NAME: data control the program meets: $(grep data_control <<<"$SEEN" | tr '\n' ' ')"
  check "the program meets the ext data control alone, as on KWin 6.7" \
    [ "$(grep data_control <<<"$SEEN")" = "ext_data_control_manager_v1 1" ]
fi
start_app() {
  (export WAYLAND_DISPLAY=$PROGRAM_DISPLAY && exec -a "$ENTRY" "$EXE" --background >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
  PIDS+=($APP_PID)
}

# ---- the keyboard, the GTK field, the user's clipboard and the managers ---------------
start_line_helper keyboard "$FAKES/virtual_keyboard" || fail "sway gave the test no virtual keyboard"
press_keys() { send_lines keyboard "$@"; }

GDK_BACKEND=wayland "$GI_PYTHON" "$SUPPORT/gtk_paste_target.py" --read-on-change </dev/null >"$WORK/gtk-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -qs "^window" "$WORK/gtk-target.out" || fail "the GTK window on Wayland did not show"
gtk_count() { grep "^text " "$WORK/gtk-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
gtk_stale() { grep "^text " "$WORK/gtk-target.out" | grep -c "gtk-[0-9]"; }

mkdir -p "$WORK/rich"
copy_rich() {
  "$FAKES/rich_copy" "$1" >"$WORK/rich/$1" 2>&1 &
  PIDS+=($!)
  wait_for 10 grep -qs "^owner" "$WORK/rich/$1"
}
user_clipboard_types() { wayland_clipboard_types; }

# cliphist as its README sets it up, through the root's wl-paste, which
# tells it CLIPBOARD_STATE; and CopyQ's server on Wayland.
start_in_root cliphist wl-paste --watch cliphist store
start_in_root copyq env QT_QPA_PLATFORM=wayland copyq
copyq_up() { run_in_root copyq-up copyq count; }
wait_for 30 copyq_up || fail "CopyQ's server did not answer"
wl-copy -- "copied before the program" || fail "wl-copy failed"
# A manager's history, one entry a line, in WORK/MANAGER-history.txt. Not
# from a subshell: each request to the root is numbered in this one.
read_history() {
  case $1 in
    cliphist) run_in_root cliphist-list cliphist list ;;
    copyq) run_in_root copyq-read copyq eval -- 'for (var i = 0; i < size(); ++i) print(str(read(i)) + "\n")' ;;
  esac || return 1
  cp "$WORK/$1-$([ "$1" = cliphist ] && echo list || echo read)-$REQUESTS.out" "$WORK/$1-history.txt"
}
history_holds() { read_history "$1" && grep -q -- "$2" "$WORK/$1-history.txt"; }
no_dictation_in_history() { ! grep -q -- "$SPOKEN" "$WORK/$1-history.txt"; }
for manager in cliphist copyq; do
  wait_for 10 history_holds "$manager" "copied before the program" ||
    fail "$manager kept no history of a plain copy: $(tr '\n' '|' <"$WORK/$manager-history.txt")"
done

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

# ---- dictations into the GTK field ------------------------------------------------------
sway_focus app_id gtk_paste_target.py
rounds_into gtk gtk_count "GTK field" gtk_stale
ext_writes() {
  grep -o '"event": *"write_completed"[^}]*' "$DATA/system-audio-trace.log" |
    grep -c '"data_control": *"ext_data_control_manager_v1"'
}
check "every text went through ext data control: $(ext_writes) of $ROUNDS" [ "$(ext_writes)" -eq "$ROUNDS" ]
check "the GTK field read the dictations as the clipboard changed" grep -q "^read .*$SPOKEN" "$WORK/gtk-target.out"

for manager in cliphist copyq; do
  read_history "$manager" || fail "$manager's history could not be read"
  echo "$TEST_NAME: $manager's history: $(head -c 400 "$WORK/$manager-history.txt" | tr '\n\t' '| ')"
  check "$manager's history holds the user's copies" grep -q "gtk-$ROUNDS" "$WORK/$manager-history.txt"
  check "$manager's history holds no dictated text" no_dictation_in_history "$manager"
done

# ---- after quit: the user's clipboard, kept until the next copy ------------------------------
quit_app
after_quit() { [ "$(user_clipboard_types)" = "$LAST_USER_CLIPBOARD" ]; }
wait_for 5 after_quit
check "the user's clipboard still there type by type after quit" after_quit
finish_checks
