#!/bin/bash
# The program on a real KDE Plasma 5.27 session: headless KWin with
# XWayland, the real xdg-desktop-portal frontend over xdg-desktop-portal-kde,
# the program started as a user starts it with the recognition-server
# stand-in. Keys go through KWin's fake input, as a keyboard's do. Two
# starts: each binds the shortcuts without KDE's settings window, and a
# press of the shortcut's keys reaches the program. Then ten dictations in a
# row by the toggle command (which a KDE custom shortcut runs) into a native
# Qt window, typed through KDE's RemoteDesktop portal, each with another
# user clipboard that must come back and never be pasted, while a clipboard
# watcher reads every change; five into a native GTK window that reads
# the clipboard whenever it changes, and one hold of the push-to-talk key
# there, started and stopped by the key, and another once the portal was
# restarted, two holds while the portal's frontend alone restarts or stays
# away, and a text of 600 characters into its lines, byte for byte;
# one into xterm; what the command says and what History marks; CopyQ's
# history beside them keeps the user's copies, and so does Klipper's,
# Plasma's own clipboard manager, which must keep no dictated text. Last, a
# 100 MiB text and a 4K picture copied in a Qt field on Wayland, each back
# after a dictation there and after quit.
# KWin refuses root's session, so root runs it all as the test user pvkde.
#
#   kde_desktop.sh PROGRAM FAKES_DIR DECRYPT_CONFIG_PY
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
ROUNDS=${PV_KDE_ROUNDS:-10}
GTK_ROUNDS=${PV_KDE_GTK_ROUNDS:-5}
SPOKEN="plasma six words"
KDE_BACKEND=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
FRONTEND=/usr/libexec/xdg-desktop-portal
TEST_USER=pvkde
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
GI_PYTHON=/usr/bin/python3  # Debian's, which has GTK's bindings

. "$SUPPORT/real_program.sh"
. "$SUPPORT/desktop_session.sh"
. "$SUPPORT/long_dictation.sh"
TEST_NAME=kde_desktop
fail() { fail_with_logs kde_desktop 25 "$@"; }

need_tools kwin_wayland kbuildsycoca5 dbus-daemon gdbus setpriv python3 pulseaudio pactl paplay xterm xclip wl-copy \
  wl-paste sqlite3 copyq klipper
"$GI_PYTHON" -c 'import gi; gi.require_version("Gtk", "3.0"); from gi.repository import Gtk' 2>/dev/null ||
  fail "GTK's Python bindings are missing (scripts/install-deps.sh installs them)"
[ -x "$FAKES/kwin_fake_keys" ] || fail "no kwin_fake_keys in $FAKES"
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
# KWin grants its fake input to programs whose desktop file asks for it,
# once its index knows them.
mkdir -p "$WORK/bin" && cp "$FAKES/kwin_fake_keys" "$WORK/bin/" && grant_kwin_fake_input "$WORK/bin/kwin_fake_keys" ||
  fail "cannot grant the fake keys KWin's fake input"
kbuildsycoca5 >"$WORK/sycoca.out" 2>&1 || fail "kbuildsycoca5 failed"
start_session_bus
printf '#!/bin/sh\necho "$DISPLAY" > "%s/display"\nexec sleep infinity\n' "$WORK" >"$WORK/inner.sh"
chmod 755 "$WORK/inner.sh"
QT_LOGGING_RULES="kwin_*.debug=false" "$WORK/kwin_wayland" --virtual --width 1280 --height 800 \
  --socket "$WAYLAND_DISPLAY" --xwayland --exit-with-session "$WORK/inner.sh" >"$WORK/kwin.out" 2>&1 &
PIDS+=($!)
wait_for 60 test -s "$WORK/display" || fail "KWin did not start its XWayland"
export DISPLAY=$(cat "$WORK/display")
start_line_helper keys "$WORK/bin/kwin_fake_keys" || fail "KWin gave the test no fake input: $(cat "$WORK/keys.out")"
press_keys() { send_lines keys "$@"; }
KEY_LEFTCTRL=29 KEY_SPACE=57

start_portal_backend() {
  start_portal_backend_on_host "$1" org.freedesktop.impl.portal.desktop.kde env QT_QPA_PLATFORM=wayland "$KDE_BACKEND"
}
start_portal_backend backend
start_portal_frontend /usr/share/xdg-desktop-portal/portals/kde.portal

lay_out_desktop_program "$WORK" "$FAKES"

bound_with_press_to_talk() {
  [ "$(events | grep '"event": "hotkeys.portal_bound"' | grep -c '"press_to_talk"')" -ge "$1" ]
}
activated_at_least() { [ "$(count_events hotkey.portal.activated)" -ge "$1" ]; }
deactivated_at_least() { [ "$(count_events hotkey.portal.deactivated)" -ge "$1" ]; }

export PV_FAKE_WHISPER_TEXT=" $SPOKEN"
PV_FAKE_WHISPER_SCRIPT=$(long_dictation_script) || fail "cannot write the stand-in's script"
export PV_FAKE_WHISPER_SCRIPT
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
  # The user presses the shortcut's keys.
  press_keys "d $KEY_LEFTCTRL" "s 60" "d $KEY_SPACE" "s 100" "u $KEY_SPACE" "s 40" "u $KEY_LEFTCTRL" ||
    fail "KWin took no keys"
  wait_for 20 activated_at_least 1 || fail "the shortcut's press never reached the program"
  wait_for 20 deactivated_at_least 1 || fail "the shortcut's release never reached the program"
  quit_app
  # A user who has set the program up.
  plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" ||
    fail "cannot plant the settings of a set-up program"
done
# KDE's BindShortcuts only opens its settings window: never asked for.
grep -q "BindShortcuts called" "$WORK/backend.out" && fail "the program asked KDE to bind its shortcuts again"
wait_for 60 started 1 || fail "no finished start-up"

# Klipper as Plasma runs it, its history long enough for every copy of the
# test.
start_klipper() {
  printf '[General]\nMaxClipItems=200\n' >"$XDG_CONFIG_HOME/klipperrc" || fail "cannot write Klipper's settings"
  QT_QPA_PLATFORM=wayland klipper >"$WORK/klipper.out" 2>&1 &
  PIDS+=($!)
  wait_for 30 on_bus org.kde.klipper || fail "Klipper did not start: $(tail -n 3 "$WORK/klipper.out")"
}
# Every text in Klipper's history, one line each, into HISTORY_TEXT.
klipper_history() {
  HISTORY_TEXT=$("$GI_PYTHON" - <<'PY'
from gi.repository import Gio
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
reply = bus.call_sync("org.kde.klipper", "/klipper", "org.kde.klipper.klipper", "getClipboardHistoryMenu",
                      None, None, Gio.DBusCallFlags.NONE, 10000)
for text in reply.unpack()[0]:
    print(text.replace("\n", " "))
PY
  )
}
# Klipper kept the user's copies (lines matching USER_COPIES) in its
# history and none of the dictated texts (check_manager_history).
#
#   check_klipper_history USER_COPIES
check_klipper_history() {
  local version
  version=$(package_version plasma-workspace)
  version=${version#*:}
  check_manager_history Klipper "Klipper $version" klipper_history "$1" "$(mark_honoured Klipper "$version")"
}

# Clipboard managers' histories, through data control; before the windows.
start_copyq_on_host wayland
start_klipper

# ---- the windows, focused by a KWin script ------------------------------------
"$FAKES/paste_target" --wayland >"$WORK/qt-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^window " "$WORK/qt-target.out" || fail "the Qt window on Wayland did not show"
# A native GTK window that reads the clipboard whenever it changes, as many
# editors do, and clipboard managers beside it that read every change too:
# one through data control, as Klipper does, and an X client, which KWin
# lets see the clipboard while an X window has the focus. No read of
# theirs is the paste.
"$GI_PYTHON" "$SUPPORT/gtk_paste_target.py" --read-on-change --multi-line "$WORK/gtk-field" </dev/null \
  >"$WORK/gtk-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^window" "$WORK/gtk-target.out" || fail "the GTK window did not take the focus"
wl-copy -- "before the watchers" || fail "cannot set the user's clipboard"
"$GI_PYTHON" "$SUPPORT/clipboard_watcher.py" --data-control >"$WORK/watcher.out" 2>&1 &
PIDS+=($!)
GDK_BACKEND=x11 "$GI_PYTHON" "$SUPPORT/clipboard_watcher.py" >"$WORK/x-watcher.out" 2>&1 &
PIDS+=($!)
watching() { grep -qs "^watching" "$WORK/watcher.out" && grep -qs "^watching" "$WORK/x-watcher.out"; }
wait_for 15 watching ||
  fail "the clipboard watchers did not start"
start_xterm

# Activates the window whose class is CLASS.
focus() {
  local script=$WORK/focus-$RANDOM.js
  cat >"$script" <<JS
var cs = workspace.clientList();
for (var i = 0; i < cs.length; i++)
  if (cs[i].resourceClass.toString() == "$1") workspace.activeClient = cs[i];
JS
  run_kwin_script "$script" || fail "KWin did not run the focus script"
}
# A script KWin can read only a second later has run when the call returns.
mkfifo "$WORK/late.js" || fail "cannot make a FIFO"
(sleep 1 && timeout 20 sh -c 'echo "print(\"pvlate ran\");" >"$0"' "$WORK/late.js") &
PIDS+=($!)
run_kwin_script "$WORK/late.js" || fail "KWin did not run the late script"
grep -q "pvlate ran" "$WORK/kwin.out" || fail "the KWin script had not run when its call returned"

qt_count() { grep "^text " "$WORK/qt-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
focus paste_target
for round in $(seq 1 "$ROUNDS"); do dictate_into qt qt_count "$round"; done
! grep -q "user-clipboard" "$WORK/qt-target.out" || fail "the Qt window got a stale clipboard"
echo "kde_desktop: Qt on Wayland: $ROUNDS of $ROUNDS dictations arrived; the command said: $(said qt-1)"
# The chord was Shift+Insert (KWin names no window), so the text went on the
# primary selection too; the user selected nothing, and Klipper, which reads
# every change of it, must not keep the program from giving it back.
primary_given_back() { ! wl-paste --primary --no-newline 2>/dev/null | grep -q -- "$SPOKEN"; }
wait_for 5 primary_given_back ||
  fail "the primary selection still holds the dictated text: '$(wl-paste --primary --no-newline 2>&1 | head -c 80)'"

# The trace's time of the first event NAME at or after the time SINCE, as
# now_ts tells it.
#
#   event_ts NAME SINCE
event_ts() {
  events | grep -- "\"event\": \"$1\"" | grep -o '"ts": "[^"]*"' | cut -d'"' -f4 | sort |
    awk -v since="$2" '$0 >= since { print; exit }'
}
now_ts() { date +%Y-%m-%dT%H:%M:%S.%3N; }
# One hold of Ctrl+Space into WINDOW (COUNTER) for the tone, longer than
# KWin's key repeat delay: one recording, started after the key went down
# and stopped only after it came up, its text there once and told as sent.
# The user lets go of Space first and of Ctrl only once the text is sent:
# the paste chord must not take the held Ctrl for its own.
#
#   hold_into WINDOW COUNTER
hold_into() {
  local window=$1 counter=$2 before started outcomes_before down up start stop
  before=$($counter)
  started=$(count_events recording.started)
  outcomes_before=$(outcomes)
  set_user_clipboard "user-clipboard-$window-hold" || fail "cannot set the user's clipboard"
  press_keys "d $KEY_LEFTCTRL" "s 60" || fail "KWin took no keys"
  down=$(now_ts)
  press_keys "d $KEY_SPACE" || fail "KWin took no keys"
  recording() { [ "$(count_events recording.started)" -gt "$started" ]; }
  wait_for 10 recording || fail "holding the key started no recording"
  paplay --device=pv_test_sink "$TONE" || fail "cannot play the tone"
  up=$(now_ts)
  press_keys "u $KEY_SPACE" || fail "KWin took no keys"
  told() { [ "$(outcomes)" -gt "$outcomes_before" ]; }
  wait_for 30 told || fail "the held dictation told no outcome"
  press_keys "u $KEY_LEFTCTRL" || fail "KWin took no keys"
  arrived() { [ "$($counter)" -gt "$before" ]; }
  wait_for 20 arrived || fail "the held dictation did not arrive in $window"
  [ "$($counter)" -eq $((before + 1)) ] || fail "$window got the held dictation $(($($counter) - before)) times"
  [ "$(count_events recording.started)" -eq $((started + 1)) ] ||
    fail "one hold started $(($(count_events recording.started) - started)) recordings"
  start=$(event_ts recording.started "$down")
  stop=$(event_ts recording.stop_requested "$start")
  [ -n "$start" ] && [[ "$start" < "$up" ]] ||
    fail "the recording started at $start, not while the key was down ($down to $up)"
  [ -n "$stop" ] && [[ ! "$stop" < "$up" ]] || fail "the recording stopped at '$stop', before the key came up at $up"
  last_outcome_sent() {
    grep '"dictation.outcome"' "$DATA/system-audio-trace.log" | tail -n 1 | grep -qE '"(typed|sent)": *true'
  }
  last_outcome_sent || fail "the held dictation arrived but was not told as sent"
  clipboard_back() { [ "$(user_clipboard)" = "user-clipboard-$window-hold" ]; }
  wait_for 10 clipboard_back || fail "the user's clipboard did not come back after the hold: '$(user_clipboard)'"
  echo "kde_desktop: hold: key down $down, recording $start to $stop, key up $up;" \
    "shortcut events: $(events | grep -o '"event": *"hotkey.portal[^"]*"' | sort | uniq -c | tr -s ' \n' ' ')"
}

gtk_count() { grep "^text " "$WORK/gtk-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
focus gtk_paste_target.py
hold_into gtk gtk_count
for round in $(seq 1 "$GTK_ROUNDS"); do dictate_into gtk gtk_count "$round"; done
! grep "^text " "$WORK/gtk-target.out" | grep -q "user-clipboard" || fail "the GTK window got a stale clipboard"
grep -q "^read .*$SPOKEN" "$WORK/gtk-target.out" || fail "the GTK window never read a dictation as it changed"
grep -q "^read .*$SPOKEN" "$WORK/watcher.out" || fail "the clipboard watcher never read a dictation"
echo "kde_desktop: GTK on Wayland: $GTK_ROUNDS of $GTK_ROUNDS dictations and the hold arrived; the command said: $(said gtk-1)"
long_dictation_into long "$WORK/gtk-field" user_clipboard
check_copyq_history_on_host "user-clipboard"
check_klipper_history "user-clipboard"

# An update of xdg-desktop-portal restarts its frontend while the key is
# held; once it does not come back within the hold. Each is one more
# dictation; one the frontend's absence kept from being typed is kept in
# History as not typed.
start_frontend_named() { start_portal_frontend /usr/share/xdg-desktop-portal/portals/kde.portal; }
focus gtk_paste_target.py
writes_before=$(portal_writes)
hold_through_frontend_loss gtk gtk_count "GTK field" back start_frontend_named
hold_through_frontend_loss gtk gtk_count "GTK field" gone start_frontend_named
FRONTEND_WRITES=$(($(portal_writes) - writes_before))
DB=$(find "$DATA" -name history.db -print -quit)
NOT_TYPED=$(history_rows "typed = 0")

# The portal restarted under the program, as a session restarts it: the key
# is given again, without KDE's settings window, and a hold dictates.
binds=$(portal_binds)
restart_portal org.freedesktop.impl.portal.desktop.kde start_portal_frontend /usr/share/xdg-desktop-portal/portals/kde.portal
wait_for 30 bound_since "$binds"
check "after the portal restarted the key was given again ($(events | grep -o '"event": "hotkeys.portal_b[^}]*' | tail -n 1))" \
  bound_since "$binds"
binds_settings() { grep -q "BindShortcuts called" "$WORK/backend-again.out"; }
check "after the portal restarted KDE was not asked to bind the shortcuts (its settings window)" eval '! binds_settings'
# Without the key no hold: the counts at the end leave it out.
RESTART_HOLDS=0
if bound_since "$binds"; then
  hold_into gtk gtk_count
  RESTART_HOLDS=1
fi

focus xterm
# The xterm's text goes by the X clipboard: the user's is set and read there,
# so that KWin's copying between the X and Wayland clipboards, which can
# fail on a busy machine, is not what is checked.
set_user_clipboard() { printf '%s' "$1" | xclip -selection clipboard; }
user_clipboard() { xclip -o -selection clipboard 2>/dev/null; }
# What History marks, and the road the native window's texts took.
xterm_dictated() {
  grep -q "^read .*$SPOKEN" "$WORK/x-watcher.out" || fail "the X clipboard watcher never read the dictation into xterm"
}
# Then the large copies, in a Qt field that KWin gives the focus, read
# through data control.
focus_qt_field() { focus rich_field; }
user_clipboard_types() { wayland_clipboard_types; }
finish_with_xterm kde_desktop $((ROUNDS + GTK_ROUNDS + 4 + RESTART_HOLDS)) "$NOT_TYPED" KDE \
  $((ROUNDS + GTK_ROUNDS + 2 + RESTART_HOLDS + FRONTEND_WRITES))
