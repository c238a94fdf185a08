#!/bin/bash
# The program on a real GNOME 43 session: headless mutter with XWayland, the
# real xdg-desktop-portal frontend over xdg-desktop-portal-gnome (on X11, so
# its consent dialog is an X window that clicks answer), the program started
# as a user starts it with the recognition-server stand-in. GNOME has no
# shortcut portal: its custom shortcut runs the toggle command, as here.
# First a dictation whose keyboard consent the user refuses: nothing typed,
# the user's clipboard untouched, and the command and History say so. At the
# next start the user consents, and ten dictations in a row go into a native
# GTK window through GNOME's RemoteDesktop portal, each with another user
# clipboard that must come back and never be pasted, the window and a
# clipboard watcher reading every change, and a text of 600 characters
# into its lines, byte for byte; then one each into GNOME Terminal, a Qt
# window on Wayland and xterm, and one after the portal restarted. CopyQ's
# history beside them keeps the user's copies. Last, a 100 MiB text and a
# 4K picture copied in a Qt field on Wayland, each back after a dictation
# there and after quit.
# mutter refuses root's session, so root runs it all as the test user pvgnome.
#
#   gnome_desktop.sh PROGRAM FAKES_DIR DECRYPT_CONFIG_PY
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
ROUNDS=${PV_GNOME_ROUNDS:-10}
SPOKEN="mutter six words"
GNOME_BACKEND=/usr/libexec/xdg-desktop-portal-gnome
TEST_USER=pvgnome
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
GI_PYTHON=/usr/bin/python3  # Debian's, which has GTK's bindings

. "$SUPPORT/real_program.sh"
. "$SUPPORT/desktop_session.sh"
. "$SUPPORT/long_dictation.sh"
TEST_NAME=gnome_desktop
fail() { fail_with_logs gnome_desktop 25 "$@"; }

need_tools mutter dbus-daemon gdbus setpriv python3 pulseaudio pactl paplay xterm xclip xdotool xprop sqlite3 gnome-terminal \
  copyq
[ -x "$GNOME_BACKEND" ] || fail "xdg-desktop-portal-gnome is missing (scripts/install-deps.sh installs it)"
[ -x /usr/libexec/xdg-desktop-portal ] || fail "xdg-desktop-portal is missing (scripts/install-deps.sh installs it)"
"$GI_PYTHON" -c 'import gi; gi.require_version("Gtk", "3.0"); from gi.repository import Gtk' 2>/dev/null ||
  fail "GTK's Python bindings are missing (scripts/install-deps.sh installs them)"
[ -x "$EXE" ] || fail "no program at $EXE"

run_as_test_user "$TEST_USER" "$0" "$@"

start_session_folder gnome
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=memory
export WAYLAND_DISPLAY=pvgnome-$$
unset DISPLAY XAUTHORITY QT_QPA_PLATFORM

# GNOME Terminal's server is started by the bus, as in a user's session.
start_session_bus org.gnome.Terminal
# mutter starts this once XWayland answers, and leaves it behind when it ends.
cat >"$WORK/inner.sh" <<INNER
#!/bin/sh
echo "\$XAUTHORITY" > "$WORK/xauthority"
echo \$\$ > "$WORK/inner.pid"
echo "\$DISPLAY" > "$WORK/display.part" && mv "$WORK/display.part" "$WORK/display"
exec sleep infinity
INNER
chmod 755 "$WORK/inner.sh"
mutter --headless --wayland --virtual-monitor 1280x800 --wayland-display "$WAYLAND_DISPLAY" -- "$WORK/inner.sh" \
  >"$WORK/mutter.out" 2>&1 &
PIDS+=($!)
wait_for 60 test -s "$WORK/display" || fail "mutter did not start its XWayland"
PIDS+=($(cat "$WORK/inner.pid"))
# XWayland lets in only the holders of mutter's cookie.
DISPLAY=$(cat "$WORK/display") XAUTHORITY=$(cat "$WORK/xauthority")
export DISPLAY XAUTHORITY

start_portal_backend() {
  start_portal_backend_on_host "$1" org.freedesktop.impl.portal.desktop.gnome env GDK_BACKEND=x11 "$GNOME_BACKEND"
}
start_portal_backend backend
start_portal_frontend /usr/share/xdg-desktop-portal/portals/gnome.portal

# A keyboard on the seat, as a user's: without one no window has the focus.
start_line_helper keyboard "$GI_PYTHON" "$SUPPORT/mutter_keyboard.py" || fail "mutter gave the seat no keyboard"
press_keys() { send_lines keyboard "$@"; }

# The user copies in the window that has the focus: the GTK window's own
# clipboard while it has it, xterm's (an X one) after. wl-copy would need
# the focus on mutter.
copy_in_gtk() {
  local copied
  copied=$(grep -c "^copied " "$WORK/gtk-target.out")
  echo "copy $1" >&3 || return 1
  wait_for 5 eval '[ "$(grep -c "^copied " "$WORK/gtk-target.out")" -gt "$copied" ]'
}
copy_in_x() { printf '%s' "$1" | xclip -selection clipboard; }
set_user_clipboard() { copy_in_gtk "$1"; }
user_clipboard() { xclip -o -selection clipboard 2>/dev/null; }

# A first start makes the settings; the user has set the program up.
PV_FAKE_WHISPER_SCRIPT=$(long_dictation_script) || fail "cannot write the stand-in's script"
export PV_FAKE_WHISPER_SCRIPT
set_up_desktop_program "$WORK" "$FAKES" "$DECRYPT"

# GNOME's consent dialog: 622x422, the switch "Allow remote interaction" at
# (490,128), blue at its left end once on, Share at (515,77), Cancel at
# (108,77). A click before the dialog is drawn is lost: the switch is looked
# at before Share.
switch_on() {
  GDK_BACKEND=x11 "$GI_PYTHON" - "$1" <<'PY'
import sys, gi
gi.require_version("Gdk", "3.0"); gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11
window = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(sys.argv[1]))
r, g, b = Gdk.pixbuf_get_from_window(window, 475, 128, 1, 1).get_pixels()[:3]
sys.exit(0 if b > r + 60 else 1)
PY
}
answer_consent() {
  local dialog try
  # xdotool ends on an X error (BadWindow) when a window goes away while it
  # looks: such a search saw nothing either way and is made again.
  find_dialog() { dialog=$(xdotool search --onlyvisible --name '^Remote desktop$' 2>/dev/null | head -n 1) && [ -n "$dialog" ]; }
  wait_for 90 find_dialog || { echo "no consent dialog" >"$WORK/consent.out"; return 1; }
  dialog_gone() {
    local out
    out=$(xdotool search --onlyvisible --name '^Remote desktop$' 2>&1) && return 1
    [[ "$out" != *"X Error"* ]]
  }
  for try in $(seq 1 20); do
    sleep 0.3
    if [ "$1" = cancel ]; then
      xdotool mousemove --window "$dialog" 108 77 click 1
    elif ! switch_on "$dialog"; then
      xdotool mousemove --window "$dialog" 490 128 click 1
      continue
    else
      xdotool mousemove --window "$dialog" 515 77 click 1
    fi
    wait_for 2 dialog_gone && { echo "answered $1 at try $try" >"$WORK/consent.out"; return 0; }
  done
  echo "the consent dialog stayed" >"$WORK/consent.out"
  return 1
}

# ---- CopyQ and the GTK window ---------------------------------------------------
# A clipboard manager's history, on XWayland, whose clipboard mutter fills
# from Wayland's; before the window, which takes the focus from its window.
start_copyq_on_host xcb
mkfifo "$WORK/gtk-commands" && exec 3<>"$WORK/gtk-commands" || fail "no pipe to the GTK window"
# It reads the clipboard whenever it changes, and so does a clipboard
# manager beside it (an X client): neither read is the paste.
"$GI_PYTHON" "$SUPPORT/gtk_paste_target.py" --read-on-change --multi-line "$WORK/gtk-field" <"$WORK/gtk-commands" \
  >"$WORK/gtk-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^window" "$WORK/gtk-target.out" || fail "the GTK window did not take the focus"
GDK_BACKEND=x11 "$GI_PYTHON" "$SUPPORT/clipboard_watcher.py" >"$WORK/watcher.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -qs "^watching" "$WORK/watcher.out" || fail "the clipboard watcher did not start"
gtk_count() { grep "^text " "$WORK/gtk-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }

# ---- the user refuses the keyboard ----------------------------------------------
start_and_wait_for 90 || fail "the second start did not finish"
set_user_clipboard "user-clipboard-refused"
answer_consent cancel &
CONSENT_PID=$!
PIDS+=($CONSENT_PID)
toggle_dictation refused "$TONE" 1 || fail "the refused dictation did not listen: $(cat "$WORK/refused-start.out")"
wait "$CONSENT_PID" || fail "the consent dialog did not show"
echo "gnome_desktop: refused: the command ended with $STOP_CODE and said: $(said refused)"
[ "$STOP_CODE" -ne 0 ] || fail "the refused dictation's command ended with 0"
said refused | grep -q "did not allow Parlovance to use the keyboard" ||
  fail "the command did not say that the keyboard was refused"
check_history gnome_desktop 1
[ "$(history_rows "typed = 0")" -eq 1 ] || fail "History marks the refused dictation typed"
[ "$(gtk_count)" -eq 0 ] || fail "the refused dictation was typed"
[ "$(user_clipboard)" = "user-clipboard-refused" ] || fail "the refusal changed the user's clipboard: '$(user_clipboard)'"
quit_app

# ---- the user consents; ten dictations into the GTK window, one into xterm -------
start_and_wait_for 90 || fail "the third start did not finish"
answer_consent share &
CONSENT_PID=$!
PIDS+=($CONSENT_PID)
for round in $(seq 1 "$ROUNDS"); do dictate_into gtk gtk_count "$round"; done
wait "$CONSENT_PID" || fail "the consent dialog did not show"
! grep "^text " "$WORK/gtk-target.out" | grep -q "user-clipboard" || fail "the GTK window got a stale clipboard"
echo "gnome_desktop: GTK on Wayland: $ROUNDS of $ROUNDS dictations arrived; the command said: $(said gtk-1)"
grep -q "^read .*$SPOKEN" "$WORK/watcher.out" || fail "the clipboard watcher never read a dictation: the rounds met no watcher"
long_dictation_into long "$WORK/gtk-field" user_clipboard

# A real terminal on Wayland: GNOME names no window, so the chord must paste
# in terminals as in fields.
TERMINAL_OUT=$WORK/terminal-text
# Its server, started by the bus, refuses a locale that is not UTF-8.
gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
  -m org.freedesktop.DBus.UpdateActivationEnvironment "{'LANG': 'C.UTF-8'}" >/dev/null ||
  fail "cannot give the bus's services a UTF-8 locale"
LANG=C.UTF-8 gnome-terminal --wait -- sh -c 'stty -icanon -echo; : > "$0.ready"; exec cat > "$0"' "$TERMINAL_OUT" \
  >"$WORK/terminal.out" 2>&1 &
PIDS+=($!)
wait_for 30 test -e "$TERMINAL_OUT.ready" || fail "GNOME Terminal did not start: $(cat "$WORK/terminal.out")"
terminal_count() { grep -o -- "$SPOKEN" "$TERMINAL_OUT" 2>/dev/null | wc -l; }
# The GTK window has no focus now, so mutter refuses its copy: xclip copies.
set_user_clipboard() { copy_in_x "$1"; }
dictate_into terminal terminal_count 1
! grep -q $'\x16' "$TERMINAL_OUT" || fail "GNOME Terminal got a bare Ctrl+V"
echo "gnome_desktop: GNOME Terminal: the dictation arrived; the command said: $(said terminal-1)"

# And a Qt field, native on Wayland, takes the same chord.
"$FAKES/paste_target" --wayland >"$WORK/qt-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^window " "$WORK/qt-target.out" || fail "the Qt window on Wayland did not show"
qt_count() { grep "^text " "$WORK/qt-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
dictate_into qt qt_count 1
echo "gnome_desktop: Qt on Wayland: the dictation arrived; the command said: $(said qt-1)"
check_copyq_history_on_host "user-clipboard"

# The portal restarted under the program, as a session restarts it: the
# next dictation still types (the keyboard is asked for again, or not).
restart_portal org.freedesktop.impl.portal.desktop.gnome start_portal_frontend /usr/share/xdg-desktop-portal/portals/gnome.portal
answer_consent share &
CONSENT_PID=$!
PIDS+=($CONSENT_PID)
dictate_into qt qt_count restarted
kill "$CONSENT_PID" 2>/dev/null
echo "gnome_desktop: after the portal restarted: the dictation arrived; consent: $(cat "$WORK/consent.out" 2>/dev/null)"

start_xterm
xterm_focused() { xprop -id "$(xdotool getactivewindow 2>/dev/null)" WM_CLASS 2>/dev/null | grep -q XTerm; }
wait_for 10 xterm_focused || fail "mutter did not give xterm the focus"
# What History marks, and the road the native window's texts took.
# Then the large copies, in a Qt field that mutter gives the focus as it
# opens, read through the X clipboard (mutter offers no data control); the
# keyboard consent is answered if asked again.
user_clipboard_types() { x_clipboard_types; }
# The program gives a picture back on X through Qt, which offers BITMAP
# beside its image/pbm and serves it empty.
EXTRA_TYPES_KNOWN=BITMAP
before_start() {
  answer_consent share &
  PIDS+=($!)
}
finish_with_xterm gnome_desktop $((ROUNDS + 5)) 1 GNOME $((ROUNDS + 4)) org.gnome.Terminal
