# Sourced by the scripts that run the program on a current desktop (GNOME,
# Plasma) from a Debian root that debian_root.sh makes (after
# real_program.sh and desktop_session.sh). The desktop runs inside the root
# as the test user, the program on the host as the same user, both seeing
# one runtime folder, session bus, Wayland socket and XWayland.
#
# enter_current_desktop runs the script three times over:
#  1. as root on the host: re-runs it in a mount and PID namespace of its own,
#     so that no mount and no process can outlive the test;
#  2. as root in the namespace ("keeper"): puts private /run and /home over
#     the root's (the cached root is never written), binds /proc, /dev, /sys
#     and the host's /tmp, starts the root's system bus, then runs the
#     script as the test user and starts in the root what it asks for;
#  3. as the test user ("user"): the test itself. It sets WORK (a folder in
#     /tmp, RWORK inside the root: the same path), R (the root) and PIDS
#     (stopped at the end), and points the home and runtime folders into
#     WORK.

CURRENT_DESKTOP_USER=pvcurrent
# shellcheck source=package_archives.sh
. "$(dirname "${BASH_SOURCE[0]}")/package_archives.sh"
# shellcheck source=same_paths.sh
. "$(dirname "${BASH_SOURCE[0]}")/same_paths.sh"

# Enters the namespace and the test user's part; returns only in the user's
# part. NAME names the session folder.
#
#   enter_current_desktop NAME SCRIPT ARGS...
enter_current_desktop() {
  local name=$1
  shift
  case "${PV_CD_PART:-}" in
    user) enter_user_part; return 0 ;;
    keeper) run_keeper "$name" "$@"; exit $? ;;
  esac
  [ "$(id -u)" -eq 0 ] || fail "the current-desktop tests run as root (they mount a Debian root)"
  R=$("$SUPPORT/debian_root.sh" "${PV_CD_SUITE:-trixie}" --path)
  [ -f "$R/.parlovance-ready" ] ||
    fail "the Debian root $R is not made: the test CurrentDesktopRoot or NewestDesktopRoot makes it (tests/support/debian_root.sh)"
  need_tools unshare setpriv chroot mount umount
  id "$CURRENT_DESKTOP_USER" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$CURRENT_DESKTOP_USER" ||
    id "$CURRENT_DESKTOP_USER" >/dev/null 2>&1 ||
    fail "cannot create the test user $CURRENT_DESKTOP_USER"
  open_x11_socket_folder || fail "cannot open /tmp/.X11-unix to XWayland"
  # The namespace's first process is the keeper; when ctest stops unshare,
  # the keeper is told to end and everything inside goes with it.
  exec env PV_CD_PART=keeper PV_CD_ROOT="$R" \
    unshare --mount --propagation private --pid --fork --kill-child=TERM --mount-proc "$@"
}

# ---- the keeper: root inside the namespace -------------------------------------

run_keeper() {
  local name=$1 script=$2 uid gid user_pid n kind code=0
  shift 2
  KEEPER_NAME=$name
  uid=$(id -u "$CURRENT_DESKTOP_USER") gid=$(id -g "$CURRENT_DESKTOP_USER")
  KEEPER_PIDS=()
  R=
  WORK=
  trap 'keeper_stop' EXIT
  # Marked only: an exit from inside the request loop's timed read aborts
  # bash ("longjmp causes uninitialized stack frame") before the logs are
  # kept and the folders go.
  STOPPED=
  trap 'STOPPED=143' TERM INT
  # A /tmp of the session's own, a folder of the host's: an X server takes
  # its display by a lock file there and drops as stale a lock whose pid it
  # cannot see, as a server's in another namespace always is; sharing /tmp,
  # sessions side by side lost their XWayland's socket. Sessions of their
  # own /tmp share only the abstract sockets, which one server holds at a
  # time. The host's /tmp stays reachable by a descriptor (not handed to
  # what the keeper starts), for the kept logs.
  exec 5</tmp
  HOST_TMP=/proc/$$/fd/5
  # The checkout and the build stay at their paths in it, wherever they
  # lie, for the keeper (the package, the stand-in server) and the user.
  mapfile -t FOLDERS < <(test_folders "$SUPPORT" "$script" "$@" "${PV_INSTALLED_DEB:-}" "${PV_INSTALLED_SERVER:-}")
  OWN_TMP=$(mktemp -d "/tmp/pv-$name-tmp-XXXXXX") && chmod 1777 "$OWN_TMP" &&
    mount --bind "$OWN_TMP" /tmp && open_x11_socket_folder || fail "cannot give the session a /tmp of its own"
  OWN_TMP=$HOST_TMP/${OWN_TMP#/tmp/}
  show_at_same_paths / 0 0 "$HOST_TMP" "${FOLDERS[@]}" || fail "cannot show ${FOLDERS[*]} in the session's /tmp"
  # The cache may lie in a home closed to the test user: the namespace sees
  # the root at a path of its own.
  VIEW=$(mktemp -d /tmp/pv-trixie-view-XXXXXX) && chmod 755 "$VIEW" || fail "no folder for the Debian root's view"
  R=$VIEW
  if installed_program; then
    # The package goes into an overlay: the cached root never changes.
    LAYER=$(mktemp -d /tmp/pv-installed-layer-XXXXXX) && mkdir "$LAYER/upper" "$LAYER/over" &&
      mount -t overlay pvinstalled -o "lowerdir=$PV_CD_ROOT,upperdir=$LAYER/upper,workdir=$LAYER/over" "$VIEW" ||
      fail "cannot lay an overlay over the Debian root"
  else
    mount --bind "$PV_CD_ROOT" "$VIEW" || fail "cannot show the Debian root to the test user"
  fi
  # Nothing the test does reaches the cached root: its changing folders are
  # private, and the user's entry is added to copies of passwd and group.
  mount -t tmpfs -o mode=755 pvrun "$R/run" && mount -t tmpfs -o mode=755 pvhome "$R/home" ||
    fail "cannot put private folders over the Debian root"
  mount -t proc proc "$R/proc" && mount --rbind /dev "$R/dev" && mount --rbind /sys "$R/sys" ||
    fail "cannot bind /proc, /dev and /sys into the Debian root"
  # The session's /tmp, its X sockets and their lock files; the session
  # folder has one path on both sides.
  mount --bind /tmp "$R/tmp" || fail "cannot bind /tmp into the Debian root"
  mkdir -p "$R/run/pv-etc" && cp "$R/etc/passwd" "$R/etc/group" "$R/run/pv-etc/" &&
    echo "$CURRENT_DESKTOP_USER:x:$uid:$gid::/nonexistent:/bin/sh" >>"$R/run/pv-etc/passwd" &&
    echo "$CURRENT_DESKTOP_USER:x:$gid:" >>"$R/run/pv-etc/group" &&
    mount --bind "$R/run/pv-etc/passwd" "$R/etc/passwd" && mount --bind "$R/run/pv-etc/group" "$R/etc/group" ||
    fail "cannot give the test user an entry in the Debian root"

  WORK=$(mktemp -d "/tmp/pv-$name-XXXXXX") || fail "no session folder"
  chown "$uid:$gid" "$WORK" && chmod 700 "$WORK"
  mkdir -m 700 "$WORK/.keeper" && chown "$uid:$gid" "$WORK/.keeper"
  mkfifo -m 600 "$WORK/.keeper/requests" && chown "$uid:$gid" "$WORK/.keeper/requests"
  exec 4<>"$WORK/.keeper/requests"
  if installed_program; then install_package_in_root; fi

  # The root's system bus, of a configuration of its own that activates
  # nothing. gnome-shell wants one.
  mkdir -p "$R/run/dbus"
  cat >"$R/run/pv-etc/system-bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
CONF
  chroot "$R" dbus-daemon --config-file=/run/pv-etc/system-bus.conf --nofork --nopidfile >"$WORK/system-bus.out" 2>&1 5<&- &
  KEEPER_PIDS+=($!)

  local settings=()
  for n in $(compgen -v PV_); do
    case $n in PV_CD_*) ;; *) settings+=("$n=${!n}") ;; esac
  done
  # Folders closed to the user on the way (a home) are covered last: the
  # keeper has taken from them what it needs (the root, the downloads).
  show_at_same_paths / "$uid" "$gid" /tmp "${FOLDERS[@]}" || fail "the test user cannot reach ${FOLDERS[*]}"
  setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    env -i PATH="$PATH" USER="$CURRENT_DESKTOP_USER" LOGNAME="$CURRENT_DESKTOP_USER" HOME=/nonexistent \
    PV_CD_PART=user PV_CD_ROOT="$R" PV_CD_WORK="$WORK" "${settings[@]}" "$script" "$@" 5<&- &
  user_pid=$!
  # Starts in the root what the user's part asks for: a request N names the
  # files N.args (the command, NUL-separated) and N.kind ("start": report
  # its pid in N.pid; "run": wait, report its exit code in N.rc).
  # A read that times out part way (a busy machine can hold the reader past
  # its 0.2 s between two bytes) keeps what it read, so the name is joined.
  local partial= part
  while [ -z "$STOPPED" ] && kill -0 "$user_pid" 2>/dev/null; do
    if ! read -r -t 0.2 part <&4; then
      partial+=$part
      continue
    fi
    n=$partial$part
    partial=
    [[ "$n" =~ ^[a-z0-9-]+$ ]] && [ -e "$WORK/.keeper/$n.args" ] || continue
    kind=$(cat "$WORK/.keeper/$n.kind" 2>/dev/null)
    mapfile -d '' -t args <"$WORK/.keeper/$n.args"
    if [ "$kind" = start ]; then
      chroot --userspec="$uid:$gid" "$R" "${args[@]}" >>"$WORK/$n.out" 2>&1 </dev/null 5<&- &
      KEEPER_PIDS+=($!)
      echo $! >"$WORK/.keeper/$n.pid.part" && mv "$WORK/.keeper/$n.pid.part" "$WORK/.keeper/$n.pid"
    else
      (chroot --userspec="$uid:$gid" "$R" "${args[@]}" >>"$WORK/$n.out" 2>&1 </dev/null 5<&-
       echo $? >"$WORK/.keeper/$n.rc.part" && mv "$WORK/.keeper/$n.rc.part" "$WORK/.keeper/$n.rc") &
    fi
  done
  [ -n "$STOPPED" ] && return "$STOPPED"
  wait "$user_pid" || code=$?
  return "$code"
}

keeper_stop() {
  local code=$? pid kept
  for pid in "${KEEPER_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${KEEPER_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  # A failed (or stopped) test, or PV_DESKTOP_KEEP=1, keeps the session's
  # logs and pictures and the program's traces out of the namespace, whose
  # folders go with it: a failure under load can be followed afterwards.
  if { [ "$code" -ne 0 ] || [ -n "${PV_DESKTOP_KEEP:-}" ]; } && [ -n "${WORK:-}" ] &&
    kept=$(mktemp -d "$HOST_TMP/pv-kept-$KEEPER_NAME-$(date -u +%Y%m%dT%H%M%S)-XXXX"); then
    cp -r "$WORK"/*.out "$WORK"/*.png "$WORK"/terminal-text "$kept/" 2>/dev/null
    if [ -d "$WORK/home/.local/share/Parlovance" ]; then
      # Its traces, logs, settings and history, not its models and servers.
      (cd "$WORK/home/.local/share" &&
        find Parlovance \( -path Parlovance/models -o -path Parlovance/runtime \) -prune -o -type f -size -64M -print0 |
        xargs -0 -r cp --parents -t "$kept/") 2>/dev/null
    fi
    chmod -R a+rX "$kept"
    echo "current desktop: the session's logs are kept in /tmp/${kept#"$HOST_TMP"/} (exit $code)" >&2
  fi
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
  # What is left in the namespace goes when the keeper, its first process,
  # ends; the mounts go with the namespace. Undone here too, in order.
  [ -n "$R" ] && umount -l "$R/etc/group" "$R/etc/passwd" "$R/tmp" "$R/sys" "$R/dev" "$R/proc" \
    "$R/var/cache/apt/archives" "$R/home" "$R/run" "$R" 2>/dev/null
  [ -n "$R" ] && rmdir "$R" 2>/dev/null
  [ -n "${LAYER:-}" ] && rm -rf --one-file-system "$LAYER"
  # Through the host's /tmp, where none of the session's mounts is seen.
  [ -n "${OWN_TMP:-}" ] && umount -l /tmp && rm -rf --one-file-system "$OWN_TMP"
}

# ---- the installed package ---------------------------------------------------------
# With PV_INSTALLED_DEB (the package made for the root's release) the
# keeper installs it with apt into an overlay of the root, and the program
# is the installed one with the release's Qt, started in the root as a user
# starts it, with what a session's environment holds and nothing of ours.
# No model that speaks ships with the tests: the installed runtime's
# recognition server is replaced by the stand-in PV_INSTALLED_SERVER (a
# build of it that needs no library beyond the C and C++ runtimes) and the
# runtime's record rewritten to match; the program and every other file are
# the package's.
installed_program() { [ -n "${PV_INSTALLED_DEB:-}" ]; }

install_package_in_root() {
  local archives
  archives=$(package_archives "$PV_CD_SUITE")
  in_root() { chroot "$R" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
  [ -f "$PV_INSTALLED_DEB" ] || fail "no package at $PV_INSTALLED_DEB"
  [ -x "${PV_INSTALLED_SERVER:-}" ] || fail "no recognition-server stand-in at ${PV_INSTALLED_SERVER:-}"
  cp /etc/resolv.conf "$R/etc/resolv.conf" 2>/dev/null
  # Downloaded packages are kept for the next run (shared with package_install.sh).
  mkdir -p "$archives/partial" && mount --bind "$archives" "$R/var/cache/apt/archives" || fail "no archive cache"
  printf '#!/bin/sh\nexit 101\n' >"$R/usr/sbin/policy-rc.d" && chmod +x "$R/usr/sbin/policy-rc.d"
  cp "$PV_INSTALLED_DEB" "$R/var/tmp/parlovance.deb" || fail "cannot copy the package into the root"
  root_apt "$PV_CD_SUITE" update >"$WORK/apt-update.out" 2>&1 || fail "apt-get update failed in the root"
  root_apt "$PV_CD_SUITE" install -y /var/tmp/parlovance.deb >"$WORK/apt-install.out" 2>&1 ||
    fail "apt could not install the package: $(tail -n 5 "$WORK/apt-install.out")"
  python3 - "$R/usr/lib/parlovance/runtime" "$PV_INSTALLED_SERVER" <<'PY' || fail "cannot put the stand-in server into the installed runtime"
import hashlib, json, os, shutil, sys
root, server = sys.argv[1:3]
path = os.path.join(root, "runtime-manifest.json")
manifest = json.load(open(path))
entry = next(f for f in manifest["files"] if f["bundle_relpath"] == manifest["layout"]["server_exe"])
target = os.path.join(root, manifest["payloads_dir"], entry["payload_filename"])
shutil.copyfile(server, target)
data = open(target, "rb").read()
entry["size"], entry["plaintext_sha256"] = len(data), hashlib.sha256(data).hexdigest()
descriptor = {k: manifest[k] for k in ("schema_version", "payloads_dir", "layout", "files")}
canonical = json.dumps(descriptor, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
manifest["bundle_sha256"] = hashlib.sha256(canonical.encode("utf-8")).hexdigest()
manifest["bundle_version"] = "local-" + manifest["bundle_sha256"][:16]
json.dump(manifest, open(path, "w"))
PY
  echo "current desktop: installed $(in_root dpkg-query -W -f '${Package} ${Version}' parlovance) with Qt" \
    "$(in_root dpkg-query -W -f '${Version}' libqt6core6t64 2>/dev/null || in_root dpkg-query -W -f '${Version}' libqt6core6)"
}

# The test user's side: the installed program's menu entry and the words a
# launcher runs from an entry's Exec line (its field codes dropped).
INSTALLED_ENTRY=/usr/share/applications/org.parlovance.Parlovance.desktop
exec_words() { sed -n 's/^Exec=//p' "$1" | head -n 1 | sed 's/ *%[fFuUick]//g'; }
runtime_lines() { cat "$WORK"/app-*.out 2>/dev/null | grep -c '^\[Parlovance runtime\] {'; }
runtime_lines_above() { [ "$(runtime_lines)" -gt "$1" ]; }
APP_STARTS=0
# The running program's environment is the session's own (root_env, the
# words session_only starts it with), names and values alike: nothing of
# the keeper's or the test's came in, nothing the session gives is missing
# or changed. What differs goes to standard error.
environment_of_session() {
  local got want
  got=$(tr '\0' '\n' <"/proc/$APP_PID/environ" | sort) && [ -n "$got" ] || return 1
  # shellcheck disable=SC2046
  want=$(printf '%s\n' $(root_env | cut -d' ' -f2-) | sort)
  [ "$got" = "$want" ] && return 0
  diff <(echo "$want") <(echo "$got") | grep '^[<>]' | sed 's/^</session:/; s/^>/program:/' >&2
  return 1
}
# The words that start a command in the root with the session's environment
# (root_env) alone: the keeper's own (root's, the test's settings) left out.
# shellcheck disable=SC2046
session_only() { echo env -i $(root_env | cut -d' ' -f2-); }
# Replaces the host program's start, quit and set-up (desktop_session.sh,
# real_program.sh) with the installed program's. The first start is the
# menu entry's; a later one the autostart entry's when the program wrote
# one, as at a login.
use_installed_program() {
  DATA=$XDG_DATA_HOME/Parlovance
  TRACE=$DATA/system-audio-trace.log
  # What the stand-in recognises.
  SPOKEN="hello world"
  start_app() {
    local entry=$R$INSTALLED_ENTRY autostart words
    autostart=$(grep -l "^Exec=.*parlovance" "$XDG_CONFIG_HOME"/autostart/*.desktop 2>/dev/null | head -n 1)
    [ "$APP_STARTS" -gt 0 ] && [ -n "$autostart" ] && entry=$autostart
    read -r -a words <<<"$(exec_words "$entry")"
    [ "${#words[@]}" -gt 0 ] || fail "no Exec line in $entry"
    echo "$TEST_NAME: start $((APP_STARTS + 1)) from ${entry#"$R"}: ${words[*]}"
    start_in_root "app-$((APP_STARTS += 1))" $(session_only) "${words[@]}"
    APP_PID=$ROOT_PID
  }
  start_and_wait_for() {
    local before
    before=$(runtime_lines)
    start_app
    wait_for "$1" runtime_lines_above "$before" || return 1
    check "start $APP_STARTS: the program's environment is what the session gives" environment_of_session
  }
  quit_app() {
    run_in_root quit $(session_only) parlovance --quit-existing
    wait_for 60 app_gone || fail "the program did not quit"
    APP_PID=
  }
}

# The installed program set up as set_up_desktop_program sets up the host's:
# the test models' weightless model where a user's models are kept, the
# sound server at the session's place, spoken words ($TONE) that the
# packaged voice detection hears, a first start (first_start_settled, when
# the script has it, waits for what it asks of the desktop), and the
# settings of a set-up program.
#
#   set_up_installed_program DECRYPT_CONFIG_PY
set_up_installed_program() {
  local models=$DESKTOP_SESSION_SUPPORT/../data/whisper
  need_tools espeak-ng
  mkdir -p "$DATA/models/installed" &&
    cp "$models/for-tests-ggml-base.bin" "$DATA/models/installed/ggml-base-q8_0.bin" || fail "no test model"
  # At the session's place, where a desktop's sound server listens.
  start_test_sound_server "$XDG_RUNTIME_DIR" || fail "the sound server did not start with its null sink as the microphone"
  PIDS+=($PULSE_PID)
  TONE=$WORK/speech.wav
  espeak-ng -v en -s 150 -w "$TONE" "Hello world, this is spoken to the installed program." || fail "espeak-ng cannot speak"
  start_and_wait_for 90 || fail "the installed program did not start: $(tail -n 5 "$WORK/app-1.out")"
  grep '^\[Parlovance runtime\] {' "$WORK/app-1.out" | tail -n 1 | grep -q '"runtime_mode": "packaged"' ||
    fail "the installed program did not find its packaged runtime"
  if declare -F first_start_settled >/dev/null; then first_start_settled; fi
  quit_app
  plant_settings '{"local_compute_mode": "cpu", "onboarding_pending": ""}' "$1" ||
    fail "cannot plant the settings of a set-up program"
}

# The program set up (set_up_desktop_program, or set_up_installed_program
# for the installed one).
#
#   set_up_program WORK FAKES_DIR DECRYPT_CONFIG_PY
set_up_program() {
  if installed_program; then
    use_installed_program
    set_up_installed_program "$3"
  else
    set_up_desktop_program "$@"
  fi
}

# The installed program's portal registration, and its windows carrying
# its id (the script's windows_carry_id, which sets WINDOWS to what the
# desktop tells of them: WHAT).
#
#   check_installed_identity WHAT
check_installed_identity() {
  check_portal_registration
  check "the program's windows carry org.parlovance.Parlovance and are the package's application" \
    wait_for 20 windows_carry_id
  echo "$TEST_NAME: the program's windows ($1): $(tr '\n' ';' <<<"$WINDOWS") on $(platform_plugin)"
}

# The installed program started again in a session without XWayland (no
# DISPLAY, as a desktop with X turned off gives; where an X server answers
# the program opens its windows there): on Qt's Wayland platform its
# windows carry the id as their app id.
#
#   check_identity_without_x WHAT
check_identity_without_x() {
  local display=${DISPLAY:-} xauthority=${XAUTHORITY:-}
  unset DISPLAY XAUTHORITY
  start_and_wait_for 90 || fail "the start without XWayland did not finish"
  export DISPLAY=$display XAUTHORITY=$xauthority
  check_installed_identity "$1, without XWayland"
  quit_app
}

# Qt's platform plugin that the running program loaded.
platform_plugin() { grep -o 'platforms/libq[a-z-]*\.so' "/proc/$APP_PID/maps" 2>/dev/null | sort -u | tr '\n' ' '; }

# The program's Qt registered its id with the portal's host registry, or
# the program did, and neither was refused.
check_portal_registration() {
  local line
  line=$(events | grep '"event": "portal.registration"' | tail -n 1)
  echo "$TEST_NAME: portal registration: $(grep -o '"app_id".*' <<<"$line" | cut -c1-160)"
  check "the portal registration of org.parlovance.Parlovance held" \
    grep -q '"state": "\(registered\|no_registry\)"' <<<"$line"
}

# ---- the test user's part ----------------------------------------------------------

enter_user_part() {
  R=$PV_CD_ROOT
  WORK=$PV_CD_WORK
  RWORK=$WORK
  PIDS=()
  REQUESTS=0
  # A failed test leaves the folder to the keeper, which keeps its logs.
  trap '[ $? -eq 0 ] || PV_DESKTOP_KEEP=1; stop_session' EXIT
  trap 'exit 143' TERM INT
  use_temporary_home "$WORK" || fail "cannot make the temporary home"
}

# The environment of the session's processes inside the root: the same
# home, runtime folder and bus as the program's on the host.
root_env() {
  echo env PATH=/usr/bin:/bin HOME="$RWORK/home" USER="$CURRENT_DESKTOP_USER" \
    XDG_CONFIG_HOME="$RWORK/home/.config" XDG_DATA_HOME="$RWORK/home/.local/share" \
    XDG_CACHE_HOME="$RWORK/home/.cache" XDG_STATE_HOME="$RWORK/home/.local/state" \
    XDG_RUNTIME_DIR="$RWORK/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$RWORK/run/bus" \
    XDG_CURRENT_DESKTOP="$XDG_CURRENT_DESKTOP" XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}" \
    ${DISPLAY:+DISPLAY=$DISPLAY} ${XAUTHORITY:+XAUTHORITY=${XAUTHORITY#"$R"}} LANG=C.UTF-8
}

keeper_request() {
  local kind=$1 name=$2
  shift 2
  printf '%s' "$kind" >"$WORK/.keeper/$name.kind"
  # shellcheck disable=SC2046
  printf '%s\0' $(root_env) "$@" >"$WORK/.keeper/$name.args"
  echo "$name" >"$WORK/.keeper/requests"
}

# Starts COMMAND inside the root as the test user, its words in
# WORK/NAME.out; ROOT_PID is its id (also stopped at the end).
#
#   start_in_root NAME COMMAND...
start_in_root() {
  local name=$1
  keeper_request start "$@"
  wait_for 20 test -s "$WORK/.keeper/$name.pid" || fail "the keeper did not start $name"
  ROOT_PID=$(cat "$WORK/.keeper/$name.pid")
  PIDS+=("$ROOT_PID")
}

# Runs COMMAND inside the root as the test user, at most 60 seconds, and
# returns its exit code.
#
#   run_in_root NAME COMMAND...
run_in_root() {
  local name=$1-$((REQUESTS += 1))
  shift
  keeper_request run "$name" timeout 60 "$@"
  wait_for 70 test -s "$WORK/.keeper/$name.rc" || return 124
  return "$(cat "$WORK/.keeper/$name.rc")"
}

# The root's own wl-paste, run on the host: KWin 6.7 offers only ext data
# control, which the host's older wl-paste does not know.
root_wl_paste() {
  "$R/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2" --library-path "$R/usr/lib/x86_64-linux-gnu" \
    "$R/usr/bin/wl-paste" "$@"
}
WL_PASTE=root_wl_paste

# The root's copy of a desktop file or program path, as the host sees it.
in_root_path() { echo "$R$1"; }

# The session bus inside the root, of a configuration of its own that
# activates only the services named (from the root's service files).
#
#   start_root_session_bus SERVICE...
start_root_session_bus() {
  local service
  mkdir -p "$WORK/services" || fail "no folder for the bus's services"
  for service in "$@"; do
    cp "$R/usr/share/dbus-1/services/$service.service" "$WORK/services/" || fail "the root has no $service"
  done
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
}

# ---- what the desktops' tests check -----------------------------------------------------

# The user's rich clipboard: a page of HTML, a small PNG and its plain text,
# each type its own bytes.
RICH_NAME=
