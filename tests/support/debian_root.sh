#!/usr/bin/env bash
# Makes (once) a Debian root that the desktop tests start GNOME, Plasma and
# sway from, and prints its path: trixie (Debian 13: GNOME 48, Plasma 6.3,
# sway 1.10) or sid (the newest: GNOME 51, Plasma 6.7, sway 1.12); bookworm
# is a bare Debian 12 that the package tests install into; trixie-build
# and sid-build are the roots the release packages are built in. A root is
# kept in the cache and made again only when its package list (below, or
# install-deps.sh's for a build root) changes (its hash names the folder).
# Runs as root; needs debootstrap and the Debian mirror of this machine's apt
# sources. Fails loudly when the mirror cannot be reached.
#   debian_root.sh SUITE            make it if missing, print its path
#   debian_root.sh SUITE --path     print the path it would have, make nothing
set -euo pipefail

SUITE=${1:-}
shift || true
DESKTOPS=(
  dbus dbus-daemon dbus-bin xwayland python3-gi gir1.2-gtk-3.0 util-linux
  # GNOME: the shell (mutter alone offers no shortcut backend), its portal
  # backend, the shortcut grant dialog, and a real terminal
  gnome-shell gnome-control-center xdg-desktop-portal xdg-desktop-portal-gnome gnome-console
  # Plasma: KWin, its screencast plugin, the portal backend, the global
  # shortcut daemon, the consent dialog's QML, a real terminal, and the
  # image viewer whose copy (every format KImageFormats writes) is kept
  kwin-wayland kwin-common xdg-desktop-portal-kde kglobalacceld plasma-workspace konsole gwenview
  # sway and a real terminal on it
  sway foot
  # Qt on Wayland for a native Qt field, GTK's Wayland backend for a GTK one
  qt6-wayland
  # the clipboard managers users run beside us, and wl-paste to read Wayland's clipboard
  copyq cliphist wl-clipboard
)
# A build root (the package of a release: its compiler, Qt, ICU and libzip
# differ from 12's) has what scripts/install-deps.sh --build-only installs
# there, and nothing else: the one list of what the build needs.
INSTALL_DEPS=$(cd "$(dirname "$0")/../../scripts" && pwd)/install-deps.sh
case $SUITE in
  trixie) PACKAGES=("${DESKTOPS[@]}"); NAME="Debian 13" ;;
  # Ptyxis: the default terminal of today's GNOME distributions
  sid) PACKAGES=("${DESKTOPS[@]}" ptyxis); NAME="Debian sid" ;;
  # A minimal Debian 12 that the package is installed into: what apt brings
  # for it is all it has.
  bookworm) PACKAGES=(); NAME="Debian 12" ;;
  trixie-build) PACKAGES=(); BUILD=1; DIST=trixie; NAME="Debian 13 build" ;;
  # sid with the same: the newest compiler, CMake, Qt, ICU and headers.
  sid-build) PACKAGES=(); BUILD=1; DIST=sid; NAME="Debian sid build" ;;
  *) echo "debian_root: usage: debian_root.sh trixie|sid|bookworm|trixie-build|sid-build [--path]" >&2; exit 2 ;;
esac
# Bumped when the way the root is made changes, so an old root is not reused.
RECIPE=2

cache=${PV_TRIXIE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/parlovance}
DIST=${DIST:-$SUITE}
BUILD=${BUILD:-}
build_list=()
if [ -n "$BUILD" ]; then
  mapfile -t build_list < <(bash "$INSTALL_DEPS" --list-build)
  [ "${#build_list[@]}" -gt 0 ] || { echo "debian_root: $INSTALL_DEPS --list-build names no package" >&2; exit 1; }
fi
key=$(printf '%s\n' "$SUITE" "$RECIPE" "${PACKAGES[@]}" ${build_list[@]+"${build_list[@]}"} | sha256sum | cut -c1-16)
root=$cache/$SUITE-root-$key
if [ "${1:-}" = --path ]; then echo "$root"; exit 0; fi

fail() { echo "debian_root: $*" >&2; exit 1; }
# What this machine cannot give (root, a Debian mirror): 77, which the tests
# that can do without the root report as skipped, with these words.
unavailable() { echo "debian_root: $*" >&2; exit 77; }

if [ -f "$root/.parlovance-ready" ]; then echo "$root"; exit 0; fi

[ "$(id -u)" = 0 ] || unavailable "making the $NAME root needs root"
command -v debootstrap >/dev/null || fail "debootstrap is missing (scripts/install-deps.sh installs it)"

# The mirror this machine's apt sources name for Debian itself.
mirror=${PV_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(grep -hoE '^URIs:[[:space:]]*[^[:space:]]+/debian/?$' /etc/apt/sources.list.d/*.sources 2>/dev/null \
             | head -1 | awk '{print $2}')
  [ -n "$mirror" ] || mirror=$(grep -hoE '^deb[[:space:]]+[^[:space:]]+/debian/?[[:space:]]' /etc/apt/sources.list 2>/dev/null \
             | head -1 | awk '{print $2}')
fi
[ -n "$mirror" ] || unavailable "no Debian mirror named in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list"
# A busy mirror refuses a request now and then (503): each step that asks
# it is tried TRIES times, 10 s, 20 s, 40 s... apart, keeping what it
# fetched; only a step that fails every time fails the root, told once.
TRIES=4
#   with_retries WHAT LOG COMMAND...   (the command's words appended to LOG)
with_retries() {
  local what=$1 log=$2 try=1 delay=10
  shift 2
  until "$@" >>"$log" 2>&1; do
    [ "$try" -lt "$TRIES" ] || return 1
    echo "debian_root: $what failed (try $try of $TRIES: $(last_error "$log")); again in $delay s" >&2
    sleep "$delay"
    try=$((try + 1)) delay=$((delay * 2))
  done
}
last_error() { grep -E '^(E|W|curl|wget)[:(]' "$1" | tail -n 1; }
# Fails the root once, with the step's last error and its log.
given_up() {
  tail -n 20 "$2" >&2
  ${3:-fail} "the $NAME root cannot be made: $1 failed $TRIES times from $mirror ($(last_error "$2"); log: $2)"
}
release_answers() {
  curl -fsS --max-time 20 -o /dev/null "${mirror%/}/dists/$DIST/Release" ||
    wget -q -T 20 -O /dev/null "${mirror%/}/dists/$DIST/Release"
}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
: >"$cache/$SUITE-mirror.log"
with_retries "reaching the Debian mirror $mirror" "$cache/$SUITE-mirror.log" release_answers ||
  given_up "reaching the mirror (dists/$DIST/Release)" "$cache/$SUITE-mirror.log" unavailable

mkdir -p "$cache"
# One maker at a time; a second waits for the first and reuses its root.
exec 9>"$cache/$SUITE-root.lock"
flock -w 1500 9 || fail "another run has been making the root for 25 minutes"
if [ -f "$root/.parlovance-ready" ]; then echo "$root"; exit 0; fi

work=$root.making
mounted=()
undo() {
  local m
  for ((i=${#mounted[@]}-1; i>=0; i--)); do m=${mounted[i]}; umount -l "$m" 2>/dev/null || true; done
  mounted=()
}
trap 'undo' EXIT
trap 'exit 130' INT TERM

# A half-made root from a stopped run is thrown away, never finished.
if [ -d "$work" ]; then
  grep -q " $work/" /proc/mounts && fail "$work still has mounts under it"
  rm -rf --one-file-system "$work"
fi
started=$(date +%s)
echo "debian_root: making $root from $mirror (once per package list)" >&2
# Its packages are kept in a folder of their own, so a try after a refused
# download fetches only what it lacks; each try starts on an empty target.
debs=$cache/$SUITE-debootstrap-debs
mkdir -p "$debs"
bootstrap() {
  rm -rf --one-file-system "$work" && mkdir -p "$work" &&
    debootstrap --variant=minbase --cache-dir="$debs" "$DIST" "$work" "$mirror"
}
: >"$cache/$SUITE-debootstrap.log"
with_retries debootstrap "$cache/$SUITE-debootstrap.log" bootstrap || given_up debootstrap "$cache/$SUITE-debootstrap.log"

for d in proc dev sys; do mkdir -p "$work/$d"; done
mount -t proc proc "$work/proc"; mounted+=("$work/proc")
mount --bind /dev "$work/dev"; mounted+=("$work/dev")
mount --bind /sys "$work/sys"; mounted+=("$work/sys")
cp /etc/resolv.conf "$work/etc/resolv.conf" 2>/dev/null || true
# Nothing inside starts services while packages are installed.
printf '#!/bin/sh\nexit 101\n' >"$work/usr/sbin/policy-rc.d"; chmod +x "$work/usr/sbin/policy-rc.d"
# sid's Release on the mirror may be past its Valid-Until: debootstrap does
# not check it, apt does.
[ "$DIST" = sid ] && echo 'Acquire::Check-Valid-Until "false";' >"$work/etc/apt/apt.conf.d/99parlovance-valid-until"
# debootstrap's resolver cannot take these packages: apt inside the root can.
# apt retries a refused download itself; a try of the whole step keeps the
# packages it fetched in the root's archive.
in_apt() { chroot "$work" env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -o Acquire::Retries=5 "$@"; }
: >"$cache/$SUITE-apt.log"
with_retries "apt-get update inside the root" "$cache/$SUITE-apt.log" in_apt update ||
  given_up "apt-get update inside the root" "$cache/$SUITE-apt.log"
[ "${#PACKAGES[@]}" -eq 0 ] ||
  with_retries "installing the packages inside the root" "$cache/$SUITE-apt.log" \
    in_apt install -y --no-install-recommends "${PACKAGES[@]}" ||
  given_up "installing the packages inside the root" "$cache/$SUITE-apt.log"
if [ -n "$BUILD" ]; then
  cp "$INSTALL_DEPS" "$work/tmp/install-deps.sh"
  in_install_deps() { chroot "$work" env LC_ALL=C bash /tmp/install-deps.sh --build-only; }
  with_retries "scripts/install-deps.sh --build-only inside the root" "$cache/$SUITE-apt.log" in_install_deps ||
    given_up "scripts/install-deps.sh --build-only inside the root" "$cache/$SUITE-apt.log"
  rm -f "$work/tmp/install-deps.sh"
  PACKAGES=("${build_list[@]}")
fi
chroot "$work" apt-get clean
rm -f "$work/usr/sbin/policy-rc.d"
undo

# KWin needs an applications menu to index any program (its restricted
# protocols, fake input among them, are granted through that index).
mkdir -p "$work/etc/xdg/menus"
cat >"$work/etc/xdg/menus/applications.menu" <<'EOF'
<!DOCTYPE Menu PUBLIC "-//freedesktop//DTD Menu 1.0//EN" "http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd">
<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/><Include><All/></Include></Menu>
EOF
mkdir -p "$work/tmp/.X11-unix"; chmod 1777 "$work/tmp" "$work/tmp/.X11-unix"

printf '%s\n' "${PACKAGES[@]}" >"$work/.parlovance-packages"
du -sh --one-file-system "$work" | awk '{print "debian_root: size " $1}' >&2
echo "debian_root: made in $(( $(date +%s) - started )) s" >&2
touch "$work/.parlovance-ready"
mv "$work" "$root"
rm -rf "$debs"
# Older roots of the suite (another package list) are removed so the cache holds one.
for old in "$cache"/$SUITE-root-*; do
  [ "$old" = "$root" ] || [ ! -d "$old" ] && continue
  grep -q " $old/" /proc/mounts || rm -rf --one-file-system "$old"
done
echo "$root"
