#!/bin/sh
# Runs a command as a plain user: what holds only for one (a file of mode
# 000 that it cannot open) cannot be seen as root, who opens anything. Root
# runs it as the unprivileged test user "pvwayland" (created here when
# missing), with HOME and TMPDIR in a fresh folder that user owns; anyone
# else runs it as it is.
set -u
TEST_USER=pvwayland
[ "$(id -u)" -eq 0 ] || exec "$@"

id "$TEST_USER" >/dev/null 2>&1 ||
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$TEST_USER" ||
  id "$TEST_USER" >/dev/null 2>&1 || {
  echo "plain_user_launch: cannot create the test user $TEST_USER" >&2
  exit 1
}
# A checkout or build the user cannot enter is shown to it at its own path.
if [ -z "${PV_PLAIN_USER_REACHED:-}" ]; then
  PV_PLAIN_USER_REACHED=1 exec "$(dirname "$0")/reach_for_user.sh" "$TEST_USER" "$0" "$@"
fi
if ! setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --clear-groups test -x "$1"; then
  echo "plain_user_launch: the test user $TEST_USER cannot run $1 (a folder on its path is closed to other users)" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/pv-plain-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
chown "$TEST_USER:$TEST_USER" "$work" && chmod 700 "$work" || exit 1
setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --clear-groups \
  env HOME="$work" TMPDIR="$work" USER="$TEST_USER" LOGNAME="$TEST_USER" "$@"
