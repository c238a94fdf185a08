#!/bin/bash
# The program on a real KDE Plasma 5.27 session: headless KWin with
# XWayland, the real xdg-desktop-portal frontend over xdg-desktop-portal-kde,
# the program started as a user starts it with the recognition-server
# stand-in. Two starts: each binds the shortcuts without KDE's settings
# window, and a press of the shortcut in kglobalaccel reaches the program.
# Then ten dictations in a row by the toggle command (which a KDE custom
# shortcut runs) into a native Qt window, typed through KDE's RemoteDesktop
# portal, each with another user clipboard that must come back and never be
# pasted, and one into xterm; what the command says and what History marks.
# KWin refuses root's session, so root runs it all as the test user pvkde.
#
#   kde_desktop.sh PROGRAM FAKES_DIR DECRYPT_CONFIG_PY
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
ROUNDS=${PV_KDE_ROUNDS:-10}
SPOKEN="plasma six words"
KDE_BACKEND=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
FRONTEND=/usr/libexec/xdg-desktop-portal
TEST_USER=pvkde
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin

. "$(dirname "$0")/../support/real_program.sh"
. "$(dirname "$0")/../support/desktop_session.sh"
fail() { fail_with_logs kde_desktop 25 "$@"; }

need_tools kwin_wayland dbus-daemon gdbus setpriv python3 pulseaudio pactl paplay xterm wl-copy wl-paste sqlite3
[ -x "$KDE_BACKEND" ] || fail "xdg-desktop-portal-kde is missing (scripts/install-deps.sh installs it)"
[ -x "$FRONTEND" ] || fail "xdg-desktop-portal is missing (scripts/install-deps.sh installs it)"
[ -x "$EXE" ] || fail "no program at $EXE"

run_as_test_user "$TEST_USER" "$0" "$@"

start_session_folder kde
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
export WAYLAND_DISPLAY=pvkde-$$
unset DISPLAY QT_QPA_PLATFORM

# The installed kwin_wayland carries a file capability, which a session
# without it may not execute; a plain copy runs.
cp "$(command -v kwin_wayland)" "$WORK/kwin_wayland" || fail "cannot copy kwin_wayland"
start_session_bus
printf '#!/bin/sh\necho "$DISPLAY" > "%s/display"\nexec sleep infinity\n' "$WORK" >"$WORK/inner.sh"
chmod 755 "$WORK/inner.sh"
QT_LOGGING_RULES="kwin_*.debug=false" "$WORK/kwin_wayland" --virtual --width 1280 --height 800 \
  --socket "$WAYLAND_DISPLAY" --xwayland --exit-with-session "$WORK/inner.sh" >"$WORK/kwin.out" 2>&1 &
PIDS+=($!)
wait_for 60 test -s "$WORK/display" || fail "KWin did not start its XWayland"
export DISPLAY=$(cat "$WORK/display")

QT_QPA_PLATFORM=wayland "$KDE_BACKEND" >"$WORK/backend.out" 2>&1 &
PIDS+=($!)
wait_for 30 on_bus org.freedesktop.impl.portal.desktop.kde || fail "xdg-desktop-portal-kde did not start"
start_portal_frontend /usr/share/xdg-desktop-portal/portals/kde.portal

lay_out_desktop_program "$WORK" "$FAKES"

bound_with_press_to_talk() {
  [ "$(events | grep '"event": "hotkeys.portal_bound"' | grep -c '"press_to_talk"')" -ge "$1" ]
}
activated_at_least() { [ "$(count_events hotkey.portal.activated)" -ge "$1" ]; }

export PV_FAKE_WHISPER_TEXT=" $SPOKEN"
start_test_sound_server "$WORK" || fail "the sound server did not start with its null sink as the microphone"
PIDS+=($PULSE_PID)
TONE=$WORK/tone.wav
write_tone "$TONE" 2

# ---- the shortcut portal, at two starts ---------------------------------------
for run in 1 2; do
  start_app
  wait_for 90 bound_with_press_to_talk "$run" ||
    fail "start $run: the portal bound no hold-to-talk shortcut: $(events | grep hotkeys.portal_bind | tail -n 1)"
  [ "$run" -eq 2 ] && break
  # kglobalaccel runs the shortcut as a key press does.
  gdbus call --session -d org.kde.kglobalaccel -o /component/parlovance_shortcuts \
    -m org.kde.kglobalaccel.Component.invokeShortcut press_to_talk >/dev/null ||
    fail "kglobalaccel does not know our shortcuts"
  wait_for 20 activated_at_least 1 || fail "the shortcut's press never reached the program"
  quit_app
  # A user who has set the program up.
  plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" ||
    fail "cannot plant the settings of a set-up program"
done
# KDE's BindShortcuts only opens its settings window: never asked for.
grep -q "BindShortcuts called" "$WORK/backend.out" && fail "the program asked KDE to bind its shortcuts again"
wait_for 60 started 1 || fail "no finished start-up"

# ---- the windows, focused by a KWin script ------------------------------------
"$FAKES/paste_target" --wayland >"$WORK/qt-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^window " "$WORK/qt-target.out" || fail "the Qt window on Wayland did not show"
start_xterm

# Activates the window whose class is CLASS.
focus() {
  local script=$WORK/focus-$RANDOM.js name=pvfocus$RANDOM
  cat >"$script" <<JS
var cs = workspace.clientList();
for (var i = 0; i < cs.length; i++)
  if (cs[i].resourceClass.toString() == "$1") workspace.activeClient = cs[i];
JS
  gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.loadScript "$script" "$name" >/dev/null &&
    gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.start >/dev/null ||
    fail "KWin did not run the focus script"
  gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.unloadScript "$name" >/dev/null
}

qt_count() { grep "^text " "$WORK/qt-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
focus paste_target
for round in $(seq 1 "$ROUNDS"); do dictate_into qt qt_count "$round"; done
! grep -q "user-clipboard" "$WORK/qt-target.out" || fail "the Qt window got a stale clipboard"
echo "kde_desktop: Qt on Wayland: $ROUNDS of $ROUNDS dictations arrived; the command said: $(said qt-1)"

focus xterm
# The xterm's text goes by the X clipboard: the user's is set and read there,
# so that KWin's copying between the X and Wayland clipboards, which can
# fail on a busy machine, is not what is checked.
set_user_clipboard() { printf '%s' "$1" | xclip -selection clipboard; }
user_clipboard() { xclip -o -selection clipboard 2>/dev/null; }
# What History marks, and the road the native window's texts took.
finish_with_xterm kde_desktop $((ROUNDS + 1)) 0 KDE
