#!/usr/bin/env bash
# The Debian package as people install it: apt installs it into a fresh
# Debian root (its dependencies from Debian's mirror), a new user starts the
# program from the menu's command with a fresh home on a private X server,
# the program finds its packaged runtime and answers a file through the
# packaged whisper-server (the weightless test model: no speech), writes
# nothing beside itself and no program into the home, an upgrade keeps the
# user's data, and apt purge leaves none of the package's files and no copy
# of its runtime in the home. Then the release's own package (as the
# README's command makes it there) installs the same way, its program
# answers with its version, and a purge takes it away again.
#
#   package_install.sh SUITE DEB TEST_MODELS [RELEASE_DEB | --noexec-home SPEAKING_MODEL]
#
# SUITE names the root (tests/support/debian_root.sh), DEB is a package made
# for that release from the test models' record (scripts/make-deb.sh
# --model-list), RELEASE_DEB the one made without it. --noexec-home mounts
# /home noexec, as sites do, and gives the user the model the record names
# small that always says the same twenty words: the file and a dictation
# through the user's sound server give those words. Runs as root on a
# display of its own (xvfb_launch.sh); the
# root is seen through an overlay in a mount namespace of its own, so the
# cached root never changes and nothing outlives the test.
set -u
SUITE=$1
DEB=$2
MODELS=$3
RELEASE_DEB=
NOEXEC_HOME=
if [ "${4:-}" = --noexec-home ]; then
  NOEXEC_HOME=1
  SPEAKING_MODEL=${5:?--noexec-home needs the speaking model}
else
  RELEASE_DEB=${4:-}
fi
SUPPORT=$(cd "$(dirname "$0")/../support" && pwd)
# shellcheck source=../support/real_program.sh
. "$SUPPORT/real_program.sh"
# shellcheck source=../support/root_overlay.sh
. "$SUPPORT/root_overlay.sh"
# shellcheck source=../support/package_archives.sh
. "$SUPPORT/package_archives.sh"
fail() { fail_with_logs "package_install($SUITE)" 30 "$@"; }
note() { echo "package_install($SUITE): $*"; }

[ "$(id -u)" -eq 0 ] || fail "installing a package into a root needs root"
[ -n "${DISPLAY:-}" ] || fail "no display: run through tests/support/xvfb_launch.sh"
[ -f "$DEB" ] || fail "no package at $DEB"
[ -z "$RELEASE_DEB" ] || [ -f "$RELEASE_DEB" ] || fail "no package at $RELEASE_DEB"
need_tools unshare chroot mount espeak-ng xdotool dpkg-deb
[ -z "$NOEXEC_HOME" ] || need_tools setpriv pulseaudio pactl paplay sqlite3

enter_root_namespace "$SUITE" "$@"
R=$PV_ROOT_PATH
WORK=$(mktemp -d "/tmp/pv-package-$SUITE-XXXXXX") || fail "no work folder"
M=$WORK/root
cleanup() {
  local code=$?
  stop_root_processes
  if [ "$code" -ne 0 ] && kept=$(mktemp -d "/tmp/pv-kept-package-$SUITE-XXXX"); then
    cp "$WORK"/*.out "$kept/" 2>/dev/null
    cp -r "$M/home/pvuser/.local/share/Parlovance"/*.log "$kept/" 2>/dev/null
    echo "package_install: logs kept in $kept" >&2
  fi
  remove_root_overlay
}
trap cleanup EXIT
trap 'exit 143' TERM INT

lay_root_overlay "$R" "$SUITE"
mkdir -p "$M/tmp/.X11-unix" && mount --bind /tmp/.X11-unix "$M/tmp/.X11-unix" || fail "cannot show the X server to the root"

# ---- install ------------------------------------------------------------------
cp "$DEB" "$M/tmp/parlovance.deb"
root_apt "$SUITE" update >"$WORK/apt-update.out" 2>&1 || fail "apt-get update failed in the root"
root_apt "$SUITE" install -y /tmp/parlovance.deb >"$WORK/apt-install.out" 2>&1 ||
  fail "apt could not install the package"
in_root dpkg -L parlovance | sort >"$WORK/files.out"
for f in /usr/bin/parlovance /usr/lib/parlovance/parlovance /usr/lib/parlovance/parlovance-playback.so \
         /usr/lib/parlovance/parlovance-clipboard-keeper \
         /usr/lib/parlovance/runtime/runtime-manifest.json \
         /usr/lib/parlovance/runtime/llama-server/cpu/llama-server \
         /usr/share/applications/org.parlovance.Parlovance.desktop \
         /usr/share/metainfo/org.parlovance.Parlovance.metainfo.xml \
         /usr/share/icons/hicolor/48x48/apps/org.parlovance.Parlovance.png \
         /usr/share/icons/hicolor/scalable/apps/org.parlovance.Parlovance.svg \
         /usr/share/man/man1/parlovance.1.gz /usr/share/doc/parlovance/copyright; do
  [ -e "$M$f" ] || fail "the package did not install $f"
done
[ "$(readlink -f "$M/usr/bin/parlovance")" = "$M/usr/lib/parlovance/parlovance" ] ||
  fail "/usr/bin/parlovance does not lead to the program"
# The icons are SVG: without Qt's SVG icon and image plugins (and the
# library they open) every icon of the bubble's menu is empty, and nothing
# else on a minimal system brings them.
qt_plugins=$(find "$M/usr/lib" -maxdepth 3 -type d -path '*/qt6/plugins' | head -1)
for f in "$qt_plugins/iconengines/libqsvgicon.so" "$qt_plugins/imageformats/libqsvg.so"; do
  [ -n "$qt_plugins" ] && [ -e "$f" ] || fail "the package's dependencies did not install Qt's SVG plugin ${f#"$M"}"
done
note "installed ($(wc -l <"$WORK/files.out") paths)"

# ---- a new user starts it --------------------------------------------------------
if [ -n "$NOEXEC_HOME" ]; then
  # Nothing under /home may be run: not a program, not a library mapped to run.
  mount -t tmpfs -o noexec,nosuid,nodev,mode=755 pvhome "$M/home" || fail "cannot mount /home noexec"
fi
in_root useradd -m -s /bin/sh pvuser || fail "cannot add a user in the root"
uid=$(in_root id -u pvuser)
U=/home/pvuser
mkdir -m 700 "$M/run/user-$uid" && chown "$uid" "$M/run/user-$uid"
# The weightless model under the file name the package's record gives it,
# where a user's models are kept; with a noexec home the one that speaks.
mkdir -p "$M$U/.local/share/Parlovance/models/installed"
if [ -n "$NOEXEC_HOME" ]; then
  cp "$SPEAKING_MODEL" "$M$U/.local/share/Parlovance/models/installed/ggml-small-q8_0.bin"
else
  cp "$MODELS/for-tests-ggml-base.bin" "$M$U/.local/share/Parlovance/models/installed/ggml-base-q8_0.bin"
fi
espeak-ng -v en -s 150 -w "$M$U/speech.wav" "The installed program hears this." || fail "espeak-ng cannot speak"
chown -R "$uid" "$M$U"
if [ -n "$NOEXEC_HOME" ]; then
  # The user's sound server, whose microphone hears what is played into
  # pv_test_sink, runs outside the root, its socket inside.
  chmod 711 "$WORK"
  "$SUPPORT/reach_for_user.sh" "$uid:$uid" setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    env -i PATH="$PATH" HOME="$M/run/user-$uid" \
    bash -c '. "$1" && start_test_sound_server "$2"' _ "$SUPPORT/real_program.sh" "$M/run/user-$uid" ||
    fail "the user's sound server did not start: $(cat "$M/run/user-$uid/pulse.out" 2>/dev/null)"
fi
touch "$WORK/before-start"
# What a desktop session gives the programs it starts, and nothing of ours.
as_user() {
  ${exec_as_user:+exec} chroot --userspec="$uid:$uid" "$M" env -i HOME=$U USER=pvuser LOGNAME=pvuser SHELL=/bin/sh \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="/run/user-$uid" \
    XDG_SESSION_TYPE=x11 "$@"
}
EVENTS=$M$U/.local/share/Parlovance/system-audio-trace.log
# The menu entry's command, as a launcher runs it: split into words, its
# field codes dropped (no file is handed over).
read -r -a menu_command <<<"$(sed -n 's/^Exec=//p' "$M/usr/share/applications/org.parlovance.Parlovance.desktop" | head -1 |
  sed 's/ *%[fFuUick]//g')"
[ "${#menu_command[@]}" -gt 0 ] || fail "the menu entry has no Exec line"
runtime_lines() { grep -c '^\[Parlovance runtime\] {' "$WORK/app.out" 2>/dev/null; }
start_program() {
  local before
  before=$(runtime_lines)
  # Its own pid, not a subshell's: the bubble is looked for by it.
  (exec_as_user=1 as_user "${menu_command[@]}" >>"$WORK/app.out" 2>&1) &
  APP_PID=$!
  wait_for 60 eval '[ "$(runtime_lines)" -gt '"${before:-0}"' ] || ! kill -0 $APP_PID 2>/dev/null'
  [ "$(runtime_lines)" -gt "${before:-0}" ] || fail "the installed program did not start: $(tail -5 "$WORK/app.out")"
}
start_program
line=$(grep '^\[Parlovance runtime\] {' "$WORK/app.out" | tail -1)
for want in '"runtime_mode": "packaged"' '"server_available": true'; do
  [[ "$line" == *"$want"* ]] || fail "the installed program did not find its runtime ($want): $line"
done
bubble_up() { xdotool search --all --pid "$APP_PID" --onlyvisible >/dev/null 2>&1; }
wait_for 30 bubble_up || fail "no bubble was shown"
wait_for 60 eval 'grep -q model_check.completed "$EVENTS"' || fail "the model check never ended"
note "started as a user: runtime packaged, server and model found, bubble shown"

# ---- a file through the packaged whisper-server ----------------------------------
as_user timeout 120 parlovance transcribe $U/speech.wav >"$WORK/transcribe.out" 2>&1
if [ -n "$NOEXEC_HOME" ]; then
  [ "$(tail -n 1 "$WORK/transcribe.out" | wc -w)" -eq 20 ] ||
    fail "transcribe did not give the model's twenty words: $(tail -3 "$WORK/transcribe.out")"
else
  grep -q "No speech was recognised in this file." "$WORK/transcribe.out" ||
    fail "transcribe did not answer through the packaged server: $(tail -3 "$WORK/transcribe.out")"
fi
grep "audio_file.endpoint_response" "$EVENTS" | tail -n 1 | grep -q '"status_code": *200' ||
  fail "the packaged server did not answer the file"
# The server runs where the package put it, read by every user alike.
servers=()
for pid in $(pgrep -u "$uid" -x whisper-server); do servers+=("$(readlink "/proc/$pid/exe")"); done
[ "${#servers[@]}" -gt 0 ] || fail "no whisper-server of the user runs after the file"
for exe in "${servers[@]}"; do
  [[ "$exe" == "$M/usr/lib/parlovance/"* ]] || fail "the user's whisper-server runs from ${exe#"$M"}, not the package"
done
note "transcribe: answered by the packaged whisper-server, run from ${servers[0]#"$M"}"

# Programs of ours in the home: none, at any time.
programs_in_home() {
  find "$M/home" -type f \( -perm /111 -o -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; \) -print 2>/dev/null
}
in_home=$(programs_in_home)
[ -z "$in_home" ] || fail "programs were copied into the home: ${in_home//$M/}"

if [ -n "$NOEXEC_HOME" ]; then
  # ---- a dictation through the user's sound server ------------------------------
  dictate() {
    local out=$1 end=$((SECONDS + 20))
    while :; do
      as_user timeout 30 parlovance dictate >"$WORK/$out.out" 2>&1
      grep -q "could not change the dictation\|cannot start while the bubble shows" "$WORK/$out.out" || return 0
      [ "$SECONDS" -lt "$end" ] || return 0
      sleep 0.2
    done
  }
  dictate dictate-start
  grep -q "Listening" "$WORK/dictate-start.out" || fail "no dictation started: $(cat "$WORK/dictate-start.out")"
  PULSE_SERVER=unix:$M/run/user-$uid/pulse/native paplay --device=pv_test_sink "$M$U/speech.wav" ||
    fail "cannot play into the user's sound server"
  dictate dictate-stop
  heard() {
    local DB
    DB=$(find "$M$U/.local/share/Parlovance" -name history.db -print -quit)
    [ -n "$DB" ] && [ "$(sqlite3 -readonly -cmd ".timeout 5000" "$DB" \
      "SELECT text FROM transcriptions ORDER BY created_at DESC LIMIT 1;" 2>/dev/null | wc -w)" -eq 20 ]
  }
  wait_for 60 heard || fail "the dictation kept no twenty words in History: $(cat "$WORK/dictate-stop.out")"
  in_home=$(programs_in_home)
  [ -z "$in_home" ] || fail "programs were copied into the home: ${in_home//$M/}"
  note "dictated with /home mounted noexec: the model's twenty words in History, no program in the home"
fi

as_user parlovance --quit-existing >>"$WORK/quit.out" 2>&1
wait_for 30 app_gone || fail "the program did not quit"
wait "$APP_PID" 2>/dev/null
APP_PID=
# Nothing written beside the program, nor a hidden menu entry of its own
# beside the system's.
written=$(find "$M/usr" "$M/etc" -newer "$WORK/before-start" -not -type d 2>/dev/null | grep -v "^$M/etc/ld.so.cache$")
[ -z "$written" ] || fail "the program wrote into the system: $written"
[ ! -e "$M$U/.local/share/applications/org.parlovance.Parlovance.desktop" ] ||
  fail "the program wrote a menu entry of its own beside the system's"

# ---- an upgrade keeps the user's data ----------------------------------------------
data_sums() { (cd "$M$U" && find .config/Parlovance .local/share/Parlovance/models -type f -print0 | sort -z | xargs -0 sha256sum); }
data_sums >"$WORK/data-before.out"
mkdir "$WORK/next" && dpkg-deb -R "$DEB" "$WORK/next/root" &&
  sed -i 's/^Version: .*/&.1/' "$WORK/next/root/DEBIAN/control" &&
  dpkg-deb --root-owner-group --build "$WORK/next/root" "$M/tmp/parlovance-next.deb" >/dev/null || fail "cannot make the newer package"
root_apt "$SUITE" install -y /tmp/parlovance-next.deb >"$WORK/apt-upgrade.out" 2>&1 || fail "apt could not upgrade the package"
data_sums | diff "$WORK/data-before.out" - >"$WORK/data-diff.out" || fail "the upgrade changed the user's data"
start_program
as_user parlovance --quit-existing >>"$WORK/quit.out" 2>&1
wait_for 30 app_gone || fail "the upgraded program did not quit"
wait "$APP_PID" 2>/dev/null
APP_PID=
note "upgraded: the user's settings and models kept, the program starts again"

# ---- purge -------------------------------------------------------------------------
in_root dpkg -L parlovance | sort >"$WORK/files.out"
root_apt "$SUITE" purge -y parlovance >"$WORK/apt-purge.out" 2>&1 || fail "apt could not purge the package"
left=()
while read -r f; do
  [ -d "$M$f" ] && continue
  [ -e "$M$f" ] || [ -L "$M$f" ] && left+=("$f")
done <"$WORK/files.out"
[ "${#left[@]}" -eq 0 ] || fail "apt purge left the package's files: ${left[*]}"
[ ! -e "$M/usr/lib/parlovance" ] || fail "apt purge left /usr/lib/parlovance"
# What stays in the home is the user's: settings, models, History, logs and
# the program's run state; no copy of the package's runtime.
copies=$(find "$M$U" -path '*/bundles*' -print 2>/dev/null)
[ -z "$copies" ] || fail "apt purge left copies of the runtime in the home: ${copies//$M/}"
in_home=$(programs_in_home)
[ -z "$in_home" ] || fail "apt purge left programs in the home: ${in_home//$M/}"
note "purged: none of the package's files left, no copy of its runtime in the home"

# ---- the release's package -------------------------------------------------------
if [ -n "$RELEASE_DEB" ]; then
  cp "$RELEASE_DEB" "$M/tmp/parlovance-release.deb"
  root_apt "$SUITE" install -y /tmp/parlovance-release.deb >"$WORK/apt-release.out" 2>&1 ||
    fail "apt could not install the release's package"
  version=$(dpkg-deb -f "$RELEASE_DEB" Version)
  as_user parlovance --version >"$WORK/release-version.out" 2>&1 ||
    fail "the release's program did not answer --version: $(tail -3 "$WORK/release-version.out")"
  grep -qF "${version%%+*}" "$WORK/release-version.out" ||
    fail "the release's program does not say its version ${version%%+*}: $(head -3 "$WORK/release-version.out")"
  root_apt "$SUITE" purge -y parlovance >"$WORK/apt-release-purge.out" 2>&1 ||
    fail "apt could not purge the release's package"
  [ ! -e "$M/usr/lib/parlovance" ] || fail "apt purge left /usr/lib/parlovance of the release's package"
  note "the release's package $version: installed, answers $(head -1 "$WORK/release-version.out"), purged"
fi
note "ok"
