#!/bin/bash
# The program on GNOME 48 as Debian 13 ships it: gnome-shell --headless with
# XWayland, the real xdg-desktop-portal over xdg-desktop-portal-gnome and
# GNOME Settings' shortcut grant dialog, all from the Debian 13 root
# (trixie_root.sh), the program built here started on the host as a user
# starts it, with the recognition-server stand-in. A clipboard watcher reads
# every clipboard change, as clipboard managers do.
# First start: the shortcut portal binds the push-to-talk key (GNOME asks
# once, "Add Keyboard Shortcuts", answered Add), a held Ctrl+Space injected
# into mutter dictates into a native GTK field (the keyboard consent asked
# and answered Share), then ten dictations into the field, each with the
# user's rich clipboard that must come back type by type and never be
# pasted, every result told truly. After quit the clipboard is still the
# user's. Second start: nothing is asked again; a held key dictates, and ten
# dictations go into GNOME Console.
#
#   gnome48_desktop.sh PROGRAM FAKES_DIR DECRYPT_CONFIG_PY
set -u

EXE=$1
FAKES=$2
DECRYPT=$3
TEST_NAME=gnome48_desktop
ROUNDS=${PV_CURRENT_ROUNDS:-10}
SPOKEN="shell forty eight words"
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
GI_PYTHON=/usr/bin/python3  # Debian's, which has GTK's bindings

. "$SUPPORT/real_program.sh"
. "$SUPPORT/desktop_session.sh"
. "$SUPPORT/current_desktop.sh"
. "$SUPPORT/current_desktop_rounds.sh"
fail() { fail_with_logs "$TEST_NAME" 30 "$@"; }

need_tools dbus-daemon gdbus setpriv python3 pulseaudio pactl paplay xclip sqlite3
"$GI_PYTHON" -c 'import gi; gi.require_version("Gtk", "3.0"); from gi.repository import Gtk' 2>/dev/null ||
  fail "GTK's Python bindings are missing (scripts/install-deps.sh installs them)"
[ -x "$EXE" ] || fail "no program at $EXE"
[ -x "$FAKES/rich_field" ] || fail "no rich_field in $FAKES"
enter_current_desktop gnome48 "$0" "$@"

# ---- GNOME Shell 48 in the root ---------------------------------------------------
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME WAYLAND_DISPLAY=pvgn48
unset DISPLAY XAUTHORITY QT_QPA_PLATFORM
# The session bus activates only the settings store and the portals'
# permission store; the rest is started here.
mkdir -p "$WORK/services" "$WORK/portals" || fail "no folder for the bus"
for s in ca.desrt.dconf org.freedesktop.impl.portal.PermissionStore; do
  cp "$R/usr/share/dbus-1/services/$s.service" "$WORK/services/" || fail "the root has no $s"
done
cp "$R/usr/share/xdg-desktop-portal/portals/gnome.portal" "$WORK/portals/" || fail "the root has no gnome.portal"
cat >"$WORK/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$RWORK/run/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$RWORK/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
start_in_root bus dbus-daemon --config-file="$RWORK/bus.conf" --nofork --nopidfile
wait_for 10 test -S "$XDG_RUNTIME_DIR/bus" || fail "the session bus did not start"
# A pointer in a corner opens the overview: hot corners off, as in the
# user's settings.
run_in_root gsettings gsettings set org.gnome.desktop.interface enable-hot-corners false ||
  fail "gsettings did not take the hot corners"

start_in_root shell gnome-shell --headless --wayland --virtual-monitor 1280x800 --wayland-display "$WAYLAND_DISPLAY"
xwayland_display() { grep -o 'Using public X11 display :[0-9]*' "$WORK/shell.out" | tail -n 1 | grep -o ':[0-9]*'; }
shell_up() { [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && [ -n "$(xwayland_display)" ] && on_bus org.gnome.Shell; }
wait_for 90 shell_up || fail "gnome-shell did not start with its XWayland"
DISPLAY=$(xwayland_display)
XAUTHORITY=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
export DISPLAY XAUTHORITY
wait_for 30 test -S "/tmp/.X11-unix/X${DISPLAY#:}" || fail "XWayland's socket did not show"

# The portal backend runs native Wayland (it refuses X11 in a Wayland
# session); the frontend sees only GNOME's backend.
start_in_root backend env GDK_BACKEND=wayland /usr/libexec/xdg-desktop-portal-gnome -v -r
wait_for 30 on_bus org.freedesktop.impl.portal.desktop.gnome || fail "xdg-desktop-portal-gnome did not start"
start_in_root provider env GDK_BACKEND=wayland /usr/libexec/gnome-control-center-global-shortcuts-provider
wait_for 30 on_bus org.gnome.Settings.GlobalShortcutsProvider || fail "GNOME's shortcut grant dialog did not start"
start_in_root frontend env XDG_DESKTOP_PORTAL_DIR="$RWORK/portals" /usr/libexec/xdg-desktop-portal -v -r
wait_for 30 on_bus org.freedesktop.portal.Desktop || fail "xdg-desktop-portal did not start"

# The seat's keyboard and pointer; Escape leaves the overview the shell
# starts in, or no window gets the focus.
mkfifo "$WORK/keys.in" && exec 5<>"$WORK/keys.in" || fail "no pipe to the keyboard"
"$GI_PYTHON" "$SUPPORT/mutter_keyboard.py" <"$WORK/keys.in" >"$WORK/keyboard.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^ready" "$WORK/keyboard.out" || fail "mutter gave the seat no keyboard"
press_keys() {
  local done line
  done=$(grep -c "^done" "$WORK/keyboard.out")
  for line in "$@"; do echo "$line" >&5 || return 1; done
  took() { [ "$(grep -c "^done" "$WORK/keyboard.out")" -ge $((done + $#)) ]; }
  wait_for 30 took "$@"
}
press_keys "d 1" "s 50" "u 1" || fail "mutter took no keys"

# ---- the user's clipboard, its watcher, the GTK field -----------------------------
# The user copies rich content in another program (an X client, which needs
# no focus for it); the watcher reads each change at once.
mkfifo "$WORK/rich.in" && exec 6<>"$WORK/rich.in" || fail "no pipe to the rich clipboard's owner"
QT_QPA_PLATFORM=xcb "$FAKES/rich_field" --no-window <"$WORK/rich.in" >"$WORK/rich.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^owner" "$WORK/rich.out" || fail "the rich clipboard's owner did not start"
copy_rich() {
  RICH_NAME=$1
  echo "rich $1" >&6 || return 1
  offered() { xclip -o -selection clipboard -t text/html 2>/dev/null | grep -q -- "$RICH_NAME"; }
  wait_for 5 offered
}
user_clipboard_types() { rich_clipboard_types; }
GDK_BACKEND=x11 "$GI_PYTHON" "$SUPPORT/clipboard_watcher.py" >"$WORK/watcher.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^watching" "$WORK/watcher.out" || fail "the clipboard watcher did not start"

mkfifo "$WORK/gtk-commands" && exec 3<>"$WORK/gtk-commands" || fail "no pipe to the GTK window"
GDK_BACKEND=wayland "$GI_PYTHON" "$SUPPORT/gtk_paste_target.py" <"$WORK/gtk-commands" >"$WORK/gtk-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^window" "$WORK/gtk-target.out" || fail "the GTK window did not take the focus"
gtk_count() { grep "^text " "$WORK/gtk-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
gtk_stale() { grep "^text " "$WORK/gtk-target.out" | grep -c "rich\|gtk-[0-9]"; }

# ---- the program ------------------------------------------------------------------
lay_out_desktop_program "$WORK" "$FAKES"
export PV_FAKE_WHISPER_TEXT=" $SPOKEN"
start_test_sound_server "$WORK" || fail "the sound server did not start with its null sink as the microphone"
PIDS+=($PULSE_PID)
TONE=$WORK/tone.wav
write_tone "$TONE" 2
start_app
wait_for 90 started 0 || fail "the first start did not finish"
quit_app
plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$DECRYPT" ||
  fail "cannot plant the settings of a set-up program"

# GNOME's dialogs, answered as a user answers them, by a second seat
# pointer of its own (consent.in). "Remote Desktop": the switch "Allow
# Remote Interaction" at (885,322), then Share at (922,189). A dialog is up
# once the picture differs from the one taken before at both points.
mkfifo "$WORK/consent.in" && exec 7<>"$WORK/consent.in" || fail "no pipe to the dialogs' pointer"
"$GI_PYTHON" "$SUPPORT/mutter_keyboard.py" <"$WORK/consent.in" >"$WORK/pointer.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -q "^ready" "$WORK/pointer.out" || fail "mutter gave the seat no second pointer"
pointer() {
  local done line
  done=$(grep -c "^done" "$WORK/pointer.out")
  for line in "$@"; do echo "$line" >&7 || return 1; done
  took() { [ "$(grep -c "^done" "$WORK/pointer.out")" -ge $((done + $#)) ]; }
  wait_for 30 took "$@"
}
shot() { rm -f "$WORK/$1.png"; pointer "shot $RWORK/$1.png" && test -s "$WORK/$1.png"; }
# Whether the picture NEW differs from BASE at every point X,Y given.
differs_at() {
  "$GI_PYTHON" - "$WORK/$1.png" "$WORK/$2.png" "${@:3}" <<'PY'
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
a, b = (GdkPixbuf.Pixbuf.new_from_file(f) for f in sys.argv[1:3])
def at(p, x, y):
    o = y * p.get_rowstride() + x * p.get_n_channels()
    return tuple(p.get_pixels()[o:o + 3])
points = [tuple(map(int, xy.split(","))) for xy in sys.argv[3:]]
sys.exit(0 if all(at(a, x, y) != at(b, x, y) for x, y in points) else 1)
PY
}
# Watches for the Remote Desktop dialog until stopped: each showing is a
# line "shown" in consent.out; MODE answer answers it (Share).
#
#   watch_consent MODE &
watch_consent() {
  shot consent-base || return 1
  while :; do
    if shot consent-now && differs_at consent-base consent-now 885,322 922,189; then
      echo shown
      cp "$WORK/consent-now.png" "$WORK/consent-shown.png"
      [ "$1" = answer ] || return 0
      pointer "click 885 322" "s 500" "click 922 189"
      sleep 2
    fi
    sleep 0.5
  done
}
consent_shown() { cat "$WORK/$1" 2>/dev/null | grep -c "^shown"; }

# ---- first start: shortcuts, a hold, ten dictations into the GTK field -------------
start_and_wait_for 90 || fail "the second start did not finish"
wait_for 30 bound_press_to_talk 1
check "GNOME's shortcut portal gave the push-to-talk key" bound_press_to_talk 1
echo "$TEST_NAME: bind: $(events | grep -o '"event": *"hotkeys.portal_bind[^}]*' | tail -n 2 | tr '\n' ' ')"
watch_consent answer >"$WORK/consent-first.out" 2>&1 &
CONSENT_PID=$!
PIDS+=($CONSENT_PID)
hold_into gtk gtk_count "first start, GTK field"
rounds_into gtk gtk_count "GTK field" gtk_stale
kill "$CONSENT_PID"; wait "$CONSENT_PID" 2>/dev/null
check "the keyboard consent was asked once at the first start" [ "$(consent_shown consent-first.out)" -eq 1 ]
check "the clipboard watcher read the changes" grep -q "^read " "$WORK/watcher.out"
quit_app
after_quit() { [ "$(user_clipboard_types)" = "$LAST_USER_CLIPBOARD" ]; }
wait_for 5 after_quit
check "the user's clipboard still there type by type after quit" after_quit

# ---- second start: nothing asked again; a hold, ten dictations into Console --------
start_and_wait_for 90 || fail "the third start did not finish"
wait_for 30 bound_press_to_talk 2
check "the shortcut portal gave the key again at the next start" bound_press_to_talk 2
TERM_OUT=$RWORK/terminal-text
start_in_root console kgx -- sh -c 'stty -icanon -echo; : > "$0.ready"; exec cat > "$0"' "$TERM_OUT"
wait_for 30 test -e "$WORK/terminal-text.ready" || fail "GNOME Console did not start"
terminal_count() { grep -o -- "$SPOKEN" "$WORK/terminal-text" 2>/dev/null | wc -l; }
terminal_stale() { grep -c "rich\|console-[0-9]" "$WORK/terminal-text" 2>/dev/null; }
watch_consent answer >"$WORK/consent-second.out" 2>&1 &
CONSENT_PID=$!
PIDS+=($CONSENT_PID)
hold_into console terminal_count "second start, GNOME Console"
rounds_into console terminal_count "GNOME Console" terminal_stale
kill "$CONSENT_PID"; wait "$CONSENT_PID" 2>/dev/null
check "the keyboard consent not asked again at the next start" [ "$(consent_shown consent-second.out)" -eq 0 ]
DB=$(find "$DATA" -name history.db -print -quit)
[ -n "$DB" ] && echo "$TEST_NAME: History marks (typed|reason): $(sqlite3 -readonly "$DB" "SELECT typed, not_typed_reason FROM transcriptions;" | sort | uniq -c | tr -s ' \n' ' ')"
quit_app
finish_checks
