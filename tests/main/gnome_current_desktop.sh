#!/bin/bash
# The program on GNOME as Debian ships it: gnome-shell --headless with
# XWayland, the real xdg-desktop-portal over xdg-desktop-portal-gnome and
# GNOME Settings' shortcut grant dialog, all from a Debian root
# (debian_root.sh: GNOME 48 from Debian 13, GNOME 51 from sid), the program
# built here started on the host as a user starts it, with the
# recognition-server stand-in. A clipboard watcher reads every clipboard
# change, and CopyQ keeps a history of them, as clipboard managers do.
# First start: the shortcut portal binds the push-to-talk key (GNOME asks
# once, "Add Keyboard Shortcuts", answered Add) and a press reaches the
# program. Second start: a held Ctrl+Space injected into mutter dictates
# into a native GTK field (the keyboard consent asked and answered Share),
# then ten dictations into the field, each with the user's rich clipboard
# that must come back type by type and never be pasted, every result told
# truly; then the portal's frontend alone stops while the key is held, as
# an update restarts it, once started again and once kept away past the
# hold; last a dictation while the clipboard holds a file list copied in
# Nautilus, a name in it not ASCII, which must come back exactly: each type
# with its bytes, none added. After quit the clipboard is still the user's
# as it was. Third start: nothing is asked again; a held key dictates, and
# ten dictations go into the desktop's terminal; the portal is restarted,
# and a held key dictates again. Then one more dictation into the terminal
# while the user's clipboard holds a 100 MiB text, which comes back after
# it and after quit, and at a fourth start the same with a 100 MiB text
# copied with xclip. CopyQ's history holds the user's copies and no
# dictated text. Last, at a fifth start, a 4K picture copied in a Qt field
# on Wayland comes back in every format after a dictation there and after
# quit.
#
#   gnome_current_desktop.sh gnome48|gnome51 PROGRAM FAKES_DIR DECRYPT_CONFIG_PY
#
# With PV_INSTALLED_DEB and PV_INSTALLED_SERVER (current_desktop.sh) the
# program is the release's installed package instead (PROGRAM unused), up
# to the second start's hold and quit, and its windows' id is checked too.
set -u

DESKTOP=$1
EXE=$2
FAKES=$3
DECRYPT=$4
# What differs between the GNOMEs: the Debian suite, the words spoken, a
# point that is light on the Remote Desktop dialog's top only while it is
# up (51's disabled Share button there is light blue), and the terminal
# with its words before the program it runs.
case $DESKTOP in
  gnome48) SUITE=trixie SPOKEN="shell forty eight words" CONSENT_LIGHT_X=922 TERMINAL=(kgx --) TERMINAL_NAME="GNOME Console" ;;
  gnome51) SUITE=sid SPOKEN="shell fifty one words" CONSENT_LIGHT_X=760 TERMINAL=(ptyxis -x) TERMINAL_NAME=Ptyxis ;;
  *) echo "gnome_current_desktop: unknown desktop '$DESKTOP'" >&2; exit 2 ;;
esac
export PV_CD_SUITE=$SUITE
TEST_NAME=${DESKTOP}_desktop
ROUNDS=${PV_CURRENT_ROUNDS:-10}
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
GI_PYTHON=/usr/bin/python3  # Debian's, which has GTK's bindings
PORTAL_HOTKEYS=1

. "$SUPPORT/real_program.sh"
. "$SUPPORT/desktop_session.sh"
. "$SUPPORT/current_desktop.sh"
. "$SUPPORT/current_desktop_rounds.sh"
fail() { fail_with_logs "$TEST_NAME" 30 "$@"; }

need_tools dbus-daemon gdbus setpriv python3 pulseaudio pactl paplay xclip sqlite3
"$GI_PYTHON" -c 'import gi; gi.require_version("Gtk", "3.0"); from gi.repository import Gtk' 2>/dev/null ||
  fail "GTK's Python bindings are missing (scripts/install-deps.sh installs them)"
[ -n "${PV_INSTALLED_DEB:-}" ] || [ -x "$EXE" ] || fail "no program at $EXE"
[ -x "$FAKES/rich_field" ] || fail "no rich_field in $FAKES"
enter_current_desktop "$DESKTOP" "$0" "$@"

# ---- GNOME Shell in the root -------------------------------------------------------
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME WAYLAND_DISPLAY=pv$DESKTOP
unset DISPLAY XAUTHORITY QT_QPA_PLATFORM
# The session bus activates only the settings store, the portals'
# permission store and GNOME Settings' shortcut grant dialog (which quits
# when idle, and is started again by the bus, as on the desktop); the rest
# is started here.
mkdir -p "$WORK/portals" && cp "$R/usr/share/xdg-desktop-portal/portals/gnome.portal" "$WORK/portals/" ||
  fail "the root has no gnome.portal"
start_root_session_bus ca.desrt.dconf org.freedesktop.impl.portal.PermissionStore \
  org.gnome.Settings.GlobalShortcutsProvider
# PV_DESKTOP_MONITOR=1 (with PV_DESKTOP_KEEP=1) keeps the shortcut portal's
# traffic on the bus, down to the grant dialog, in monitor.out.
if [ -n "${PV_DESKTOP_MONITOR:-}" ]; then
  dbus-monitor --session "interface=org.freedesktop.portal.GlobalShortcuts" \
    "interface=org.freedesktop.impl.portal.GlobalShortcuts" "interface=org.freedesktop.portal.Request" \
    "interface=org.gnome.Settings.GlobalShortcutsProvider" "type=error" >"$WORK/monitor.out" 2>&1 &
  PIDS+=($!)
fi
# A pointer in a corner opens the overview: hot corners off, as in the
# user's settings.
run_in_root gsettings gsettings set org.gnome.desktop.interface enable-hot-corners false ||
  fail "gsettings did not take the hot corners"

# The installed program's windows are read through the shell's Eval, which
# only its unsafe mode answers.
start_in_root shell gnome-shell --headless --wayland --virtual-monitor 1280x800 --wayland-display "$WAYLAND_DISPLAY" \
  ${PV_INSTALLED_DEB:+--unsafe-mode}
xwayland_display() { grep -o 'Using public X11 display :[0-9]*' "$WORK/shell.out" | tail -n 1 | grep -o ':[0-9]*'; }
shell_up() { [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && [ -n "$(xwayland_display)" ] && on_bus org.gnome.Shell; }
wait_for 90 shell_up || fail "gnome-shell did not start with its XWayland"
DISPLAY=$(xwayland_display)
XAUTHORITY=$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
export DISPLAY XAUTHORITY
wait_for 30 test -S "/tmp/.X11-unix/X${DISPLAY#:}" || fail "XWayland's socket did not show"

# The portal backend runs native Wayland (it refuses X11 in a Wayland
# session); the frontend sees only GNOME's backend.
start_portal_backend() {
  start_in_root "$1" env GDK_BACKEND=wayland /usr/libexec/xdg-desktop-portal-gnome -v -r
  BACKEND_PID=$ROOT_PID
  wait_for 30 on_bus org.freedesktop.impl.portal.desktop.gnome || fail "xdg-desktop-portal-gnome did not start"
}
start_portal_backend backend
start_root_portal_frontend frontend || fail "xdg-desktop-portal did not start"

# The seat's keyboard and pointer; Escape leaves the overview the shell
# starts in, or no window gets the focus.
start_line_helper keyboard "$GI_PYTHON" "$SUPPORT/mutter_keyboard.py" || fail "mutter gave the seat no keyboard"
press_keys() { send_lines keyboard "$@"; }
press_keys "d 1" "s 50" "u 1" || fail "mutter took no keys"

# ---- the user's clipboard, its watcher, the GTK field -----------------------------
# The user copies rich content in another program (an X client, which needs
# no focus for it); the watcher reads each change at once.
mkfifo "$WORK/rich.in" && exec 6<>"$WORK/rich.in" || fail "no pipe to the rich clipboard's owner"
QT_QPA_PLATFORM=xcb "$FAKES/rich_field" --no-window <"$WORK/rich.in" >"$WORK/rich.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -qs "^owner" "$WORK/rich.out" || fail "the rich clipboard's owner did not start"
copy_rich() {
  RICH_NAME=$1
  echo "rich $1" >&6 || return 1
  # xclip waits for ever for an answer that never comes.
  offered() { bounded 5 xclip -o -selection clipboard -t text/html 2>/dev/null | grep -q -- "$RICH_NAME"; }
  wait_for 5 offered
}
user_clipboard_types() { x_clipboard_types; }
GDK_BACKEND=x11 "$GI_PYTHON" "$SUPPORT/clipboard_watcher.py" >"$WORK/watcher.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -qs "^watching" "$WORK/watcher.out" || fail "the clipboard watcher did not start"
# CopyQ on XWayland, whose clipboard mutter fills from Wayland's, before the
# field, which takes the focus from its window.
start_copyq xcb || fail "CopyQ did not start"

mkfifo "$WORK/gtk-commands" && exec 3<>"$WORK/gtk-commands" || fail "no pipe to the GTK window"
GDK_BACKEND=wayland "$GI_PYTHON" "$SUPPORT/gtk_paste_target.py" <"$WORK/gtk-commands" >"$WORK/gtk-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -qs "^window" "$WORK/gtk-target.out" || fail "the GTK window did not take the focus"
gtk_count() { grep "^text " "$WORK/gtk-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
gtk_stale() { grep "^text " "$WORK/gtk-target.out" | grep -c "rich\|gtk-[0-9]"; }
gtk_active() { grep -x "window\|active\|inactive" "$WORK/gtk-target.out" | tail -n 1 | grep -qvx inactive; }

# ---- the user's file list, copied in Nautilus -------------------------------------
# Two files in a folder of their own, one named with umlauts and a space;
# Nautilus runs as the desktop starts it, one service whose windows come
# and go.
start_nautilus() {
  mkdir -p "$WORK/files" && printf 'eins\n' >"$WORK/files/Grüße ä.txt" && printf 'zwei\n' >"$WORK/files/second.txt" ||
    return 1
  start_in_root nautilus nautilus --gapplication-service
  wait_for 30 on_bus org.gnome.Nautilus
}
# The user opens the folder in a window over the GTK field, selects all,
# copies and closes the window: the focus goes back to the field, the copy
# stays with Nautilus. Keys wait for the window to have the focus, or the
# field would take them; a list still loading takes Ctrl+A again.
copy_files() {
  run_in_root nautilus-window nautilus --new-window "$RWORK/files" || return 1
  wait_for 20 eval '! gtk_active' || return 1
  files_copied() {
    [ "$(bounded 5 xclip -o -selection clipboard -t text/uri-list 2>/dev/null |
      grep -c "^file://$RWORK/files/\(Gr%C3%BC%C3%9Fe%20%C3%A4\|second\)\.txt.\?\$")" -eq 2 ]
  }
  for _ in 1 2 3; do
    press_keys "d $KEY_LEFTCTRL" "s 30" "d 30" "s 30" "u 30" "s 300" "d 46" "s 30" "u 46" "s 30" "u $KEY_LEFTCTRL" ||
      return 1
    wait_for 5 files_copied && break
  done
  files_copied || return 1
  press_keys "d $KEY_LEFTCTRL" "s 30" "d 17" "s 30" "u 17" "s 30" "u $KEY_LEFTCTRL" || return 1
  wait_for 20 gtk_active
}

# GNOME's dialogs, answered as a user answers them, by a second seat
# pointer of its own, from pictures of the screen (light
# dialogs over a dark desktop and dark windows).
# "Add Keyboard Shortcuts": a dialog 480 wide in the middle, Cancel at its
# top left, a blue Add at its top right (x 840), its height as many rows as
# shortcuts asked for. "Remote Desktop": light across its top (y 180-189,
# x 500-922, but on 51 the right end, where a disabled Share is light blue,
# is not); the switch "Allow Remote Interaction" at (885,322), then Share
# at (922,189).
start_line_helper pointer "$GI_PYTHON" "$SUPPORT/mutter_keyboard.py" || fail "mutter gave the seat no second pointer"
pointer() { send_lines pointer "$@"; }
shot() { rm -f "$WORK/$1.png"; pointer "shot $RWORK/$1.png" && test -s "$WORK/$1.png"; }
# Reads the picture NEW: "add NEW" prints the height of the blue Add button
# with the light Cancel button level with it; "consent NEW" tells whether
# the Remote Desktop dialog is up.
picture() {
  "$GI_PYTHON" - "$WORK" "$@" <<'PY'
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
work, what = sys.argv[1], sys.argv[2]
load = lambda name: GdkPixbuf.Pixbuf.new_from_file("%s/%s.png" % (work, name))
def at(p, x, y):
    o = y * p.get_rowstride() + x * p.get_n_channels()
    return tuple(p.get_pixels()[o:o + 3])
p = load(sys.argv[3])
consent_x = int(sys.argv[4]) if len(sys.argv) > 4 else 0
blue = lambda c: c[2] > 190 and c[0] < 90 and 100 < c[1] < 160
light = lambda c: min(c) > 200
if what == "consent":
    sys.exit(0 if all(light(at(p, x, y)) for x, y in ((500, 189), (consent_x, 189), (640, 180))) else 1)
for y in range(60, 740):
    if blue(at(p, 840, y)) and blue(at(p, 860, y)) and light(at(p, 420, y)):
        print(y + 8); sys.exit(0)
sys.exit(1)
PY
}
# Watches for both dialogs until stopped and answers them (Add, Share);
# each showing is a line "shortcuts" or "consent" on its output; it has
# begun once the picture FIRST is there.
#
#   watch_dialogs FIRST &
watch_dialogs() {
  local y
  shot "$1" || return 1
  while :; do
    if shot dialogs-now; then
      if y=$(picture add dialogs-now); then
        echo shortcuts
        cp "$WORK/dialogs-now.png" "$WORK/shortcuts-shown.png"
        pointer "click 840 $y"
        sleep 2
      elif picture consent dialogs-now "$CONSENT_LIGHT_X"; then
        echo consent
        cp "$WORK/dialogs-now.png" "$WORK/consent-shown.png"
        pointer "click 885 322" "s 500" "click 922 189"
        sleep 2
      fi
    fi
    sleep 0.5
  done
}
shown() { cat "$WORK/$1" 2>/dev/null | grep -c "^$2"; }
# Watches for the dialogs from now on (until "kill $DIALOGS_PID"), each
# showing a line in WORK/dialogs-NAME.out.
start_watching_dialogs() {
  watch_dialogs "$1-base" >"$WORK/dialogs-$1.out" 2>&1 &
  DIALOGS_PID=$!
  PIDS+=($DIALOGS_PID)
  wait_for 15 test -s "$WORK/$1-base.png" || fail "no picture of the screen"
}

asked_at_first_start() { [ "$(shown dialogs-setup.out shortcuts)" -eq 1 ] && [ "$(shown dialogs-first.out shortcuts)" -eq 0 ]; }

# ---- the installed program's windows ------------------------------------------------
# Each window of the program: its client (Wayland or X), its Wayland app
# id or X class, its X application id, and the application the shell
# took it for.
program_windows() {
  gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m org.gnome.Shell.Eval \
    "const tracker = (typeof Shell !== 'undefined' ? Shell : imports.gi.Shell).WindowTracker.get_default();
    global.get_window_actors().map(a => a.meta_window).filter(w => w.get_pid() == $APP_PID).map(w =>
      [w.get_client_type() == 0 ? 'wayland' : 'x11', w.get_wm_class(), w.get_gtk_application_id() || '-',
       (tracker.get_window_app(w) || {get_id: () => '-'}).get_id()].join(' ')).join(';')"
}
# On Wayland the app id is the entry's id; through XWayland the X class
# is its StartupWMClass (and the X application id, where set, its id).
windows_carry_id() {
  local class
  class=$(sed -n 's/^StartupWMClass=//p' "$R$INSTALLED_ENTRY")
  WINDOWS=$(program_windows) || return 1
  case $WINDOWS in "(true, "*) ;; *) return 1 ;; esac
  WINDOWS=$(sed -e "s/^(true, '//" -e "s/')\$//" -e 's/"//g' <<<"$WINDOWS" | tr ';' '\n')
  [ -n "$WINDOWS" ] && ! grep -qvxE -e 'wayland org\.parlovance\.Parlovance - org\.parlovance\.Parlovance\.desktop' \
    -e "x11 $class (-|org\.parlovance\.Parlovance) org\.parlovance\.Parlovance\.desktop" <<<"$WINDOWS"
}

# ---- the program ------------------------------------------------------------------
# Its first start (the set-up's) binds the shortcuts: GNOME asks then, and
# the user answers before that start ends; a press of the key reaches it.
start_watching_dialogs setup
first_start_settled() { check_first_start_key; }
set_up_program "$WORK" "$FAKES" "$DECRYPT"
kill "$DIALOGS_PID"; wait "$DIALOGS_PID" 2>/dev/null

# ---- second start: a hold, ten dictations into the GTK field --------------------------
start_watching_dialogs first
binds=$(portal_binds)
start_and_wait_for 90 || fail "the second start did not finish"
check_bound_since "$binds" "second start"
echo "$TEST_NAME: bind: $(events | grep -o '"event": *"hotkeys.portal_b[^}]*' | tail -n 1)"
installed_program && check_installed_identity "client, app id or X class, X application id, the shell's application"
hold_into gtk gtk_count "second start, GTK field"
installed_program || rounds_into gtk gtk_count "GTK field" gtk_stale
kill "$DIALOGS_PID"; wait "$DIALOGS_PID" 2>/dev/null
check "GNOME asked once to add the shortcuts, at the first start" asked_at_first_start
check "the keyboard consent was asked once, at the first dictation" \
  [ "$(($(shown dialogs-setup.out consent) + $(shown dialogs-first.out consent)))" -eq 1 ]
check "the clipboard watcher read the changes" grep -q "^read " "$WORK/watcher.out"
# An update of xdg-desktop-portal restarts its frontend while the key is
# held; once it does not come back within the hold.
if ! installed_program; then
  start_watching_dialogs frontend
  hold_through_frontend_loss gtk gtk_count "GTK field" back start_root_portal_frontend
  hold_through_frontend_loss gtk gtk_count "GTK field" gone start_root_portal_frontend
  kill "$DIALOGS_PID"; wait "$DIALOGS_PID" 2>/dev/null
  check "no shortcut dialog after the portal frontend restarted" [ "$(shown dialogs-frontend.out shortcuts)" -eq 0 ]
  echo "$TEST_NAME: after the frontend restarted the keyboard consent was asked $(shown dialogs-frontend.out consent) times"
  # The last copy before quit: Nautilus's file list, back exactly.
  start_nautilus || fail "Nautilus did not start"
  files_round_into gtk gtk_count "GTK field, Nautilus's file list"
fi
quit_app
after_quit() { [ "$(user_clipboard_types)" = "$LAST_USER_CLIPBOARD" ]; }
wait_for 5 after_quit
# Kept served after the program quits, by its clipboard keeper: each type
# with its bytes, none added.
check "the user's clipboard still there type by type after quit" after_quit
tell_clipboard_after_quit
# The installed program's rows end with a start without XWayland; this
# machine's build goes on through the terminal and the portal's restart.
if installed_program; then
  check_identity_without_x "client, app id or X class, X application id, the shell's application"
  finish_checks
  exit 0
fi

# ---- third start: nothing asked again; a hold, ten dictations into the terminal ------
if [ "${TERMINAL[0]}" = ptyxis ]; then
  # Ptyxis starts each tab in a scope of the user's systemd, which this
  # session has not: a systemd-run that drops its own words runs the tab.
  mkdir -p "$WORK/ptyxis-bin" && cat >"$WORK/ptyxis-bin/systemd-run" <<'EOS' && chmod 755 "$WORK/ptyxis-bin/systemd-run" ||
#!/bin/sh
for word in "$@"; do [ "$word" = -- ] && break; done
if [ "$word" = -- ]; then
  while [ "$1" != -- ]; do shift; done
  shift
else
  while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do shift; done
fi
exec "$@"
EOS
    fail "cannot write the stand-in systemd-run"
  TERMINAL=(env PATH="$RWORK/ptyxis-bin:/usr/bin:/bin" "${TERMINAL[@]}")
fi
start_terminal terminal "${TERMINAL[@]}" || fail "$TERMINAL_NAME did not start"
terminal_stale() { terminal_text | grep -c "rich\|terminal-[0-9]"; }
sleep 1
start_watching_dialogs second
binds=$(portal_binds)
start_and_wait_for 90 || fail "the third start did not finish"
check_bound_since "$binds" "third start"
hold_into terminal terminal_count "third start, $TERMINAL_NAME"
rounds_into terminal terminal_count "$TERMINAL_NAME" terminal_stale
tell_terminal_bytes
kill "$DIALOGS_PID"; wait "$DIALOGS_PID" 2>/dev/null
check "no shortcut dialog at the third start" [ "$(shown dialogs-second.out shortcuts)" -eq 0 ]
check "the keyboard consent not asked again at the third start" [ "$(shown dialogs-second.out consent)" -eq 0 ]

# ---- the portal restarted under the program: the key held again ----------------------
start_watching_dialogs restart
hold_after_portal_restart org.freedesktop.impl.portal.desktop.gnome terminal terminal_count "$TERMINAL_NAME"
kill "$DIALOGS_PID"; wait "$DIALOGS_PID" 2>/dev/null
check "no shortcut dialog after the portal restarted" [ "$(shown dialogs-restart.out shortcuts)" -eq 0 ]
echo "$TEST_NAME: after the portal restarted the keyboard consent was asked $(shown dialogs-restart.out consent) times"

# ---- the backend restarted during a hold: the dictation arrives, the next hold works ---
start_watching_dialogs backend-restart
hold_through_backend_restart org.freedesktop.impl.portal.desktop.gnome terminal terminal_count "$TERMINAL_NAME"
kill "$DIALOGS_PID"; wait "$DIALOGS_PID" 2>/dev/null
check "no shortcut dialog after the backend restarted" [ "$(shown dialogs-backend-restart.out shortcuts)" -eq 0 ]
echo "$TEST_NAME: after the backend restarted the keyboard consent was asked $(shown dialogs-backend-restart.out consent) times"

# ---- a 100 MiB clipboard: the text still arrives, the clipboard comes back ------------
# Copied in the Qt program on X that copies the rich clipboard ("text N":
# its own text of N bytes, which write_large_text writes too to tell it);
# kept after quit.
copy_large() { echo "text $(stat -c %s "$1")" >&6; }
large_round_into terminal terminal_count "$TERMINAL_NAME"

check_copyq_history "rich\|gtk-[0-9]\|terminal-[0-9]"
DB=$(find "$DATA" -name history.db -print -quit)
[ -n "$DB" ] && echo "$TEST_NAME: History marks (typed|reason): $(sqlite3 -readonly "$DB" "SELECT typed, not_typed_reason FROM transcriptions;" | sort | uniq -c | tr -s ' \n' ' ')"
quit_app
wait_for 10 after_quit
check "the 100 MiB clipboard still there type by type after quit" after_quit
tell_clipboard_after_quit

# ---- a 100 MiB text copied with xclip: back after a dictation and quit ---------------
# xclip lists only TARGETS and UTF8_STRING, answers every name with its
# text through INCR, and ends when it loses the clipboard.
start_watching_dialogs xclip
start_and_wait_for 90 || fail "the start for xclip's copy did not finish"
copy_large() {
  xclip -quiet -selection clipboard -i "$1" >"$WORK/xclip-owner.out" 2>&1 &
  PIDS+=($!)
  # The keeper of the quit before serves a text of the same bytes (in Qt's
  # four types) until xclip's copy takes its place.
  xclip_owns() {
    [ -z "$(session_keepers)" ] &&
      [ "$(bounded 5 xclip -o -selection clipboard -t TARGETS 2>/dev/null | sort | tr '\n' ' ')" = "TARGETS UTF8_STRING " ]
  }
  wait_for 15 xclip_owns
}
large_round_into terminal terminal_count "$TERMINAL_NAME, xclip's copy"
kill "$DIALOGS_PID"; wait "$DIALOGS_PID" 2>/dev/null
quit_app
wait_for 10 after_quit
check "xclip's 100 MiB text still there type by type after quit" after_quit
tell_clipboard_after_quit

# ---- a 4K picture copied in a Qt field on Wayland, back after a dictation and quit ----
start_watching_dialogs image
start_and_wait_for 90 || fail "the start for the picture did not finish"
# mutter gives it the focus as it opens; the next copy is an X program's.
# The program gives the picture back on X through Qt, which offers BITMAP
# beside its image/pbm and serves it empty.
EXTRA_TYPES_KNOWN=BITMAP
start_qt_field || fail "the Qt field did not take the focus"
PIDS+=($QT_FIELD_PID)
copy_plain() { printf '%s' "$1" | xclip -selection clipboard -loops 1 & PIDS+=($!); }
image_round_into qt field_count "Qt field"
kill "$QT_FIELD_PID" && wait "$QT_FIELD_PID" 2>/dev/null
kill "$DIALOGS_PID"; wait "$DIALOGS_PID" 2>/dev/null
quit_app
check_kept_after_quit "a 4K picture" 24576 image_types
finish_checks
