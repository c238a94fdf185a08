#!/usr/bin/env bash
# The X sockets' folder stays root's, world-writable and sticky whichever
# desktop session runs first as its test user: an XWayland started by a test
# user made it that user's with mode 755, and every later KWin and mutter
# session then failed to start its XWayland. Runs as root, each case in a
# mount namespace of its own with a private /tmp; skipped (77) elsewhere.
set -u
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
CHECKOUT=$(cd "$SUPPORT/../.." && pwd)

if [ "${PV_X11_FOLDER_CASE:-}" = user ]; then
  stat -c %U:%a /tmp/.X11-unix
  exit 0
fi
if [ "${PV_X11_FOLDER_CASE:-}" = run_as_test_user ]; then
  fail() { echo "x11_socket_folder: $*" >&2; exit 1; }
  . "$SUPPORT/desktop_session.sh"
  PV_X11_FOLDER_CASE=user run_as_test_user pvx11folder "$0"
  exit 1
fi

[ "$(id -u)" -eq 0 ] || { echo "x11_socket_folder: runs as root"; exit 77; }
unshare --mount --propagation private true 2>/dev/null || { echo "x11_socket_folder: no mount namespace here"; exit 77; }

failures=0
# in_private_tmp SETUP COMMAND...: runs COMMAND with /tmp a fresh tmpfs after
# SETUP (a shell line) and prints what the test user saw of the folder. A
# checkout under /tmp stays at its place: the folder opened before the mount
# is bound there again (by its descriptor, which mount must not resolve).
in_private_tmp() {
  local setup=$1
  shift
  unshare --mount --propagation private bash -c '
    exec 3<"$1" && mount -t tmpfs -o mode=1777 pvx11tmp /tmp || exit 1
    case $1 in /tmp/*) mkdir -p "$1" && mount --no-canonicalize --bind /proc/self/fd/3 "$1" || exit 1 ;; esac
    exec 3<&-
    eval "$2" && shift 2 && exec "$@"' _ "$CHECKOUT" "$setup" "$@" 2>&1 | tail -n 1
}
check() {
  local name=$1 seen=$2
  if [ "$seen" = root:1777 ]; then
    echo "x11_socket_folder: $name: root:1777"
  else
    echo "x11_socket_folder: FAIL: $name: the folder is $seen, not root:1777"
    failures=$((failures + 1))
  fi
}

# sway's XWayland makes the folder when it is missing; the command waits
# until XWayland answers, so that the session ends after its start.
check "a first sway session" \
  "$(in_private_tmp true "$SUPPORT/sway_launch.sh" sh -c 'xprop -root >/dev/null; stat -c %U:%a /tmp/.X11-unix')"
# As that session left it, before KWin's or mutter's.
id pvwayland >/dev/null 2>&1 || useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin pvwayland
check "a folder another test user made" \
  "$(in_private_tmp 'mkdir -m 755 /tmp/.X11-unix && chown pvwayland /tmp/.X11-unix' \
    env PV_X11_FOLDER_CASE=run_as_test_user "$0")"
[ "$failures" -eq 0 ]
