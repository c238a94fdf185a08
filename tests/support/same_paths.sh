# Sourced by the rigs that run a test as a test user in a mount namespace
# whose view of the machine differs from the host's: a /tmp of its own, a
# root the script is chrooted into, or folders the user cannot enter (a
# home of mode 700). The checkout and the build must stay where the test
# was told they are, whichever folder they were cloned or built in.

# The folders the checkout and a test's arguments lie in: the checkout
# (from SUPPORT) and, for each argument that is an existing absolute path,
# the build folder it lies in (the nearest one holding CMakeCache.txt), or
# else its own folder. One a line, none inside another.
#
#   test_folders SUPPORT ARG...
test_folders() {
  local support=$1 arg folder
  shift
  {
    (cd "$support/../.." && pwd)
    for arg in "$@"; do
      case $arg in /*) ;; *) continue ;; esac
      [ -e "$arg" ] || continue
      folder=$arg
      [ -d "$folder" ] || folder=$(dirname "$folder")
      while [ "$folder" != / ] && [ ! -f "$folder/CMakeCache.txt" ]; do folder=$(dirname "$folder"); done
      if [ "$folder" != / ]; then
        echo "$folder"
      elif [ -d "$arg" ]; then
        echo "$arg"
      else
        dirname "$arg"
      fi
    done
  } | sort -u | awk 'NR == 1 || index($0, kept "/") != 1 { print; kept = $0 }'
}

# Whether the user UID:GID can enter each folder named, as seen from ROOT.
#
#   folders_reachable ROOT UID GID FOLDER...
folders_reachable() {
  local root=$1 uid=$2 gid=$3
  shift 3
  chroot --userspec="$uid:$gid" "$root" sh -c 'for f; do [ -x "$f" ] && [ -r "$f" ] || exit 1; done' _ "$@"
}

# Shows each FOLDER at its own path under ROOT (the namespace's own view,
# / or a root the test is chrooted into) to the user UID:GID. HOST_TMP is
# where the host's /tmp is seen now (a descriptor's path when a /tmp of
# the namespace's own lies over it). A folder the user cannot reach on the
# way (a home of mode 700, a folder that only the host's /tmp holds) is
# covered by an empty one of mode 755 that holds only the folders named;
# each is bound there by a descriptor opened before, which mount must not
# resolve. Runs as root in a mount namespace of the caller's own.
#
#   show_at_same_paths ROOT UID GID HOST_TMP FOLDER...
show_at_same_paths() {
  local root=${1%/} uid=$2 gid=$3 host_tmp=$4 folder source part path parts fd fds=() i
  shift 4
  for folder in "$@"; do
    source=$folder
    case $folder in /tmp/*) source=$host_tmp/${folder#/tmp/} ;; esac
    exec {fd}<"$source" || return 1
    fds+=("$fd")
  done
  # First every closed folder on the way is covered, then the folders are
  # bound: a cover laid later would hide a folder bound before.
  for folder in "$@"; do
    IFS=/ read -r -a parts <<<"${folder%/*}"
    path=
    for part in "${parts[@]}"; do
      [ -n "$part" ] || continue
      path=$path/$part
      [ -d "$root$path" ] || break
      chroot --userspec="$uid:$gid" "${root:-/}" test -x "$path" && continue
      mount -t tmpfs -o mode=755 pvpath "$root$path" || return 1
      break
    done
  done
  i=0
  for folder in "$@"; do
    fd=${fds[i]}
    mkdir -p "$root$folder" && mount --no-canonicalize --bind "/proc/self/fd/$fd" "$root$folder" || return 1
    exec {fd}<&-
    i=$((i + 1))
  done
  folders_reachable "${root:-/}" "$uid" "$gid" "$@"
}
