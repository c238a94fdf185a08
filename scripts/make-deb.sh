#!/usr/bin/env bash
# Makes the Debian package of the installed program for the Debian release
# this runs on: <out>/parlovance_<version>_<arch>.deb, from a packaged build
# of its own (the program in /usr/lib/parlovance with its runtime,
# llama-server, player and clipboard keeper, /usr/bin/parlovance linked to
# it, the menu entry, icons, software-centre record, manual page and
# copyright file).
#
#   scripts/make-deb.sh [--build <folder>] [--out <folder>] [--model-list <record>]
#
# The packaged build goes into build-package/ and the package into build/
# unless told otherwise; --model-list gives another record of the models
# the program accepts (the tests' weightless model). The package's version
# is the program's and the last commit's time, 1.21+git20270103164512, so
# each commit's package upgrades the one before; the package's path is the one line on
# standard output (the build speaks on standard error). The libraries the
# program opens while it runs are added to the ones dpkg-shlibdeps finds, by
# the packages that hold them here, so the package names what this release
# calls them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-package"
out="$root/build"
model_list="$root/data/models/model-list.json"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="${2:?}"; shift 2 ;;
    --out) out="${2:?}"; shift 2 ;;
    --model-list) model_list="${2:?}"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "make-deb: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
fail() { echo "make-deb: $*" >&2; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps dpkg-query rsvg-convert; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# The checkout may belong to another user (a build root, sudo).
in_git() { git -C "$root" -c safe.directory="$root" "$@" 2>/dev/null; }
# Every time the package records (file times, the changelog's and the
# software-centre release's date, Qt's resources) is the last commit's: two
# builds of one commit make the same package.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(in_git log -1 --format=%ct) || SOURCE_DATE_EPOCH=$(stat -c %Y "$root/product-release.json")
fi
export SOURCE_DATE_EPOCH
# Qt's resources record each file's time: rcc takes SOURCE_DATE_EPOCH only
# as a bound, so a checkout's older files kept their own times. Every
# resource gets the commit's time, and resources made before with other
# times are made again.
export QT_RCC_SOURCE_DATE_OVERRIDE=$SOURCE_DATE_EPOCH
vad_sha=$(sha256sum "$root/data/silero/ggml-silero-v6.2.0.bin" | cut -d' ' -f1)
# Built with Debian's flags (stack protector, fortified functions, read-only
# relocations bound at start; paths from the root), control-flow
# protection where the compiler has it, and without debug information:
# the package's files are stripped, the build folder small.
# shellcheck source=build-flags.sh
. "$(dirname "$0")/build-flags.sh"
hardened_build_flags "$root"
# ccache hands the compiler the sources' paths relative to the build folder
# (CCACHE_BASEDIR): those are mapped as the absolute ones are, so that no
# file name the program carries says where it was built.
mkdir -p "$build"
build=$(cd "$build" && pwd)
from_build=$(realpath -m --relative-to="$build" "$root")
cflags+=" -ffile-prefix-map=$from_build/=./"
cxxflags+=" -ffile-prefix-map=$from_build/=./"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-DNDEBUG" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
  -DPARLOVANCE_PACKAGED_BUILD=ON -DPARLOVANCE_BUNDLE_WHISPER_SERVER=ON -DPARLOVANCE_LLAMA_SERVER_RUNTIME=OFF \
  -DPARLOVANCE_BUILD_TESTS=OFF -DPARLOVANCE_BUILD_BENCH=OFF \
  -DPARLOVANCE_RUNTIME_CONFIG_FILE="$root/packaging/build-config.json" -DPARLOVANCE_SILERO_VAD_SHA256="$vad_sha" -DPARLOVANCE_MODEL_LIST_FILE="$model_list" >/dev/null
find "$build" -path '*_autogen/*' -name 'qrc_*.cpp' -delete 2>/dev/null || true
cmake --build "$build" --target parlovance installed_files llama_server_program >&2

stage="$build/deb-root"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --strip >/dev/null
# The servers and their libraries are sealed by their manifests, stripped.
program_dir="$stage/usr/lib/parlovance"
whisper=$(sed -n 's/^whisper=//p' "$build/packaging/servers.env")
llama=$(sed -n 's/^llama=//p' "$build/packaging/servers.env")
[ -x "$whisper" ] && [ -x "$llama" ] || fail "the packaged build made no whisper-server or llama-server"
rm -rf "$program_dir/runtime"
"$root/scripts/package-runtime.sh" --strip --in-place --server "$whisper" \
  --vad-model "$root/data/silero/ggml-silero-v6.2.0.bin" --into "$program_dir" >/dev/null
"$root/scripts/package-llama-server.sh" --strip --server "$llama" --into "$program_dir" >/dev/null
install -D -m 644 "$root/packaging/debian/copyright" "$stage/usr/share/doc/parlovance/copyright"
version=$(sed -n 's/.*"version"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$root/product-release.json")
[ -n "$version" ] || fail "no version in product-release.json"
# The last commit's time (UTC), which a shallow clone knows too (a count of
# commits there is its depth): a later commit's package upgrades an earlier
# one, from any clone. Outside a git checkout (a source archive) the
# program's version alone.
committed=$(TZ=UTC0 in_git log -1 --format=%cd --date=format-local:%Y%m%d%H%M%S HEAD) || committed=
version+=${committed:++git$committed}
arch=$(dpkg --print-architecture)
gzip -9nc >"$stage/usr/share/doc/parlovance/changelog.gz" <<CHANGES
parlovance ($version) unstable; urgency=medium

  * Release $version.

 -- The Parlovance developers <packages@parlovance.app>  $(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")
CHANGES

# What the program and its servers link, as dpkg-shlibdeps reads it.
shlib=$(mktemp -d)
trap 'rm -rf "$shlib"' EXIT
mkdir -p "$shlib/debian"
printf 'Source: parlovance\n\nPackage: parlovance\nArchitecture: any\n' >"$shlib/debian/control"
# The runtime's payloads are numbered, so its server's $ORIGIN libraries
# cannot be found there: dpkg-shlibdeps reads an unpacked copy instead, in
# a package folder (DEBIAN) of its own.
mkdir -p "$stage/DEBIAN" "$stage/.whisper-server"
cp "$(dirname "$whisper")"/whisper-server "$(dirname "$whisper")"/lib*.so* "$stage/.whisper-server/"
mapfile -t elves < <(find "$stage" -path "$program_dir/runtime/payloads" -prune -o -type f \
                       -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print)
linked=$(cd "$shlib" && dpkg-shlibdeps -O "${elves[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
rm -rf "$stage/.whisper-server"
[ -n "$linked" ] || fail "dpkg-shlibdeps found no libraries"
# ggml opens its Vulkan backend at run time and passes over it where the
# Vulkan loader is missing: the servers then compute on the processor. The
# loader is recommended, not required.
vulkan_loader=$(tr ',' '\n' <<<"$linked" | sed 's/^ *//' | { grep '^libvulkan1\b' || true; } | paste -sd'|' | sed 's/|/ | /g')
linked=$(tr ',' '\n' <<<"$linked" | sed 's/^ *//' | { grep -v '^libvulkan1\b' || true; } | paste -sd, | sed 's/,/, /g')
recommends="ffmpeg, qt6-wayland, xdg-desktop-portal${vulkan_loader:+, $vulkan_loader}"
# What it opens while it runs (by the names it opens them by), named by
# the packages that hold them on this release.
opened_package() {
  local path
  path=$(ldconfig -p | awk -v n="$1" '$1 == n && /x86-64|x86_64|64bit/ {print $NF; exit}')
  [ -n "$path" ] || fail "the library $1 the program opens is not installed here"
  dpkg-query -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1
}
opened=()
# libzip is opened by the name of the one the program was built against.
zip_soname=$(objdump -p "$(pkg-config --variable=libdir libzip)/libzip.so" | awk '$1 == "SONAME" {print $2}')
for lib in libcurl.so.4 libssl.so.3 libopus.so.0 "$zip_soname" libdw.so.1 libelf.so.1 libportaudio.so.2 \
           libasound.so.2 libpulse.so.0 libpcre2-32.so.0 libQt6Svg.so.6; do
  package=$(opened_package "$lib") && [ -n "$package" ] || fail "no package here holds $lib"
  opened+=("$package")
done
# Qt's SVG support: the icons are SVG, drawn through Qt's icon and image
# plugins (without them every icon is empty), which open libQt6Svg above.
plugins=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/qt6/plugins
for plugin in iconengines/libqsvgicon.so imageformats/libqsvg.so; do
  package=$(dpkg-query -S "$plugins/$plugin" 2>/dev/null | head -1 | cut -d: -f1) || package=
  [ -n "$package" ] || fail "no package here holds Qt's plugin $plugins/$plugin"
  opened+=("$package")
done
depends="$linked$(printf ', %s' "$(printf '%s\n' "${opened[@]}" | sort -u | paste -sd, | sed 's/,/, /g')")"

# Each file's bytes in KiB, rounded up, as dpkg counts them: the blocks du
# reads vary with how the file system placed a fresh copy, so two builds of
# one commit would differ.
installed_kib=$(find "$stage" -path "$stage/DEBIAN" -prune -o \( -type f -o -type l \) -printf '%s\n' |
  awk '{ kib += int(($1 + 1023) / 1024) } END { print kib + 0 }')
mkdir -p "$stage/DEBIAN"
cat >"$stage/DEBIAN/control" <<CONTROL
Package: parlovance
Version: $version
Architecture: $arch
Maintainer: The Parlovance developers <packages@parlovance.app>
Installed-Size: $installed_kib
Depends: $depends
Recommends: $recommends
Section: sound
Priority: optional
Homepage: https://parlovance.app/
Description: speech to text: dictate into any window
 Hold or press a shortcut, speak, and the text is typed into the window you
 are working in, or shown in a small card to copy it from. Recognition runs
 on your own computer through the bundled whisper.cpp server; files and
 meetings are transcribed into a searchable history.
CONTROL
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
# Debian's modes whatever the umask the files were made under: folders and
# programs 0755, every other file 0644.
find "$stage" -type d -exec chmod 755 {} +
find "$stage" -type f -perm /u+x -exec chmod 755 {} +
find "$stage" -type f ! -perm /u+x -exec chmod 644 {} +
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$out"
deb="$out/parlovance_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
rm -rf "$stage"
echo "$deb"
