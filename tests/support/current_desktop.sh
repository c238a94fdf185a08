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
  # The cache may lie in a home closed to the test user: the namespace sees
  # the root at a path of its own.
  VIEW=$(mktemp -d /tmp/pv-trixie-view-XXXXXX) && chmod 755 "$VIEW" && mount --bind "$PV_CD_ROOT" "$VIEW" ||
    fail "cannot show the Debian root to the test user"
  R=$VIEW
  # Nothing the test does reaches the cached root: its changing folders are
  # private, and the user's entry is added to copies of passwd and group.
  mount -t tmpfs -o mode=755 pvrun "$R/run" && mount -t tmpfs -o mode=755 pvhome "$R/home" ||
    fail "cannot put private folders over the Debian root"
  mount -t proc proc "$R/proc" && mount --rbind /dev "$R/dev" && mount --rbind /sys "$R/sys" ||
    fail "cannot bind /proc, /dev and /sys into the Debian root"
  # The host's /tmp: its X sockets and their lock files, so that XWayland
  # takes a display number no X server of the host has; the session folder
  # has one path on both sides.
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
  chroot "$R" dbus-daemon --config-file=/run/pv-etc/system-bus.conf --nofork --nopidfile >"$WORK/system-bus.out" 2>&1 &
  KEEPER_PIDS+=($!)

  local settings=()
  for n in $(compgen -v PV_); do
    case $n in PV_CD_*) ;; *) settings+=("$n=${!n}") ;; esac
  done
  setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    env -i PATH="$PATH" USER="$CURRENT_DESKTOP_USER" LOGNAME="$CURRENT_DESKTOP_USER" HOME=/nonexistent \
    PV_CD_PART=user PV_CD_ROOT="$R" PV_CD_WORK="$WORK" "${settings[@]}" "$script" "$@" &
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
      chroot --userspec="$uid:$gid" "$R" "${args[@]}" >>"$WORK/$n.out" 2>&1 </dev/null &
      KEEPER_PIDS+=($!)
      echo $! >"$WORK/.keeper/$n.pid.part" && mv "$WORK/.keeper/$n.pid.part" "$WORK/.keeper/$n.pid"
    else
      (chroot --userspec="$uid:$gid" "$R" "${args[@]}" >>"$WORK/$n.out" 2>&1 </dev/null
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
    kept=$(mktemp -d "/tmp/pv-kept-$KEEPER_NAME-$(date -u +%Y%m%dT%H%M%S)-XXXX"); then
    cp -r "$WORK"/*.out "$WORK"/*.png "$WORK"/terminal-text "$kept/" 2>/dev/null
    if [ -d "$WORK/home/.local/share/Parlovance" ]; then
      # Its traces, logs, settings and history, not its models and servers.
      (cd "$WORK/home/.local/share" &&
        find Parlovance \( -path Parlovance/models -o -path Parlovance/runtime \) -prune -o -type f -size -64M -print0 |
        xargs -0 -r cp --parents -t "$kept/") 2>/dev/null
    fi
    chmod -R a+rX "$kept"
    echo "current desktop: the session's logs are kept in $kept (exit $code)" >&2
  fi
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
  # What is left in the namespace goes when the keeper, its first process,
  # ends; the mounts go with the namespace. Undone here too, in order.
  [ -n "$R" ] && umount -l "$R/etc/group" "$R/etc/passwd" "$R/tmp" "$R/sys" "$R/dev" "$R/proc" \
    "$R/home" "$R/run" "$R" 2>/dev/null
  [ -n "$R" ] && rmdir "$R" 2>/dev/null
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
