#!/usr/bin/env bash
# Removes JACK metadata stores that no process has open: the user's own
# (/dev/shm/jack_db-UID; as root every user's, for the test users the
# desktop tests run as), or the folders given. Every program that starts a
# JACK client (the sound library does, to list devices) opens its user's
# store, and a client that ended inside it (killed, or gone with a thread
# still in it) leaves its lock held: every later client then waits for
# good. A store nobody has open holds nothing of use: the JACK server
# removes it when it ends, and the next client makes a new one.
#
#   scripts/clear-stale-jack-store.sh [DIR...]
set -uo pipefail
if [ $# -gt 0 ]; then
  stores=("$@")
elif [ "$(id -u)" -eq 0 ]; then
  stores=(/dev/shm/jack_db-*)
else
  stores=("/dev/shm/jack_db-$(id -u)")
fi

# Mapped (the store's regions are) or held open by some process.
in_use() {
  grep -qsF -- "$1/" /proc/[0-9]*/maps && return 0
  [ -n "$(find /proc/[0-9]*/fd -lname "$1/*" -print -quit 2>/dev/null)" ]
}

for store in "${stores[@]}"; do
  if [ -d "$store" ] && [ ! -L "$store" ] && ! in_use "$store"; then rm -rf -- "$store"; fi
done
exit 0
