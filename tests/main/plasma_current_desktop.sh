#!/bin/bash
# The program on Plasma as Debian ships it: kwin_wayland --virtual with
# XWayland, the real xdg-desktop-portal over xdg-desktop-portal-kde, all
# from a Debian root (debian_root.sh: Plasma 6.3 from Debian 13, Plasma 6.7
# from sid), the program built here started on the host as a user starts
# it, with the recognition-server stand-in. Keys go through KWin's fake
# input, as a keyboard's do; CopyQ and cliphist keep a history of the
# clipboard, as clipboard managers do.
# First start: the shortcut portal binds the push-to-talk key (Plasma 6.7
# asks, "Global Shortcuts Requested", answered OK) and a press reaches the
# program. Second start: nothing is asked again (on 6.3 the shortcuts are
# not bound again, which opens System Settings there), a held Ctrl+Space
# dictates into a native Qt field (KDE's keyboard consent answered), then
# ten dictations into the field, each with the user's rich clipboard that
# must come back type by type and never be pasted, every result told truly,
# and one more while the user's clipboard holds a 100 MiB text; then the
# portal's frontend alone stops while the key is held, as an update
# restarts it, once started again and once kept away past the hold. After quit
# the clipboard (that text) is still the user's, byte for byte. Third start: the same, a
# held key dictates, ten dictations go into Konsole; the portal is
# restarted, and a held key dictates again. CopyQ's and cliphist's
# histories hold the user's copies and, where the manager honours the
# secret mark, no dictated text. Then a 4K picture copied in the Qt field
# comes back in every format after a dictation there and after quit; last,
# at a fourth start, the same for a 4K picture copied in Gwenview.
#
#   plasma_current_desktop.sh plasma63|plasma67 PROGRAM FAKES_DIR DECRYPT_CONFIG_PY
#
# With PV_INSTALLED_DEB and PV_INSTALLED_SERVER (current_desktop.sh) the
# program is the release's installed package instead (PROGRAM unused), up
# to the second start's hold and quit, and its windows' id is checked too.
set -u

DESKTOP=$1
EXE=$2
FAKES=$3
DECRYPT=$4
# What differs between the Plasmas: the Debian suite, the words spoken, the
# keyboard consent's title, and the title of the dialog that BindShortcuts
# shows the first time (none on 6.3, whose BindShortcuts opens System
# Settings every time, so a later start must not bind again; 6.7 asks once
# and binds quietly after). Both dialogs are answered at the same place
# from their bottom right.
case $DESKTOP in
  plasma63) SUITE=trixie SPOKEN="plasma six three words" CONSENT_TITLE="Remote control requested" SHORTCUTS_TITLE= \
    BIND_OPENS_SETTINGS=1 ;;
  plasma67) SUITE=sid SPOKEN="plasma six seven words" CONSENT_TITLE="Remote Control" \
    SHORTCUTS_TITLE="Global Shortcuts Requested" BIND_OPENS_SETTINGS= ;;
  *) echo "plasma_current_desktop: unknown desktop '$DESKTOP'" >&2; exit 2 ;;
esac
export PV_CD_SUITE=$SUITE
TEST_NAME=${DESKTOP}_desktop
ROUNDS=${PV_CURRENT_ROUNDS:-10}
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
PORTAL_HOTKEYS=1

. "$SUPPORT/real_program.sh"
. "$SUPPORT/desktop_session.sh"
. "$SUPPORT/current_desktop.sh"
. "$SUPPORT/current_desktop_rounds.sh"
fail() { fail_with_logs "$TEST_NAME" 30 "$@"; }

need_tools dbus-daemon gdbus setpriv python3 pulseaudio pactl paplay sqlite3
[ -n "${PV_INSTALLED_DEB:-}" ] || [ -x "$EXE" ] || fail "no program at $EXE"
[ -x "$FAKES/rich_field" ] && [ -x "$FAKES/kwin_fake_keys" ] || fail "no rich_field or kwin_fake_keys in $FAKES"
enter_current_desktop "$DESKTOP" "$0" "$@"

# ---- KWin in the root ---------------------------------------------------------------
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=6
export WAYLAND_DISPLAY=pv$DESKTOP
unset DISPLAY XAUTHORITY QT_QPA_PLATFORM
mkdir -p "$WORK/portals" "$WORK/bin" "$HOME/.local/share/applications" &&
  cp "$R/usr/share/xdg-desktop-portal/portals/kde.portal" "$WORK/portals/" || fail "the root has no KDE portal"
start_root_session_bus org.freedesktop.impl.portal.PermissionStore

# KWin grants its fake input to programs whose desktop file asks for it,
# once its index knows them. The installed kwin_wayland carries a file
# capability, which the test user may not execute: a plain copy runs.
cp "$FAKES/kwin_fake_keys" "$R/usr/bin/kwin_wayland" "$WORK/bin/" || fail "cannot copy KWin and the fake keys"
grant_kwin_fake_input "$RWORK/bin/kwin_fake_keys" || fail "cannot write the fake keys' desktop file"
run_in_root sycoca kbuildsycoca6 || fail "kbuildsycoca6 failed"
printf '#!/bin/sh\necho "$DISPLAY" > "%s/display.part" && echo "$XAUTHORITY" > "%s/xauthority" && mv "%s/display.part" "%s/display"\nexec sleep infinity\n' \
  "$RWORK" "$RWORK" "$RWORK" "$RWORK" >"$WORK/inner.sh"
chmod 755 "$WORK/inner.sh"
# Qt's other platform themes make this KWin crash as it starts.
start_in_root kwin env QT_QPA_PLATFORMTHEME=generic QT_LOGGING_RULES="kwin_*.debug=false" \
  "$RWORK/bin/kwin_wayland" --virtual --width 1280 --height 800 --socket "$WAYLAND_DISPLAY" --xwayland \
  --exit-with-session "$RWORK/inner.sh"
wait_for 90 test -s "$WORK/display" || fail "KWin did not start its XWayland"
DISPLAY=$(cat "$WORK/display")
XAUTHORITY=$(cat "$WORK/xauthority")
[ -z "$XAUTHORITY" ] || [ -e "$XAUTHORITY" ] || XAUTHORITY=$R$XAUTHORITY
export DISPLAY XAUTHORITY
on_bus org.kde.KWin || wait_for 30 on_bus org.kde.KWin || fail "KWin is not on the bus"

start_portal_backend() {
  start_in_root "$1" env QT_QPA_PLATFORM=wayland QT_QPA_PLATFORMTHEME=generic \
    QT_LOGGING_RULES="xdp-kde-*=true" /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
  BACKEND_PID=$ROOT_PID
  wait_for 30 on_bus org.freedesktop.impl.portal.desktop.kde || fail "xdg-desktop-portal-kde did not start"
}
start_portal_backend backend
start_root_portal_frontend frontend || fail "xdg-desktop-portal did not start"

open_line_pipe keys
keeper_request start keys sh -c "exec $RWORK/bin/kwin_fake_keys <$RWORK/keys.in"
wait_for 20 test -s "$WORK/.keeper/keys.pid" && PIDS+=("$(cat "$WORK/.keeper/keys.pid")")
wait_for 15 grep -qs "^ready" "$WORK/keys.out" || fail "KWin gave the test no fake input: $(cat "$WORK/keys.out")"
press_keys() { send_lines keys "$@"; }

# Runs the KWin script JS (its print() lines go to kwin.out).
kwin_script() {
  local script=$WORK/script-$RANDOM.js
  printf '%s\n' "$1" >"$script"
  run_kwin_script "${script#"$R"}"
}
# Activates the window whose class is CLASS.
focus() {
  kwin_script "var ws = workspace.windowList();
for (var i = 0; i < ws.length; i++) if (ws[i].resourceClass.toString() == '$1') workspace.activeWindow = ws[i];" ||
    fail "KWin did not run the focus script"
}
# Prints KWin's windows (class, caption, geometry) into kwin.out.
list_windows() {
  kwin_script "var ws = workspace.windowList();
for (var i = 0; i < ws.length; i++) print('pvwindow ' + ws[i].resourceClass + ' | ' + ws[i].caption + ' | ' +
  ws[i].frameGeometry.x + ',' + ws[i].frameGeometry.y + ' ' + ws[i].frameGeometry.width + 'x' + ws[i].frameGeometry.height +
  (ws[i] == workspace.activeWindow ? ' | active' : ''));"
}

# ---- the user's clipboard, CopyQ, cliphist and the Qt field --------------------------
# CopyQ before the field, which takes the focus from its window; cliphist
# fed by the root's wl-paste through KWin's data control.
start_copyq wayland || fail "CopyQ did not start"
start_cliphist
mkfifo "$WORK/qt.in" && exec 6<>"$WORK/qt.in" || fail "no pipe to the Qt field"
QT_QPA_PLATFORM=wayland "$FAKES/rich_field" <"$WORK/qt.in" >"$WORK/qt-target.out" 2>&1 &
PIDS+=($!)
wait_for 15 grep -qs "^window" "$WORK/qt-target.out" || fail "the Qt field did not take the focus"
qt_count() { grep "^text " "$WORK/qt-target.out" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
qt_stale() { grep "^text " "$WORK/qt-target.out" | grep -c "qt-[0-9]\|konsole-[0-9]"; }
# The user copies rich content in the Qt field: Ctrl+C there.
copy_in_field() {
  RICH_NAME=$1
  focus rich_field
  echo "rich $1" >&6 || return 1
  armed() { grep -q "^armed $RICH_NAME\$" "$WORK/qt-target.out"; }
  wait_for 5 armed && press_keys "d $KEY_LEFTCTRL" "s 30" "d 46" "s 30" "u 46" "s 30" "u $KEY_LEFTCTRL" || return 1
  offered() { root_wl_paste -t text/html 2>/dev/null | grep -q -- "$RICH_NAME"; }
  wait_for 5 offered
}
copy_rich() { copy_in_field "$1"; }
user_clipboard_types() { wayland_clipboard_types; }

# ---- the program ------------------------------------------------------------------
# KDE's dialogs, answered as a user answers them: the keyboard consent
# (CONSENT_TITLE, "Allow restoring on future sessions" on, above Share and
# Cancel) and 6.7's "Global Shortcuts Requested" (OK and Cancel), each with
# the button to press left of Cancel at the bottom right. Each showing is a
# line "consent" or "shortcuts" in FILE; it is answered by a click found
# from the dialog's place, which KWin tells.
#
#   watch_dialogs FILE &
FROM_RIGHT=${PV_KDE_SHARE_FROM_RIGHT:-150}
FROM_BOTTOM=${PV_KDE_SHARE_FROM_BOTTOM:-28}
dialog_lines() { grep -c "pvwindow.*| $1 |" "$WORK/kwin.out"; }
answer_dialog() {
  local kind=$1 title=$2 file=$3 place x y w h
  echo "$kind" >>"$WORK/$file"
  place=$(grep "pvwindow.*| $title |" "$WORK/kwin.out" | tail -n 1 |
    sed -E 's/.*\| ([0-9]+),([0-9]+) ([0-9]+)x([0-9]+).*/\1 \2 \3 \4/')
  read -r x y w h <<<"$place"
  press_keys "p $((x + w - FROM_RIGHT)) $((y + h - FROM_BOTTOM))" "s 300" "c"
  echo "clicked $((x + w - FROM_RIGHT)) $((y + h - FROM_BOTTOM)) on $title at $place" >>"$WORK/$file"
}
watch_dialogs() {
  local consents shortcuts=0
  consents=$(dialog_lines "$CONSENT_TITLE")
  [ -n "$SHORTCUTS_TITLE" ] && shortcuts=$(dialog_lines "$SHORTCUTS_TITLE")
  while :; do
    list_windows
    if [ "$(dialog_lines "$CONSENT_TITLE")" -gt "$consents" ]; then
      answer_dialog consent "$CONSENT_TITLE" "$1"
    elif [ -n "$SHORTCUTS_TITLE" ] && [ "$(dialog_lines "$SHORTCUTS_TITLE")" -gt "$shortcuts" ]; then
      answer_dialog shortcuts "$SHORTCUTS_TITLE" "$1"
    else
      sleep 0.5
      continue
    fi
    # Gone once KWin no longer lists it.
    sleep 1.5
    list_windows
    consents=$(dialog_lines "$CONSENT_TITLE")
    [ -n "$SHORTCUTS_TITLE" ] && shortcuts=$(dialog_lines "$SHORTCUTS_TITLE")
  done
}
shown() { cat "$WORK/$1" 2>/dev/null | grep -c "^$2"; }
# Watches for the dialogs from now on (until "kill $DIALOGS_PID"), each
# showing a line in WORK/dialogs-NAME.out.
start_watching_dialogs() {
  watch_dialogs "dialogs-$1.out" >/dev/null 2>&1 &
  DIALOGS_PID=$!
  PIDS+=($DIALOGS_PID)
}
stop_watching_dialogs() { kill "$DIALOGS_PID"; wait "$DIALOGS_PID" 2>/dev/null; }
# The root has no System Settings, which BindShortcuts opens on 6.3: the
# calls the backend logs tell whether it would have opened.
binds_asked() { grep -c "BindShortcuts" "$WORK/backend.out"; }

# A later start (LABEL), its dialogs watched into WORK/dialogs-NAME.out:
# the key given, and on 6.3 without binding again.
#
#   start_again NAME LABEL
start_again() {
  local binds_before binds
  binds_before=$(binds_asked)
  binds=$(portal_binds)
  start_watching_dialogs "$1"
  start_and_wait_for 90 || fail "the $2 did not finish"
  check_bound_since "$binds" "$2"
  if [ -n "$BIND_OPENS_SETTINGS" ]; then
    check "$2: the shortcuts not bound again (System Settings opens for it)" [ "$(binds_asked)" -eq "$binds_before" ]
  fi
}

# ---- the installed program's windows ------------------------------------------------
# Each window of the program: the desktop file KWin took it for, and its
# class (its Wayland app id, or its X class).
program_windows() {
  kwin_script "var ws = workspace.windowList();
for (var i = 0; i < ws.length; i++) if (ws[i].pid == $APP_PID)
  print('pvappid $APP_PID ' + ws[i].desktopFileName + ' ' + ws[i].resourceClass);" &&
    WINDOWS=$(grep -o "pvappid $APP_PID .*" "$WORK/kwin.out" | sed "s/^pvappid $APP_PID //" | sort -u)
}
# On Wayland the app id is the entry's id, by which KWin finds the entry;
# through XWayland (the program's choice where an X server answers) the X
# class is the entry's StartupWMClass, by which Plasma's task manager
# finds it (KWin names a desktop file there only from the window's own
# properties).
windows_carry_id() {
  local class
  class=$(sed -n 's/^StartupWMClass=//p' "$R$INSTALLED_ENTRY")
  program_windows || return 1
  [ -n "$WINDOWS" ] || return 1
  if platform_plugin | grep -q xcb; then
    ! grep -qvxiE "(org\.parlovance\.Parlovance)? $class" <<<"$WINDOWS"
  else
    ! grep -qvx "org.parlovance.Parlovance org.parlovance.Parlovance" <<<"$WINDOWS"
  fi
}

# ---- first start: the shortcuts bound, a press of the key ----------------------------
start_watching_dialogs setup
first_start_settled() { check_first_start_key; }
set_up_program "$WORK" "$FAKES" "$DECRYPT"
stop_watching_dialogs
if [ -n "$SHORTCUTS_TITLE" ]; then
  check "KDE asked once to add the shortcuts, at the first start" [ "$(shown dialogs-setup.out shortcuts)" -eq 1 ]
fi

# ---- second start: nothing asked again; a hold, ten dictations into the Qt field -----
start_again first "second start"
installed_program && check_installed_identity "desktop file, class"
focus rich_field
hold_into qt qt_count "second start, Qt field"
if ! installed_program; then
  rounds_into qt qt_count "Qt field" qt_stale
  # The type given: with KDE's session variables this machine's xdg-mime
  # answers nothing, and Debian 12's wl-copy then offers a type made of
  # whatever its buffer held.
  copy_large() { wl-copy --type text/plain <"$1"; }
  large_round_into qt qt_count "Qt field"
fi
stop_watching_dialogs
check "the keyboard consent was asked once, at the first dictation" \
  [ "$(($(shown dialogs-setup.out consent) + $(shown dialogs-first.out consent)))" -eq 1 ]
check "no shortcut dialog at the second start" [ "$(shown dialogs-first.out shortcuts)" -eq 0 ]
# An update of xdg-desktop-portal restarts its frontend while the key is
# held; once it does not come back within the hold.
if ! installed_program; then
  start_watching_dialogs frontend
  focus rich_field
  hold_through_frontend_loss qt qt_count "Qt field" back start_root_portal_frontend
  hold_through_frontend_loss qt qt_count "Qt field" gone start_root_portal_frontend
  stop_watching_dialogs
  check "no shortcut dialog after the portal frontend restarted" [ "$(shown dialogs-frontend.out shortcuts)" -eq 0 ]
  echo "$TEST_NAME: after the frontend restarted the keyboard consent was asked $(shown dialogs-frontend.out consent) times"
fi
quit_app
after_quit() { [ "$(user_clipboard_types)" = "$LAST_USER_CLIPBOARD" ]; }
wait_for 5 after_quit
# Kept served after the program quits, by its clipboard keeper.
check "the user's clipboard still there type by type after quit" after_quit
tell_clipboard_after_quit
# The installed program's rows end with a start without XWayland; this
# machine's build goes on through Konsole and the portal's restart.
if installed_program; then
  check_identity_without_x "desktop file, class"
  finish_checks
  exit 0
fi

# ---- third start: nothing asked again; a hold, ten dictations into Konsole -----------
start_again second "third start"
start_terminal konsole env QT_QPA_PLATFORM=wayland QT_QPA_PLATFORMTHEME=generic konsole --separate -e ||
  fail "Konsole did not start"
terminal_stale() { terminal_text | grep -c "qt-[0-9]\|konsole-[0-9]"; }
# The user copies in the Qt field, then goes back to Konsole.
copy_rich() { copy_in_field "$1" && focus org.kde.konsole; }
focus org.kde.konsole
hold_into konsole terminal_count "third start, Konsole"
rounds_into konsole terminal_count "Konsole" terminal_stale
tell_terminal_bytes
stop_watching_dialogs
check "the keyboard consent not asked again at the third start" [ "$(shown dialogs-second.out consent)" -eq 0 ]
check "no shortcut dialog at the third start" [ "$(shown dialogs-second.out shortcuts)" -eq 0 ]

# ---- the portal restarted under the program: the key held again ----------------------
start_watching_dialogs restart
focus org.kde.konsole
hold_after_portal_restart org.freedesktop.impl.portal.desktop.kde konsole terminal_count Konsole
stop_watching_dialogs
check "no shortcut dialog after the portal restarted" [ "$(shown dialogs-restart.out shortcuts)" -eq 0 ]
echo "$TEST_NAME: after the portal restarted the keyboard consent was asked $(shown dialogs-restart.out consent) times"

# ---- the backend restarted during a hold: the dictation arrives, the next hold works ---
start_watching_dialogs backend-restart
focus org.kde.konsole
hold_through_backend_restart org.freedesktop.impl.portal.desktop.kde konsole terminal_count Konsole
stop_watching_dialogs
check "no shortcut dialog after the backend restarted" [ "$(shown dialogs-backend-restart.out shortcuts)" -eq 0 ]
echo "$TEST_NAME: after the backend restarted the keyboard consent was asked $(shown dialogs-backend-restart.out consent) times"

check_copyq_history "qt-[0-9]\|konsole-[0-9]"
check_cliphist_history "qt-[0-9]\|konsole-[0-9]"
list_windows
echo "$TEST_NAME: windows: $(grep '^pvwindow' "$WORK/kwin.out" | sort -u | tr '\n' ';')"
DB=$(find "$DATA" -name history.db -print -quit)
[ -n "$DB" ] && echo "$TEST_NAME: History marks (typed|reason): $(sqlite3 -readonly "$DB" "SELECT typed, not_typed_reason FROM transcriptions;" | sort | uniq -c | tr -s ' \n' ' ')"

# ---- a 4K picture copied in the Qt field, back after a dictation and after quit ------
# The user copies it there with Ctrl+C.
FIELD_OUT=$WORK/qt-target.out FIELD_FD=6
focus_qt_field() { focus rich_field; }
image_round_into qt qt_count "Qt field"
quit_app
check_kept_after_quit "a 4K picture" 24576 image_types

# ---- fourth start: a 4K picture copied in Gwenview, back after a dictation and after quit
# Gwenview offers its picture in every format Qt and KImageFormats write
# (34 types and Qt's own on Plasma 6.3 and 6.7), AVIF, EXR, HEIC, HEIF and
# JXL encoded anew at each read with other bytes. The picture is the one
# the Qt field copies, as a PNG file that Gwenview opens.
write_picture() {
  python3 -c 'import struct, sys, zlib
w, h = (int(n) for n in sys.argv[1].split("x"))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = bytearray()
for y in range(h):
    row = bytearray(3 * w + 1)
    row[1::3] = bytes((x * 7 + y * 3) & 0xff for x in range(w))
    row[2::3] = bytes((x * y) & 0xff for x in range(w))
    row[3::3] = bytes(((x ^ y) * 13) & 0xff for x in range(w))
    rows += row
sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                        chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))' "$IMAGE_SIZE" >"$1"
}
write_picture "$WORK/picture.png" || fail "cannot write the picture Gwenview opens"
start_again third "fourth start"
start_in_root gwenview env QT_QPA_PLATFORM=wayland QT_QPA_PLATFORMTHEME=generic gwenview "$RWORK/picture.png"
# Ctrl+C in Gwenview's view copies the picture once it is loaded (before,
# only its address): pressed again until the clipboard offers an image.
gwenview_offers_picture() { root_wl_paste --list-types 2>/dev/null | grep -qx image/png; }
copy_in_gwenview() {
  focus org.kde.gwenview
  press_keys "d $KEY_LEFTCTRL" "s 30" "d 46" "s 30" "u 46" "s 30" "u $KEY_LEFTCTRL" || return 1
  wait_for 3 gwenview_offers_picture
}
copy_image() {
  wait_for 60 copy_in_gwenview || return 1
  focus rich_field
}
image_round_into qt qt_count "Gwenview"
# Exactly the user's copy: no type added, not even one with another
# type's bytes, while the program offers it and after quit.
exact_copy() {
  local CLIPBOARD_READ_SECONDS=$LARGE_READ_SECONDS
  same_copy "$LAST_USER_CLIPBOARD" "$(image_types)"
}
check "Gwenview: the clipboard offers no type the user's copy did not" exact_copy
stop_watching_dialogs
quit_app
check "Gwenview: after quit the clipboard offers no type the user's copy did not" exact_copy
check_kept_after_quit "Gwenview's 4K picture" 24576 image_types
finish_checks
