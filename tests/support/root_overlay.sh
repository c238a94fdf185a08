# Sourced by the scripts that see a cached Debian root through an overlay,
# in a mount namespace of their own whose first process they are (after
# real_program.sh; the script sets WORK and fail): the cached root never
# changes, and nothing outlives the script.

# Runs the script again as the first process of a mount and process
# namespace of its own, with PV_ROOT_PATH the made root of SUITE
# (debian_root.sh); in that run it returns at once. Call it with the
# script's own arguments.
#
#   enter_root_namespace SUITE "$@"
enter_root_namespace() {
  local suite=$1 root
  shift
  if [ "${PV_ROOT_PART:-}" = inside ]; then
    # A script it starts makes a namespace of its own again.
    unset PV_ROOT_PART
    return 0
  fi
  root=$("$(dirname "${BASH_SOURCE[0]}")/debian_root.sh" "$suite" --path)
  [ -f "$root/.parlovance-ready" ] || fail "the $suite root $root is not made (tests/support/debian_root.sh $suite)"
  exec env PV_ROOT_PART=inside PV_ROOT_PATH="$root" \
    unshare --mount --propagation private --pid --fork --kill-child=TERM --mount-proc "$0" "$@"
}

# Lays the overlay of ROOT at M ($WORK/root) with /proc, /dev and /sys, the
# host's name resolution, SUITE's cache of downloaded packages, and no
# service that a package's installation would start.
#
#   lay_root_overlay ROOT SUITE
lay_root_overlay() {
  local archives=${XDG_CACHE_HOME:-$HOME/.cache}/parlovance/$2-package-archives
  M=$WORK/root
  mkdir -p "$WORK/upper" "$WORK/over" "$M"
  mount -t overlay pvroot -o "lowerdir=$1,upperdir=$WORK/upper,workdir=$WORK/over" "$M" ||
    fail "cannot lay an overlay over the $2 root"
  mount -t proc proc "$M/proc" && mount --rbind /dev "$M/dev" && mount --rbind /sys "$M/sys" ||
    fail "cannot bind /proc, /dev and /sys into the root"
  cp /etc/resolv.conf "$M/etc/resolv.conf" 2>/dev/null
  # Downloaded packages are kept for the next run.
  mkdir -p "$archives/partial" && mount --bind "$archives" "$M/var/cache/apt/archives" || fail "no archive cache"
  printf '#!/bin/sh\nexit 101\n' >"$M/usr/sbin/policy-rc.d" && chmod +x "$M/usr/sbin/policy-rc.d"
}
# COMMAND as root in the overlay, with nothing of the script's environment.
in_root() { chroot "$M" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
# Ends every other process of the namespace (the program and its servers),
# so that nothing holds the root.
stop_root_processes() {
  kill -9 -1 2>/dev/null
  wait 2>/dev/null
}
# Takes the overlay down and removes WORK.
remove_root_overlay() {
  umount -R "$M" 2>/dev/null || umount -R -l "$M" 2>/dev/null
  rm -rf --one-file-system "$WORK"
}
