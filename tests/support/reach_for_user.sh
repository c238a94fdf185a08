#!/usr/bin/env bash
# Runs COMMAND as it is when the test user USER can enter the checkout and
# the folders of the command's arguments; else in a mount namespace of its
# own that shows them to USER at their own paths (a clone in a folder of
# mode 700, as mktemp -d makes one). Runs as root; USER is a user of this
# machine or UID:GID.
#
#   reach_for_user.sh USER|UID:GID COMMAND ARGS...
set -u
SUPPORT=$(cd "$(dirname "$0")" && pwd)
. "$SUPPORT/same_paths.sh"
user=$1
shift
if [[ $user =~ ^[0-9]+:[0-9]+$ ]]; then
  uid=${user%:*} gid=${user#*:}
else
  uid=$(id -u "$user") && gid=$(id -g "$user") || exit 1
fi
mapfile -t folders < <(test_folders "$SUPPORT" "$@")
folders_reachable / "$uid" "$gid" "${folders[@]}" && exec "$@"
exec unshare --mount --propagation private bash -c '
  . "$1/same_paths.sh" && mapfile -t folders <<<"$3" && show_at_same_paths / "${2%:*}" "${2#*:}" /tmp "${folders[@]}" ||
    { echo "the test user cannot reach $3" >&2; exit 1; }
  shift 3 && exec "$@"' _ "$SUPPORT" "$uid:$gid" "$(printf '%s\n' "${folders[@]}")" "$@"
