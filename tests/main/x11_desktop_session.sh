#!/usr/bin/env bash
# The installed program on a Debian 12 X11 desktop as its users have it:
# the desktop's own session manager starts its window manager, its panel
# with the tray, its settings daemon and clipboard manager on a private X
# server, with a bus of the session's own. The Debian package, installed
# by dpkg, is started from its menu entry with the environment the panel
# gives the programs it starts. It hears the sound server's microphone and
# sends what it heard to the OpenAI API with the user's own key, answered
# by a stand-in server. It takes held Ctrl+Space dictations into the
# desktop's terminal and editor, LibreOffice Writer and a Firefox ESR
# textarea: each text arrives once, byte for byte, is told sent or typed,
# and the user's rich clipboard comes back with every format after each.
# The clipboard manager and then the window manager are killed as a text
# is written: the first still lets it arrive; the second may take the
# focus with it, and the text is then told not typed and kept in History.
# Last, a 4K picture copied in Firefox ESR stays whole through a
# dictation and the quit, with the desktop's clipboard managers and
# without them, and so does a 100 MiB text copied with xclip.
#
#   x11_desktop_session.sh DESKTOP DEB FAKES_DIR DECRYPT_CONFIG_PY
#
# DESKTOP: xfce, mate or cinnamon; DEB the Debian 12 package. Runs as root
# on a display of its own (tests/support/xvfb_launch.sh), in mount, process
# and network namespaces of its own. PV_DESKTOP_KEEP=1 keeps its folder.
#
# The package is installed into an overlay of this machine's own root,
# which is Debian 12 with the desktops, Writer and Firefox ESR that
# scripts/install-deps.sh installs: the program then runs on the release's
# own libraries beside the desktops as Debian ships them, no layer needs
# making first, and the machine itself never changes. The bare root of
# PackageInstall_bookworm is where the package's dependencies are checked.
# The recognition comes from the user's road to the OpenAI API (their key
# in Settings): the overlay's name resolution and certificates lead
# api.openai.com to the stand-in on the namespace's own loopback, which
# no other test shares.
set -u

DESKTOP=$1
DEB=$2
FAKES=$3
DECRYPT=$4
ROUNDS=${PV_X11_DESKTOP_ROUNDS:-10}
SPOKEN="desktop session words"
TEST_USER=pvdesktopuser
OPENAI_KEY=sk-pv-desktop-user-key
WORK=/nonexistent  # no logs to show until the session has its folder
PATH=$PATH:/usr/sbin:/sbin
SCRIPT=$(readlink -f "$0")
SUPPORT=$(cd "$(dirname "$SCRIPT")/../support" && pwd)

# shellcheck source=../support/real_program.sh
. "$SUPPORT/real_program.sh"
# shellcheck source=../support/desktop_session.sh
. "$SUPPORT/desktop_session.sh"
# shellcheck source=../support/x11_held_dictation.sh
. "$SUPPORT/x11_held_dictation.sh"
TEST_NAME=x11_desktop_$DESKTOP
# The program's own trace of its clipboard and keys comes with a failure.
fail() {
  [ -s "${DATA:-}/system-audio-trace.log" ] && { echo "--- the program's trace" >&2; tail -n 40 "$DATA/system-audio-trace.log" >&2; }
  fail_with_logs "$TEST_NAME" 25 "$@"
}
note() { echo "$TEST_NAME: $*"; }

# What each desktop is made of: its session manager's command, the name
# it goes by (XDG_CURRENT_DESKTOP), its window manager and panel (the
# processes), its clipboard manager, its terminal (the words before a
# command it runs), its editor, the autostart entries of its own (the
# machine's others are the user's choice, turned off), the D-Bus services
# its parts activate, the packages whose versions are told, and how its
# user turns off what keeps the clipboard when its owner goes (its name,
# and the processes ended or the command run).
case $DESKTOP in
  xfce)
    SESSION=(xfce4-session)
    CURRENT=XFCE
    WM=xfwm4 PANEL=xfce4-panel MANAGER=xfce4-clipman
    TERMINAL=(xfce4-terminal -x) TERMINAL_CLASS=xfce4-terminal
    EDITOR=mousepad
    OWN_AUTOSTART='^(xfsettingsd|xfce4-clipman-plugin-autostart)\.desktop$'
    SERVICES=(org.xfce.Xfconf)
    MANAGERS_NAME="xfsettingsd and xfce4-clipman" MANAGERS=(xfsettingsd xfce4-clipman) MANAGERS_OFF=()
    PACKAGES=(xfce4-session xfwm4 xfce4-panel xfce4-settings xfce4-clipman xfce4-terminal mousepad)
    ;;
  mate)
    SESSION=(mate-session)
    CURRENT=MATE
    WM=marco PANEL=mate-panel MANAGER=mate-settings-daemon
    TERMINAL=(mate-terminal -x) TERMINAL_CLASS=mate-terminal
    EDITOR=pluma
    OWN_AUTOSTART='^mate-settings-daemon\.desktop$'
    SERVICES=(org.mate.panel.applet.NotificationAreaAppletFactory org.mate.panel.applet.ClockAppletFactory
      org.mate.panel.applet.WnckletFactory)
    # Its settings daemon, started again when it ends, runs the manager
    # as a plugin.
    MANAGERS_NAME="mate-settings-daemon's clipboard plugin" MANAGERS=()
    MANAGERS_OFF=(gsettings set org.mate.SettingsDaemon.plugins.clipboard active false)
    PACKAGES=(mate-session-manager marco mate-panel mate-settings-daemon mate-terminal pluma)
    ;;
  cinnamon)
    # Cinnamon's session for a machine without a graphics processor, as
    # the headless X server is; Debian 12 has no xed, Cinnamon's editor.
    SESSION=(cinnamon-session --session cinnamon2d)
    CURRENT=X-Cinnamon
    WM=cinnamon PANEL=cinnamon MANAGER=csd-clipboard
    TERMINAL=(gnome-terminal --) TERMINAL_CLASS=gnome-terminal
    EDITOR=
    OWN_AUTOSTART='^cinnamon-settings-daemon-.*\.desktop$'
    SERVICES=(org.gnome.Terminal)
    MANAGERS_NAME=csd-clipboard MANAGERS=(csd-clipboard) MANAGERS_OFF=()
    PACKAGES=(cinnamon-session cinnamon muffin cinnamon-settings-daemon gnome-terminal)
    ;;
  *) fail "no such desktop: $DESKTOP" ;;
esac
SERVICES+=(ca.desrt.dconf)

need_tools "${SESSION[0]}" "$WM" "$PANEL" "$MANAGER" "${TERMINAL[0]}" ${EDITOR:+"$EDITOR"} dbus-daemon setpriv python3 \
  pulseaudio pactl paplay xdotool xclip xprop sqlite3 espeak-ng
python3 -c 'import cryptography' 2>/dev/null || fail "python3-cryptography is missing"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"

# ---- root: the package installed into an overlay of this machine ------------------
if [ "${PV_X11_DESKTOP_PART:-}" != user ]; then
  [ "$(id -u)" -eq 0 ] || fail "installing the package into an overlay needs root"
  [ -f "$DEB" ] || fail "no package at $DEB"
  need_tools unshare chroot mount dpkg openssl ip
  grep -qx 'VERSION_ID="12"' /etc/os-release || fail "this machine is not Debian 12: the package is installed onto its root"
  if [ "${PV_X11_DESKTOP_PART:-}" != root ]; then
    exec env PV_X11_DESKTOP_PART=root \
      unshare --mount --net --propagation private --pid --fork --kill-child=TERM --mount-proc "$SCRIPT" "$@"
  fi
  . "$SUPPORT/root_overlay.sh"
  open_x11_socket_folder || fail "cannot open /tmp/.X11-unix"
  BASE=$(mktemp -d "/tmp/pv-x11-installed-$DESKTOP-XXXXXX") || fail "no work folder"
  # The overlay's own layer cannot lie on the root it covers.
  WORK=$BASE/layer
  mkdir -p "$WORK" "$BASE/tmp" && mount -t tmpfs -o size=3g pvlayer "$WORK" || fail "no layer for the overlay"
  cleanup() {
    stop_root_processes
    # Its removal of WORK leaves the layer's mount point, taken down next.
    remove_root_overlay 2>/dev/null
    umount -l "$WORK" 2>/dev/null
    [ -n "${PV_DESKTOP_KEEP:-}" ] || rm -rf --one-file-system "$BASE"
  }
  trap cleanup EXIT
  trap 'exit 143' TERM INT
  # This root is Debian 12's: its downloads are bookworm's.
  lay_root_overlay / bookworm
  chmod 1777 "$BASE/tmp" && mount --bind "$BASE/tmp" "$M/tmp" && mkdir -p "$M/tmp/.X11-unix" &&
    mount --bind /tmp/.X11-unix "$M/tmp/.X11-unix" && mount -t tmpfs -o mode=755 pvrun "$M/run" ||
    fail "cannot give the overlay its /tmp, the X server and /run"
  # A system bus of the overlay's own: Cinnamon's session manager ends without one.
  mkdir "$M/run/dbus" && cp "$SUPPORT/private_system_bus.conf" "$M/run/system-bus.conf" || fail "no system bus folder"
  in_root dbus-daemon --config-file=/run/system-bus.conf --nofork --nopidfile >"$WORK/system-bus.out" 2>&1 &
  wait_for 10 test -S "$M/run/dbus/system_bus_socket" || fail "the system bus did not start"
  # dpkg, not apt: every dependency is there already, and apt would lock the
  # download cache that the bookworm package rows take turns with.
  cp "$DEB" "$M/var/tmp/parlovance.deb" && in_root dpkg -i /var/tmp/parlovance.deb >"$WORK/dpkg.out" 2>&1 ||
    fail "dpkg could not install the package on Debian 12: $(tail -n 5 "$WORK/dpkg.out")"
  note "installed $(in_root dpkg-query -W -f '${Package} ${Version}' parlovance) into an overlay of this Debian 12 root"
  in_root useradd --create-home --shell /bin/bash "$TEST_USER" || fail "cannot create the user $TEST_USER"
  uid=$(in_root id -u "$TEST_USER")
  mkdir -p "$M/run/user" && mkdir -m 700 "$M/run/user/$uid" && chown "$uid:$uid" "$M/run/user/$uid" || fail "no runtime folder"

  # api.openai.com on this namespace's loopback, with a certificate of an
  # authority the overlay's system trusts.
  ip link set lo up || fail "no loopback"
  CERTS=$WORK/certs
  mkdir -p "$CERTS" && (
    cd "$CERTS" &&
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=pv test authority" -keyout ca.key -out ca.pem &&
      openssl req -newkey rsa:2048 -nodes -subj "/CN=api.openai.com" -keyout server.key -out server.csr &&
      printf 'subjectAltName=DNS:api.openai.com\n' >server.ext &&
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.pem
  ) >"$WORK/certs.out" 2>&1 || fail "cannot make the stand-in's certificate"
  cat "$CERTS/ca.pem" >>"$M/etc/ssl/certs/ca-certificates.crt" && echo "127.0.0.1 api.openai.com" >>"$M/etc/hosts" ||
    fail "cannot lead api.openai.com to the stand-in"
  python3 - "$CERTS" "$OPENAI_KEY" "$SPOKEN" "$M/tmp/openai-requests" >"$WORK/openai.out" 2>&1 <<'PY' &
# The OpenAI API as the program's own-key road uses it: the model list and
# transcriptions, for the user's key only. Each request is counted.
import http.server, json, ssl, sys
certs, key, text, counted = sys.argv[1:5]
class Api(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json"); self.send_header("Content-Length", str(len(data)))
        self.send_header("x-request-id", "req_pv"); self.end_headers(); self.wfile.write(data)
    def handle_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        with open(counted, "a") as f: f.write(self.command + " " + self.path + "\n")
        if self.headers.get("Authorization") != "Bearer " + key:
            return self.reply(401, {"error": {"message": "Incorrect API key provided.", "type": "invalid_request_error",
                                              "param": None, "code": "invalid_api_key"}})
        if self.command == "GET" and self.path == "/v1/models":
            # Each model as the API lists it: id, created, object, owned_by.
            return self.reply(200, {"object": "list", "data": [
                {"id": name, "object": "model", "created": 1742000000, "owned_by": "system"}
                for name in ("gpt-4o-mini-transcribe", "gpt-4o-transcribe", "whisper-1")]})
        if self.command == "POST" and self.path == "/v1/audio/transcriptions":
            # The json reply of the token-billed models: the text and its usage.
            return self.reply(200, {"text": text, "usage": {"type": "tokens", "input_tokens": 40, "output_tokens": 12,
                                                            "total_tokens": 52}})
        self.reply(404, {"error": {"message": "Invalid URL (" + self.command + " " + self.path + ")",
                                   "type": "invalid_request_error", "param": None, "code": None}})
    do_GET = do_POST = handle_request
    def log_message(self, *args): pass
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certs + "/server.pem", certs + "/server.key")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Api)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
PY
  wait_for 10 grep -qs '^ready' "$WORK/openai.out" || fail "the OpenAI stand-in did not start"

  # The checkout and the build at their paths in the overlay, whichever
  # folder (or file system) holds them, under its /tmp of its own too.
  . "$SUPPORT/same_paths.sh"
  mapfile -t folders < <(test_folders "$SUPPORT" "$SCRIPT" "$(readlink -f "$DEB")" "$(readlink -f "$FAKES")" "$(readlink -f "$DECRYPT")")
  show_at_same_paths "$M" "$uid" "$(in_root id -g "$TEST_USER")" /tmp "${folders[@]}" ||
    fail "the test user cannot reach ${folders[*]} in the overlay"

  # The rest as the user, in the overlay; the session gets nothing else of root's.
  settings=()
  for name in $(compgen -v PV_); do settings+=("$name=${!name}"); done
  chroot "$M" setpriv --reuid="$uid" --regid="$uid" --clear-groups env -i PATH=/usr/local/bin:/usr/bin:/bin \
    HOME="/home/$TEST_USER" USER="$TEST_USER" LOGNAME="$TEST_USER" SHELL=/bin/bash DISPLAY="$DISPLAY" \
    XDG_RUNTIME_DIR="/run/user/$uid" "${settings[@]}" PV_X11_DESKTOP_PART=user "$SCRIPT" "$DESKTOP" "$(readlink -f "$DEB")" "$(readlink -f "$FAKES")" "$(readlink -f "$DECRYPT")"
  code=$?
  note "the OpenAI stand-in answered $(wc -l <"$M/tmp/openai-requests" 2>/dev/null || echo 0) requests"
  exit "$code"
fi

# ---- the user's session --------------------------------------------------------------
WORK=$(mktemp -d /tmp/pv-x11-$DESKTOP-XXXXXX) || fail "no temporary folder"
chmod 700 "$WORK"
PIDS=()
trap stop_session EXIT
trap 'exit 143' TERM INT
# The test's own settings are not the session's.
# shellcheck disable=SC2163
for name in $(compgen -v PV_); do export -n "$name"; done
# Where the desktops and the program keep the user's files (not exported:
# a session leaves them to their defaults).
XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export LANG=C.UTF-8 XDG_SESSION_TYPE=x11 XDG_CURRENT_DESKTOP=$CURRENT XDG_CONFIG_DIRS=/etc/xdg XDG_DATA_DIRS=/usr/local/share:/usr/share
versions=
for p in "${PACKAGES[@]}"; do versions="$versions $p $(package_version "$p")"; done
note "desktop:$versions"

# Processes of this session (their bus is this script's) named NAME.
session_pids() {
  local pid program
  for pid in $(pgrep -u "$(id -u)"); do
    program=$({ tr '\0' '\n' <"/proc/$pid/cmdline"; } 2>/dev/null | head -n 1)
    [ "${program##*/}" = "$1" ] || continue
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" &&
      echo "$pid"
  done
}
running() { [ -n "$(session_pids "$1")" ]; }
# The window of the X selection NAME's owner; 0 when none owns it.
selection_owner() {
  python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
d = x.XOpenDisplay(None)
print(x.XGetSelectionOwner(d, x.XInternAtom(d, sys.argv[1].encode(), 0)) if d else 0)
PY
}
owned() { [ "$(selection_owner "$1")" != 0 ]; }
wm_name() {
  local check
  check=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -o '0x[0-9a-f]*') &&
    xprop -id "$check" _NET_WM_NAME 2>/dev/null | sed -n 's/.*= "\(.*\)"/\1/p'
}
window_manager_up() { running "$WM" && [ -n "$(wm_name)" ]; }
# The whole desktop: its window manager answering, its panel with the tray
# (the system tray selection owned), its clipboard manager running and the
# desktop's settings daemon keeping the clipboard (CLIPBOARD_MANAGER).
desktop_up() {
  window_manager_up && running "$PANEL" && owned _NET_SYSTEM_TRAY_S0 && running "$MANAGER" && owned CLIPBOARD_MANAGER
}

# The user's own session settings: the machine's autostart entries of
# other desktops and programs turned off (the host has many), xfce4-clipman
# turned on as its users do (Debian ships its entry hidden).
prepare_home() {
  local entry name
  mkdir -p "$XDG_CONFIG_HOME/autostart"
  for entry in /etc/xdg/autostart/*.desktop; do
    name=${entry##*/}
    # As the desktop's own settings turn an entry on or off: the entry
    # copied with its Hidden key set.
    sed -e '/^Hidden=/d' -e "/^\[Desktop Entry\]/a Hidden=$([[ "$name" =~ $OWN_AUTOSTART ]] && echo false || echo true)" \
      "$entry" >"$XDG_CONFIG_HOME/autostart/$name"
  done
  # xfce4-session's own agents would outlive the session.
  mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
  cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-session.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-session" version="1.0">
  <property name="startup" type="empty">
    <property name="ssh-agent" type="empty"><property name="enabled" type="bool" value="false"/></property>
    <property name="gpg-agent" type="empty"><property name="enabled" type="bool" value="false"/></property>
  </property>
</channel>
XML
}

SESSION_PID=
SESSION_STARTS=0
start_desktop() {
  local started=$SECONDS
  SESSION_STARTS=$((SESSION_STARTS + 1))
  "${SESSION[@]}" >>"$WORK/session-$SESSION_STARTS.out" 2>&1 &
  SESSION_PID=$!
  PIDS+=($SESSION_PID)
  wait_for 90 desktop_up ||
    fail "the $DESKTOP session did not come up: window manager '$(wm_name)', panel $(session_pids "$PANEL")," \
      "tray owner $(selection_owner _NET_SYSTEM_TRAY_S0), $MANAGER $(session_pids "$MANAGER")," \
      "clipboard manager $(selection_owner CLIPBOARD_MANAGER)"
  note "session $SESSION_STARTS up in $((SECONDS - started)) s: window manager '$(wm_name)', tray and clipboard manager there"
}

prepare_home
start_session_bus "${SERVICES[@]}"
start_desktop

# ---- the installed program, as its user starts and sets it up ---------------------
DATA=$XDG_DATA_HOME/Parlovance
# The boot trace is a developer's switch, off in a user's session.
TRACE=
# The menu entry's command, as the panel runs it: its field codes dropped.
read -r -a MENU_COMMAND <<<"$(sed -n 's/^Exec=//p' /usr/share/applications/org.parlovance.Parlovance.desktop |
  head -n 1 | sed 's/ *%[fFuUick]//g')"
[ "${#MENU_COMMAND[@]}" -gt 0 ] || fail "the package's menu entry has no Exec line"
# COMMAND with the environment the session gave its panel, which starts
# what the user picks from its menu.
as_panel() {
  local panel environment
  panel=$(session_pids "$PANEL" | head -n 1)
  [ -n "$panel" ] && mapfile -d '' environment <"/proc/$panel/environ" || fail "no $PANEL runs"
  exec env -i "${environment[@]}" "$@"
}
runtime_lines() { grep -c '^\[Parlovance runtime\] {' "$WORK/app.out" 2>/dev/null; }
start_app() {
  (as_panel "${MENU_COMMAND[@]}" >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
  PIDS+=("$APP_PID")
}
quit_app() {
  (as_panel parlovance --quit-existing >>"$WORK/quit.out" 2>&1)
  wait_for 60 app_gone || fail "the program did not quit"
  wait "$APP_PID" 2>/dev/null
}
# Started from the menu, up once its hotkeys are applied (the runtime's
# line comes before).
start_and_wait_for() {
  local lines listeners
  lines=$(runtime_lines) listeners=$(count_events hotkeys.applied)
  start_app
  up() { [ "$(runtime_lines)" -gt "${lines:-0}" ] && [ "$(count_events hotkeys.applied)" -gt "$listeners" ]; }
  wait_for "$1" up
}
# The sound server a session has, at its usual place in the runtime
# folder; its microphone hears what is played into its null sink.
mkdir -m 700 "$XDG_RUNTIME_DIR/pulse"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no --disable-shm=yes \
  --log-target=stderr --log-level=error "--load=module-native-protocol-unix auth-anonymous=1" \
  "--load=module-null-sink sink_name=pv_test_sink rate=48000 channels=2" >"$WORK/pulse.out" 2>&1 &
PIDS+=($!)
wait_for 15 pactl info >/dev/null 2>&1 && pactl set-default-sink pv_test_sink &&
  pactl set-default-source pv_test_sink.monitor || fail "the sound server did not start"
# What the user says as the key is held.
TONE=$WORK/spoken.wav
espeak-ng -v en -s 170 -w "$TONE" "$SPOKEN" || fail "espeak-ng cannot speak"
# The test model the package's record names, where a user's models are kept.
mkdir -p "$DATA/models/installed" &&
  cp "$SUPPORT/../data/whisper/for-tests-ggml-base.bin" "$DATA/models/installed/ggml-base-q8_0.bin" ||
  fail "no test model"
start_and_wait_for 90 || fail "the program's first start from its menu did not finish"
quit_app
plant_settings "{\"local_compute_mode\": \"cpu\", \"onboarding_pending\": \"\", \"dictation_trigger_mode\": \"hold\",
  \"model_source\": \"byok_openai\", \"openai_api_key\": \"$OPENAI_KEY\", \"openai_api_key_verified\": true}" "$DECRYPT" ||
  fail "cannot plant the settings of a user who chose holding the hotkey and their own OpenAI key"
start_and_wait_for 60 || fail "the program did not start"
# The package's program, with the session's environment and none of the
# test's.
[ "$(readlink -f "/proc/$APP_PID/exe")" = /usr/lib/parlovance/parlovance ] ||
  fail "not the installed program runs: $(readlink -f "/proc/$APP_PID/exe")"
names=$(tr '\0' '\n' <"/proc/$APP_PID/environ" | cut -d= -f1 | sort | tr '\n' ' ')
grep -qw SESSION_MANAGER <<<"$names" && ! grep -qE '(^| )(PV_|PARLOVANCE_|PULSE_|QT_QPA_PLATFORM |TMPDIR )' <<<"$names" ||
  fail "the program's environment is not the session's: $names"
note "the installed program runs, started from its menu entry as '$(tr '\0' ' ' <"/proc/$APP_PID/cmdline")' with: $names"
copy_rich_on_x "rich-$DESKTOP"

DICTATED=0
NOT_TYPED=0
# One held dictation into the focused window, whose text READ prints:
# it must then be EXPECTED, the dictation told sent or typed, and the
# user's clipboard back type by type. AT_RELEASE runs as the key is let go.
#
#   dictate_held WHERE READ [AT_RELEASE...]
dictate_held() {
  local where=$1 read=$2
  shift 2
  held_dictation 30 "$@"
  DICTATED=$((DICTATED + 1))
  EXPECTED="$EXPECTED$SPOKEN "
  arrived() { [ "$($read)" = "$EXPECTED" ]; }
  wait_for 15 arrived || fail "$where: the window holds '$($read)', not '$EXPECTED'; told $(last_outcome)"
  last_told_delivered || fail "$where: the text arrived but was told $(last_outcome)"
  expect_rich_back "$where"
}
# Whether the clipboard gives what the user's copy (RICH) gave: every
# format it gave, byte for byte, and no format it did not list (same_copy).
# One its owner listed but could not give (Firefox lists icon formats for a
# picture too large for an icon) may come back as anything.
rich_back() { same_copy "$RICH" "$(x_clipboard_types)"; }
expect_rich_back() {
  wait_for 10 rich_back ||
    fail "$1: the user's clipboard did not come back: $(diff <(echo "$RICH") <(x_clipboard_types) | tr '\n' ' ')"
}
# Starts COMMAND as the user opens a window (its words in WORK/LABEL.out)
# and focuses the newest visible window that xdotool search's words FIND
# find.
#
#   open_window LABEL "FIND" COMMAND...
open_window() {
  local label=$1 find=$2 started=$SECONDS window
  shift 2
  "$@" >"$WORK/${label// /-}.out" 2>&1 &
  PIDS+=($!)
  # shellcheck disable=SC2086
  found() { window=$(xdotool search --onlyvisible $find 2>/dev/null | tail -n 1) && [ -n "$window" ]; }
  wait_for 60 found || fail "$label did not open"
  note "$label open in $((SECONDS - started)) s"
  focus_window "$window"
}
# COUNT held dictations into the focused window LABEL, whose text READ
# prints (dictate_held).
#
#   dictate_rounds LABEL COUNT READ
dictate_rounds() {
  local round
  EXPECTED=
  for round in $(seq 1 "$2"); do dictate_held "$1 round $round" "$3"; done
  note "$1: $2 of $2 held dictations arrived, each told sent, the clipboard back with every format"
}

# ---- the terminal --------------------------------------------------------------
PASTED=$WORK/terminal-text
open_window "${TERMINAL[0]}" "--class $TERMINAL_CLASS" \
  "${TERMINAL[@]}" sh -c "stty raw -echo; : > '$PASTED.ready'; exec cat > '$PASTED'"
wait_for 15 test -e "$PASTED.ready" || fail "${TERMINAL[0]} did not run its command"
terminal_text() { cat "$PASTED" 2>/dev/null; }
dictate_rounds "${TERMINAL[0]}" "$ROUNDS" terminal_text

# xfce4-clipman reads no secret mark on the dictated texts: what its history
# file holds of them is told, a record rather than a check.
if [ "$MANAGER" = xfce4-clipman ]; then
  kept=$(grep -o -- "$SPOKEN" "$XDG_CACHE_HOME/xfce4/clipman/textsrc" 2>/dev/null | wc -l)
  note "keeps dictated text: xfce4-clipman $(package_version xfce4-clipman) ($kept in ~/.cache/xfce4/clipman/textsrc)"
fi

# ---- faults as a text is written into the terminal --------------------------------
kill_in_session() {
  local pids
  pids=$(session_pids "$1")
  [ -n "$pids" ] || fail "no $1 runs to kill"
  # shellcheck disable=SC2086
  kill -9 $pids
}
dictate_held "the clipboard manager killed" terminal_text kill_in_session "$MANAGER"
note "$MANAGER killed as the text was written: it arrived, the clipboard came back"
# Killed, it takes the focus with it: the text arrives or is told not
# typed, and is kept in History either way.
before=$(terminal_text)
held_dictation 30 kill_in_session "$WM"
DICTATED=$((DICTATED + 1))
if last_told_delivered; then
  arrived() { [ "$(terminal_text)" = "$EXPECTED$SPOKEN " ]; }
  wait_for 15 arrived || fail "$WM killed: told $(last_outcome), but the window holds '$(terminal_text)'"
  EXPECTED="$EXPECTED$SPOKEN "
  note "$WM killed as the text was written: it arrived, told sent"
else
  # A terminal whose window the restarted window manager takes up again may
  # take the chord as keys, not as its paste: its Ctrl+V is then all that
  # arrives.
  [ "$(terminal_text | tr -d '\026')" = "$before" ] ||
    fail "$WM killed: told not typed, but the window holds '$(terminal_text)' (its last bytes:" \
      "$(terminal_text | tail -c 24 | od -An -c | tr -s ' \n' ' '))"
  [ "$(terminal_text)" = "$before" ] || note "$WM killed: the terminal took the paste chord as its Ctrl+V key"
  NOT_TYPED=$((NOT_TYPED + 1))
  note "$WM killed as the text was written: the focus went with it, told not typed: $(grep '"transcription.not_typed"' "$DATA/system-audio-trace.log" | tail -n 1 | grep -o '"reason": "[a-z_]*"')"
fi
# The session manager starts it again, as it does for a crashed one; a
# compositing one holds the display while it takes up the windows, so
# the clipboard is asked for once it is back.
wait_for 30 window_manager_up || fail "the session did not start $WM again"
expect_rich_back "$WM killed"

# ---- a window that takes the chord and never asks for the text -----------------
# Sent only when the window read it: told not typed, the text kept.
"$FAKES/paste_target" --formats-only >"$WORK/formats-only.out" 2>&1 &
FORMATS_ONLY_PID=$!
PIDS+=("$FORMATS_ONLY_PID")
wait_for 15 grep -q "^window " "$WORK/formats-only.out" || fail "the window that only asks the formats did not open"
focus_window "$(sed -n 's/^window //p' "$WORK/formats-only.out")"
held_dictation 30
DICTATED=$((DICTATED + 1)) NOT_TYPED=$((NOT_TYPED + 1))
grep -q "^formats " "$WORK/formats-only.out" || fail "the window that only asks the formats never had the chord"
! last_told_delivered || fail "a window that never asked for the text was told: $(last_outcome)"
grep '"transcription.not_typed"' "$DATA/system-audio-trace.log" | tail -n 1 | grep -q '"text_not_read"' ||
  fail "the dictation no window read gives no reason: $(grep '"transcription.not_typed"' "$DATA/system-audio-trace.log" | tail -n 1)"
expect_rich_back "the window that only asks the formats"
kill "$FORMATS_ONLY_PID" && wait "$FORMATS_ONLY_PID" 2>/dev/null
note "a window that took the chord and only asked the formats: told not typed, the clipboard back"

# ---- the editor ------------------------------------------------------------------
if [ -n "$EDITOR" ]; then
  EDITED=$WORK/edited.txt
  : >"$EDITED"
  open_window "$EDITOR" "--class $EDITOR" "$EDITOR" "$EDITED"
  # What the editor holds, saved as its user saves.
  editor_text() {
    xdotool key --clearmodifiers ctrl+s
    sleep 0.2
    tr -d '\n' <"$EDITED"
  }
  dictate_rounds "$EDITOR" "$ROUNDS" editor_text
fi

# ---- LibreOffice Writer and Firefox ESR ------------------------------------------------
# Each with a fresh profile, its first-start questions answered as a user
# answers them; fewer rounds, as they take long to start.
APP_ROUNDS=${PV_X11_DESKTOP_APP_ROUNDS:-3}
need_tools soffice
[ -e /usr/lib/libreoffice/program/libvclplug_gtk3lo.so ] ||
  fail "LibreOffice's GTK face is missing (scripts/install-deps.sh installs libreoffice-gtk3)"
DOCUMENT=$WORK/document.fodt
cat >"$DOCUMENT" <<'FODT'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3"
 office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text><text:p/></office:text></office:body>
</office:document>
FODT
mkdir -p "$XDG_CONFIG_HOME/libreoffice/4/user"
cat >"$XDG_CONFIG_HOME/libreoffice/4/user/registrymodifications.xcu" <<'XCU'
<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="FirstStartWizardCompleted" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
XCU
open_window "LibreOffice Writer $(package_version libreoffice-writer)" "--name document.fodt" \
  soffice --writer --norestore --nologo "$DOCUMENT"
# What the document holds, saved as its user saves (its own format asks nothing).
writer_text() {
  local saved
  saved=$(stat -c %Y.%s "$DOCUMENT")
  xdotool key --clearmodifiers ctrl+s
  resaved() { [ "$(stat -c %Y.%s "$DOCUMENT")" != "$saved" ]; }
  wait_for 5 resaved && sleep 0.2
  python3 - "$DOCUMENT" <<'PY' 2>/dev/null
import sys, xml.etree.ElementTree as E
T = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}"
def text(e):  # a run of spaces is written as <text:s text:c="N"/>
    out = e.text or ""
    for c in e:
        out += " " * int(c.get(T + "c", "1")) if c.tag == T + "s" else text(c)
        out += c.tail or ""
    return out
print("".join(text(p) for p in E.parse(sys.argv[1]).getroot().iter(T + "p")), end="")
PY
}
dictate_rounds "LibreOffice Writer" "$APP_ROUNDS" writer_text

# A textarea in Firefox ESR, whose page posts what it holds after every
# change to a server of the script's own on the loopback, above a 4K
# photograph-like picture (PICTURE) that fills the rest of the window. The
# textarea takes the focus back whenever it loses it, as to a right click.
need_tools firefox-esr
BROWSED=$WORK/browsed-text
PICTURE=$WORK/picture.png
python3 - "$PICTURE" <<'PY' || fail "cannot write the 4K picture"
import os, struct, sys, zlib
width, height = 3840, 2160
# Noise of six bits a channel: a PNG of about the size of a photograph's.
noise = os.urandom(width * 3 * height).translate(bytes(b & 0x3f for b in range(256)))
rows = b"".join(b"\0" + noise[y * width * 3:(y + 1) * width * 3] for y in range(height))
chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))
PY
python3 - "$BROWSED" "$WORK/page.port" "$PICTURE" >"$WORK/page-server.out" 2>&1 <<'PY' &
import http.server, os, sys
PAGE = b"""<!DOCTYPE html><html><head><title>pv-textarea</title></head><body>
<textarea id="t" autofocus cols="80" rows="10"></textarea>
<img id="picture" src="/picture.png" style="display: block; width: 100%; height: 75vh; object-fit: cover">
<script>const t = document.getElementById("t");
t.addEventListener("input", () => fetch("/text", {method: "POST", body: t.value}));
setInterval(() => { if (document.activeElement !== t) t.focus(); }, 100);</script></body></html>"""
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        picture = self.path == "/picture.png"
        self.send_response(200)
        self.send_header("Content-Type", "image/png" if picture else "text/html"); self.end_headers()
        self.wfile.write(open(sys.argv[3], "rb").read() if picture else PAGE)
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(sys.argv[1] + ".part", "wb") as f: f.write(body)
        os.replace(sys.argv[1] + ".part", sys.argv[1])
        self.send_response(204); self.end_headers()
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Page)
with open(sys.argv[2], "w") as f: f.write(str(server.server_port))
server.serve_forever()
PY
PIDS+=($!)
wait_for 10 test -s "$WORK/page.port" || fail "the page's server did not start"
PROFILE=$WORK/firefox-profile
mkdir -p "$PROFILE"
# A user past the first start: no welcome page, no default-browser question.
cat >"$PROFILE/user.js" <<'JS'
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("browser.tabs.warnOnClose", false);
JS
open_window "Firefox ESR $(package_version firefox-esr)" "--name pv-textarea" \
  firefox-esr --no-remote --profile "$PROFILE" "http://127.0.0.1:$(cat "$WORK/page.port")/"
browsed_text() { cat "$BROWSED" 2>/dev/null; }
dictate_rounds "Firefox ESR" "$APP_ROUNDS" browsed_text
# With a small copy on the clipboard: what a picture's dictation is timed against.
SMALL_COPY_MS=$(release_to_outcome_ms)
[ "$SMALL_COPY_MS" -ge 0 ] || fail "Firefox ESR: the trace has no release and outcome of the dictation"

# ---- a 4K picture copied in Firefox ESR, then quit ----------------------------------
# Copy Image from the picture's context menu, as its user copies it: the
# clipboard then offers Firefox's formats, the picture in PNG and BMP ones
# among them, each read here in full.
FIREFOX_WINDOW=$(xdotool getactivewindow)
no_keeper() { [ -z "$(clipboard_keepers)" ]; }
copy_picture_in_firefox() {
  local WIDTH HEIGHT
  focus_window "$FIREFOX_WINDOW"
  eval "$(xdotool getwindowgeometry --shell "$FIREFOX_WINDOW")"
  xdotool mousemove --window "$FIREFOX_WINDOW" $((WIDTH / 2)) $((HEIGHT * 3 / 4)) click 3
  sleep 1
  xdotool key y
  copied() { bounded 5 xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx image/bmp; }
  wait_for 20 copied || fail "Firefox ESR did not copy the picture: $(xclip -o -selection clipboard -t TARGETS 2>&1 | tr '\n' ' ')"
  # A keeper of an earlier quit ends at this copy.
  wait_for 10 no_keeper || fail "the clipboard's keeper still runs after the user's next copy"
  # Firefox encodes each picture format when asked: a busy machine takes
  # longer than a small copy's read bound for a 4K one. Firefox 153 lists
  # image/bmp but gives the picture only as its x- names.
  local asked
  asked=$(date +%s%N)
  RICH=$(CLIPBOARD_READ_SECONDS=45 copy_types x_clipboard_types)
  # How long Firefox itself takes to give every format, one after another
  # (it encodes each at its ask and serves no two asks at once): the copy
  # was read twice.
  OWNER_READ_MS=$((($(date +%s%N) - asked) / 2000000))
  for type in image/png text/html 'image/\(x-\(MS-\)\?\)\?bmp'; do
    grep -q "^$type [0-9a-f]*\$" <<<"$RICH" || fail "Firefox's copy of the picture gives no $type: $(echo "$RICH" | tr '\n' ' ')"
  done
}
# Hands over to a keeper so far (at a restore or at quit), and those at
# quit that timed out.
hand_ons() {
  cat "$DATA/system-audio-trace.log" 2>/dev/null | grep -c '"\(handed_on\|hand_on_timed_out\|restored_by_keeper\)"'
}
timed_out_hand_ons() { cat "$DATA/system-audio-trace.log" 2>/dev/null | grep -c '"hand_on_timed_out"'; }
# The user copies a 100 MiB text with xclip, which lists only TARGETS and
# UTF8_STRING, answers every name with its text, and ends when it loses the
# clipboard.
copy_large_with_xclip() {
  write_large_text "$WORK/xclip-copy.txt" || fail "cannot write the large copy"
  xclip -quiet -selection clipboard -i "$WORK/xclip-copy.txt" >"$WORK/xclip-owner.out" 2>&1 &
  PIDS+=($!)
  xclip_owns() { bounded 5 xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx UTF8_STRING; }
  wait_for 15 xclip_owns || fail "xclip did not take the clipboard"
  wait_for 10 no_keeper || fail "the clipboard's keeper still runs after the user's next copy"
  # xclip serves one reader at a time and drops what is asked meanwhile;
  # the desktop's own reader (Cinnamon's window manager keeps each new
  # text) may hold it a while on a busy machine: the user's copy is read
  # again until it answers.
  local asked=$SECONDS digest
  # Such a reader, stopped for a few seconds halfway through its read,
  # holds xclip, so that the read below always meets one.
  rm -f "$WORK/xclip-held"
  (
    xclip -o -selection clipboard -t UTF8_STRING >/dev/null 2>&1 &
    reader=$! tries=0
    until [ "$(awk '/^VmRSS/ { print $2 }' "/proc/$reader/status" 2>/dev/null || echo 0)" -gt 20000 ]; do
      tries=$((tries + 1))
      [ "$tries" -lt 1000 ] && kill -0 "$reader" 2>/dev/null || { kill "$reader" 2>/dev/null; exit; }
      sleep 0.01
    done
    kill -STOP "$reader" && touch "$WORK/xclip-held" && sleep 4
    kill -CONT "$reader"
    wait "$reader"
  ) &
  PIDS+=($!)
  # (One already there may hold it longer, and this one waits.)
  wait_for 10 test -e "$WORK/xclip-held" || note "xclip was busy with another reader before the test's own began"
  digest=$(sha256sum <"$WORK/xclip-copy.txt" | cut -c1-16)
  xclip_copy_read() { RICH=$(CLIPBOARD_READ_SECONDS=20 copy_types x_clipboard_types) && grep -qx "UTF8_STRING $digest" <<<"$RICH"; }
  if ! wait_for 100 xclip_copy_read; then
    # Muffin reads each new text copy itself (it keeps its first 4 MiB):
    # while that read holds xclip, xclip answers nobody, the program
    # included. The desktop's loss, not the program's.
    if [ "$DESKTOP" = cinnamon ] && [ -z "$RICH" ]; then
      SKIPPED="xclip answers nobody after $((SECONDS - asked)) s: Muffin's own read of the copy holds it"
      return 1
    fi
    fail "xclip's copy is not its 100 MiB text after $((SECONDS - asked)) s: $(echo "$RICH" | tr '\n' ' ')"
  fi
  note "xclip's 100 MiB copy read as the clipboard in $((SECONDS - asked)) s"
}
# The user opens a 4K picture in eog (Image Viewer) and copies it: GTK's
# owner, which lists every picture format gdk-pixbuf writes and encodes
# each when asked.
copy_picture_in_eog() {
  local picture=$WORK/Picture-4K.png
  python3 - "$picture" <<'PNG' || fail "cannot make the 4K picture"
import struct, sys, zlib
w, h = 3840, 2160
row = bytes(((x * 255) // w, (x * 7) % 256, (x // 15) % 256)[i] for x in range(w) for i in range(3))
rows = b"".join(b"\0" + row[y % 97 * 3:] + row[:y % 97 * 3] for y in range(h))
chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                            chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))
PNG
  open_window "eog $(package_version eog)" "--name Picture-4K" eog "$picture"
  # Edit > Copy once the picture is shown.
  sleep 2
  xdotool key ctrl+c
  copied() { bounded 5 xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx image/png; }
  wait_for 20 copied || fail "eog did not copy the picture: $(xclip -o -selection clipboard -t TARGETS 2>&1 | tr '\n' ' ')"
  wait_for 10 no_keeper || fail "the clipboard's keeper still runs after the user's next copy"
  RICH=$(CLIPBOARD_READ_SECONDS=45 copy_types x_clipboard_types)
  grep -q '^image/png [0-9a-f]*$' <<<"$RICH" || fail "eog's copy gives no image/png: $(echo "$RICH" | tr '\n' ' ')"
}
# One dictation with the user's copy that COPY makes (Firefox's, by
# default) on the clipboard, then quit: within 3 s, one keeper started,
# every format the copy offered there after it byte for byte, whoever
# serves it. Firefox's picture costs the dictation at most 1 s more, from
# the release to the outcome, than the small copy did, past the time
# Firefox itself takes to give it that the user's speech did not cover (its
# copy is read while the user speaks).
#
#   quit_with_copy LABEL [COPY]
quit_with_copy() {
  local before timed_out started_at quit_ms outcome_ms hold_ms owner_past_hold
  ${2:-copy_picture_in_firefox} || { note "$1: not tried: $SKIPPED"; return 0; }
  note "$1: the copy offers $(wc -l <<<"$RICH") formats: $(sed 's/ .*//' <<<"$RICH" | tr '\n' ' ')"
  focus_window "$FIREFOX_WINDOW"
  # The restore after the dictation already hands the copy to a keeper;
  # the quit hands on only what the program holds again then (a clipboard
  # manager may have given it back).
  before=$(hand_ons) timed_out=$(timed_out_hand_ons)
  dictate_held "$1: Firefox ESR" browsed_text
  outcome_ms=$(release_to_outcome_ms) hold_ms=$(release_to_outcome_ms hold)
  if [ -z "${2:-}" ]; then
    owner_past_hold=$((OWNER_READ_MS > hold_ms ? OWNER_READ_MS - hold_ms : 0))
    note "$1: $outcome_ms ms from the key's release to the outcome, $SMALL_COPY_MS with a small copy;" \
      "Firefox gave the copy in $OWNER_READ_MS ms, the hold lasted $hold_ms"
    [ "$outcome_ms" -le $((SMALL_COPY_MS + 1000 + owner_past_hold)) ] ||
      fail "$1: the dictation took $outcome_ms ms from the release to its outcome, against $SMALL_COPY_MS with a small copy" \
        "and $owner_past_hold ms of Firefox's own past the hold"
  fi
  started_at=$(date +%s%N)
  quit_app
  quit_ms=$((($(date +%s%N) - started_at) / 1000000))
  [ "$(timed_out_hand_ons)" -eq "$timed_out" ] || fail "$1: the keeper did not take over within its time"
  [ "$(hand_ons)" -gt "$before" ] || fail "$1: neither the dictation nor the quit handed the clipboard on"
  [ "$quit_ms" -le 3000 ] || fail "$1: the quit took $quit_ms ms"
  note "$1: quit in $quit_ms ms; the clipboard then held by" \
    "$([ -n "$(clipboard_keepers)" ] && echo "the program's keeper" || echo "the desktop's clipboard manager")"
  # Whoever serves it, the reads of every format included, within:
  started_at=$(date +%s%N)
  wait_for 30 rich_back ||
    fail "$1: after quit the clipboard is not the user's copy: $(diff <(echo "$RICH") <(x_clipboard_types) | tr '\n' ' ')"
  note "$1: every format read back byte for byte within $((($(date +%s%N) - started_at) / 1000000)) ms of the quit"
  [ "$(clipboard_keepers | wc -l)" -le 1 ] || fail "$1: $(clipboard_keepers | wc -l) keepers of the clipboard run"
}

DB=$(find "$DATA" -name history.db -print -quit)
stored() { [ "$(history_rows "text LIKE '%$SPOKEN%'")" -eq "$DICTATED" ]; }
wait_for 15 stored || fail "History holds $(history_rows "text LIKE '%$SPOKEN%'") of the $DICTATED dictations"
[ "$(history_rows "typed = 0")" -eq "$NOT_TYPED" ] ||
  fail "History marks $(history_rows "typed = 0") dictations not typed, not $NOT_TYPED"
# The user's program, whose copy it was, is closed first.
kill "$RICH_OWNER_PID" && wait "$RICH_OWNER_PID" 2>/dev/null
quit_with_copy "with $MANAGERS_NAME"

# Again without the desktop's clipboard managers: the keeper alone serves
# every format.
for manager in "${MANAGERS[@]}"; do
  pids=$(session_pids "$manager")
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill $pids
done
[ "${#MANAGERS_OFF[@]}" -eq 0 ] || "${MANAGERS_OFF[@]}" || fail "cannot turn off $MANAGERS_NAME"
# The session starts a manager it lost again until the setting above has
# reached it (Cinnamon's under load): one that came back is ended again.
managers_gone() {
  local manager pids gone=0
  for manager in "${MANAGERS[@]}"; do
    running "$manager" || continue
    gone=1
    pids=$(session_pids "$manager")
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill $pids 2>/dev/null
  done
  [ "$gone" -eq 0 ] && ! owned CLIPBOARD_MANAGER
}
wait_for 30 managers_gone || fail "$MANAGERS_NAME did not end: CLIPBOARD_MANAGER owned by $(selection_owner CLIPBOARD_MANAGER)"
start_and_wait_for 60 || fail "the program did not start again"
quit_with_copy "without $MANAGERS_NAME"
# A 100 MiB text of xclip's, read whole at every check.
CLIPBOARD_READ_SECONDS=45
start_and_wait_for 60 || fail "the program did not start for the xclip copy"
quit_with_copy "a 100 MiB xclip copy" copy_large_with_xclip
# A GTK picture owner, once: on Xfce, a GNOME program's usual desktop here.
if [ "$DESKTOP" = xfce ]; then
  start_and_wait_for 60 || fail "the program did not start for eog's copy"
  quit_with_copy "eog's 4K picture" copy_picture_in_eog
fi
managers_gone || fail "a clipboard manager came back during the rounds without them"
printf 'copied later' | xclip -selection clipboard -loops 1 &
PIDS+=($!)
wait_for 10 no_keeper || fail "the clipboard's keeper still runs after the user's next copy"
# The user's key went to the provider only: no log, trace or file of the
# home holds it as it was typed.
leaked=$(grep -rlsF -- "$OPENAI_KEY" "$HOME" | head -n 3 | tr '\n' ' ')
[ -z "$leaked" ] || fail "the user's key stands in the clear in $leaked"
echo "$TEST_NAME: ok"
