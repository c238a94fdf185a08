#!/usr/bin/env bash
# The README's build on a machine where nothing was installed before: a bare
# Debian 12 (debootstrap's minbase, tests/support/debian_root.sh bookworm)
# seen through an overlay, the checkout's tracked files copied into root's
# home, then scripts/install-deps.sh and the README's program command, both
# taken from the README's own line and run there as it stands. The program
# must answer --version, and both servers, built there from the source
# install-deps.sh fetched, must hold their Vulkan backend and answer a
# request through it on Mesa's software device.
# The machine's ccache is shared (it holds objects only), and the Debian
# packages the test downloaded are kept for the next run; the machine's
# servers are not: the root's home starts empty. Prints the minutes each
# step took.
#
#   readme_build_in_bare_root.sh SOURCE LLAMA_MODEL
#
# SOURCE is the checkout, LLAMA_MODEL the tiny assistant model that answers
# "Hello from the tiny model." (whisper.cpp's weightless test model comes
# from the checkout). Runs as root; the root is seen in a mount and process
# namespace of its own, so the cached root never changes and nothing
# outlives the test.
set -u
SOURCE=$(cd "$1" && pwd)
LLAMA_MODEL=$2
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
# shellcheck source=../support/real_program.sh
. "$SUPPORT/real_program.sh"
# shellcheck source=../support/root_overlay.sh
. "$SUPPORT/root_overlay.sh"
# shellcheck source=../support/ggml_servers.sh
. "$SUPPORT/ggml_servers.sh"
fail() { fail_with_logs readme_build_in_bare_root 30 "$@"; }
note() { echo "readme_build_in_bare_root: $*"; }
minutes() { awk -v s="$1" -v e="$SECONDS" 'BEGIN {printf "%.1f", (e - s) / 60}'; }

[ "$(id -u)" -eq 0 ] || fail "building in a root needs root"
[ -f "$LLAMA_MODEL" ] || fail "no tiny assistant model at $LLAMA_MODEL"
need_tools unshare chroot mount git tar curl python3 timeout

enter_root_namespace bookworm "$@"
R=$PV_ROOT_PATH
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pv-bare-root-XXXXXX") || fail "no work folder"
M=$WORK/root
cleanup() {
  local code=$? kept
  stop_root_processes
  if [ "$code" -ne 0 ] && kept=$(mktemp -d "${TMPDIR:-/tmp}/pv-kept-bare-root-XXXX"); then
    cp "$WORK"/*.out "$kept/" 2>/dev/null
    cp "$M"/root/.cache/parlovance/*-server-*/*.log "$kept/" 2>/dev/null
    echo "readme_build_in_bare_root: logs kept in $kept" >&2
  fi
  umount -R "$M" 2>/dev/null || umount -R -l "$M" 2>/dev/null
  # The machine's ccache is bound below the root: nothing is removed while
  # any mount is left there.
  if grep -q " $WORK/" /proc/self/mounts; then
    echo "readme_build_in_bare_root: $WORK still has mounts; left in place" >&2
  else
    rm -rf --one-file-system "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT
# The packages install-deps.sh installs and the build take some 8.5 GB.
free_mb=$(df -Pm "$WORK" | awk 'NR == 2 {print $4}')
[ "$free_mb" -ge 10000 ] || fail "$WORK has $free_mb MB free; the root's packages and build need 10000"

# The README's line, split where the build starts and where it starts the
# program (started below as a user of the root, on a display of its own).
readme_line=$(awk '/^## /{inside = ($0 == "## Build and run")} inside && /^    bash scripts\/install-deps\.sh( --[a-z-]+)? && cmake /' \
  "$SOURCE/README.md" | head -1 | sed 's/^    //')
[ -n "$readme_line" ] || fail "the README's \"Build and run\" has no line 'bash scripts/install-deps.sh [--option] && cmake ...'"
start=' && ./build/parlovance'
[ "${readme_line%"$start"}" != "$readme_line" ] || fail "the README's line does not end by starting ./build/parlovance: $readme_line"
readme_line=${readme_line%"$start"}
deps_command=${readme_line%% && *}
build_command=${readme_line#* && }
note "the README's program command: $build_command"

lay_root_overlay "$R" bookworm
# The Debian packages this test downloaded before, kept for the next run
# (apt fetches only what is new); one run's apt at a time uses them.
archives=${XDG_CACHE_HOME:-$HOME/.cache}/parlovance/bookworm-bare-build-archives
mkdir -p "$archives/partial" && mount --bind "$archives" "$M/var/cache/apt/archives" ||
  fail "cannot bind the package downloads into the root"
# The root is thrown away after the test: dpkg's syncs would only slow it.
echo force-unsafe-io >"$M/etc/dpkg/dpkg.cfg.d/parlovance-unsafe-io"
# One compiler cache for the machine: the root's builds find what any build
# here compiled, and keep it within the machine's size.
ccache_dir=$(ccache -k cache_dir 2>/dev/null) || ccache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/ccache
ccache_size=$(ccache -k max_size 2>/dev/null) || ccache_size=
mkdir -p "$ccache_dir" "$M/var/cache/ccache"
mount --bind "$ccache_dir" "$M/var/cache/ccache" || fail "cannot bind the compiler cache into the root"

# The authorities this machine trusts beyond Debian's (a network that
# inspects TLS), taken in when install-deps.sh installs ca-certificates: npm
# fetches the servers' source over HTTPS.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$M/usr/local/share/ca-certificates" &&
    cp /usr/local/share/ca-certificates/*.crt "$M/usr/local/share/ca-certificates/" ||
    fail "cannot give the root this machine's certificate authorities"
fi
# The checkout as a clone has it: its tracked files, as they are now.
P=/root/parlovance
mkdir -p "$M$P"
# (As root: the checkout may be another user's.)
git -C "$SOURCE" -c safe.directory="$SOURCE" ls-files -z >"$WORK/tracked" || fail "$SOURCE is not a git checkout"
tar -C "$SOURCE" --null --ignore-failed-read -T "$WORK/tracked" -cf - | tar -xf - -C "$M$P" &&
  [ -f "$M$P/scripts/install-deps.sh" ] || fail "cannot copy the checkout into the root"
cp "$SOURCE/tests/data/whisper/for-tests-ggml-base.bin" "$LLAMA_MODEL" "$M/root/" || fail "cannot copy the test models"
WHISPER_MODEL=/root/for-tests-ggml-base.bin
LLAMA_MODEL=/root/$(basename "$LLAMA_MODEL")

# A user's shell in the project root, at most LIMIT seconds: a home and a
# locale, nothing of ours.
#
#   in_project LIMIT COMMAND
in_project() {
  timeout -k 10 "$1" chroot "$M" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root USER=root LANG=C.UTF-8 CCACHE_DIR=/var/cache/ccache ${ccache_size:+CCACHE_MAXSIZE=$ccache_size} \
    CCACHE_BASEDIR="$P" CCACHE_NOHASHDIR=1 bash -c "cd $P && $2" </dev/null
}
t=$SECONDS
exec 8>"$archives.lock"
flock -w 1200 8 || fail "another run has held $archives for 20 minutes"
before=$(du -sm "$archives" | cut -f1)
packages_before=$(in_root dpkg-query -W -f '${Status}\n' | grep -c ' installed$')
used_before=$(in_root df -Pm / | awk 'NR == 2 {print $3}')
in_project 1200 "$deps_command" >"$WORK/install-deps.out" 2>&1 || fail "'$deps_command' failed in the bare root"
note "install-deps.sh: $(minutes "$t") min ($(($(du -sm "$archives" | cut -f1) - before)) MB downloaded)"
packages=$(($(in_root dpkg-query -W -f '${Status}\n' | grep -c ' installed$') - packages_before))
note "'$deps_command' installed $packages packages, $(($(in_root df -Pm / | awk 'NR == 2 {print $3}') - used_before)) MB"
# The program's road brings none of what only the tests use.
for test_only in xvfb googletest firefox-esr libreoffice-writer mutter kwin-wayland sway xfce4-session; do
  if in_root dpkg-query -W -f '${Status}' "$test_only" 2>/dev/null | grep -q ' installed$'; then
    fail "'$deps_command' installed $test_only, which only the tests use"
  fi
done
# Only what the mirror still offers is kept.
# The test's own device beside the program's road: Mesa's software Vulkan
# (lavapipe), which a machine without a graphics processor lacks, for the
# servers' Vulkan requests below.
in_root apt-get install -y -q --no-install-recommends mesa-vulkan-drivers >"$WORK/lavapipe.out" 2>&1 ||
  fail "cannot install mesa-vulkan-drivers in the root: $(tail -3 "$WORK/lavapipe.out")"
in_root apt-get autoclean >"$WORK/autoclean.out" 2>&1 || fail "apt-get autoclean failed in the root"
exec 8>&-
t=$SECONDS
in_project 1800 "$build_command" >"$WORK/build.out" 2>&1 ||
  fail "the README's program command failed in the bare root after '$deps_command'"
note "build: $(minutes "$t") min"

# ---- what it built --------------------------------------------------------
version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$SOURCE/product-release.json")
answer=$(in_project 60 "./build/parlovance --version" 2>&1) ||
  fail "./build/parlovance --version failed: $answer"
[ "$answer" = "parlovance $version" ] || fail "./build/parlovance --version said '$answer', not 'parlovance $version'"
note "./build/parlovance --version: $answer"
# The runtime the program finds beside it (the recognition server's package
# and llama-server) holds the Vulkan backend.
python3 - "$M$P/build/runtime/runtime-manifest.json" "$M$P/build/runtime/llama-server/cpu/llama-server.manifest.json" <<'EOF' ||
import json, sys
whisper, llama = (json.load(open(path)) for path in sys.argv[1:])
assert "server/libggml-vulkan.so" in [f["bundle_relpath"] for f in whisper["files"]], "the recognition server's runtime"
assert "libggml-vulkan.so" in [l["file"] for l in llama["libraries"]], "llama-server's runtime"
EOF
  fail "the build's runtime holds no Vulkan backend (libggml-vulkan.so)"
servers=$(cd "$M" && ls -d root/.cache/parlovance/whisper-server-*/whisper-server root/.cache/parlovance/llama-server-*/llama-server 2>/dev/null)
[ "$(wc -l <<<"$servers")" -eq 2 ] || fail "the build did not make one whisper-server and one llama-server: $servers"
for server in $servers; do
  [ -f "$M/$(dirname "$server")/libggml-vulkan.so" ] || fail "/$server was built without its Vulkan backend"
done
whisper_exe=/$(grep whisper-server <<<"$servers")
llama_exe=/$(grep llama-server <<<"$servers")

# One request to each, through Vulkan on lavapipe.
in_root_vulkan=(chroot "$M" env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 GGML_VK_VISIBLE_DEVICES=0)
write_tone "$M/root/tone.wav"
serve whisper-server.out "${in_root_vulkan[@]}" "$whisper_exe" -m "$WHISPER_MODEL" -t 4 -ac 64
whisper_hears "the bare root" "$M/root/tone.wav"
stop_server
whisper_used_lavapipe whisper-server.out
serve llama-server.out "${in_root_vulkan[@]}" "$llama_exe" --model "$LLAMA_MODEL" -t 2 -c 512 --jinja \
  --reasoning off --no-ui --device Vulkan0 --gpu-layers all --no-mmap -lv 4
llama_answers "the bare root"
stop_server
llama_used_lavapipe llama-server.out
note "whisper-server and llama-server of the bare root answered through Vulkan on lavapipe"

# ---- the program as the README starts it ---------------------------------
# On this test's own X server (tests/support/xvfb_launch.sh), in a session's
# environment and nothing of ours. No catalogue model can be had here (the
# build accepts only the record's files), so a file asks for one: asked in
# the bubble and told on the command line, in words.
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
mkdir -p "$M/tmp/.X11-unix" && mount --bind /tmp/.X11-unix "$M/tmp/.X11-unix" || fail "cannot give the root the display"
mkdir -p -m 700 "$M/run/user-0"
as_user_in_root() {
  chroot "$M" env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/sh PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    DISPLAY="$DISPLAY" XDG_RUNTIME_DIR=/run/user-0 XDG_SESSION_TYPE=x11 bash -c "cd $P && $1" </dev/null
}
as_user_in_root "${start# && }" >"$WORK/app.out" 2>&1 &
APP_PID=$!
runtime_line() { grep -m1 '^\[Parlovance runtime\] {' "$WORK/app.out"; }
wait_for 120 eval 'runtime_line >/dev/null || ! kill -0 $APP_PID 2>/dev/null'
line=$(runtime_line) || fail "the program the README starts did not start: $(tail -5 "$WORK/app.out")"
[[ "$line" == *'"server_available": true'* ]] || fail "the program did not find its recognition server: $line"
espeak-ng -v en -w "$M/root/speech.wav" "The bare root hears this." || fail "espeak-ng cannot speak"
said=$(as_user_in_root "timeout 120 ./build/parlovance transcribe /root/speech.wav" 2>&1)
code=$?
[ "$code" -ne 0 ] && grep -q "model is not installed" <<<"$said" ||
  fail "transcribe without a model did not ask for one (exit $code): $said"
as_user_in_root "timeout 60 ./build/parlovance --quit-existing" >"$WORK/quit.out" 2>&1 || fail "--quit-existing failed: $(cat "$WORK/quit.out")"
wait_for 60 eval '! kill -0 $APP_PID 2>/dev/null' || fail "the program did not quit"
note "./build/parlovance started on the display, found its server, asked for a model for a file, and quit"
note "the root grew by $(du -sm "$WORK/upper" | cut -f1) MB"
exit 0
