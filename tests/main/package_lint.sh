#!/usr/bin/env bash
# The package as the tools packagers use see it: lintian without errors or
# warnings, the menu entry and software-centre record valid, every
# executable and library it ships hardened as Debian builds them
# (hardening-check), and every stanza of its copyright file naming files
# it ships. Beside those: every member owned by root with Debian's modes
# whatever umask it was made under, both servers with ggml's Vulkan
# backend, and every ELF file built by this release's compiler (run in the
# release the package was made for: no server built by another's).
#   package_lint.sh DEB
set -u
DEB=$1
fail() { echo "package_lint: FAIL: $*" >&2; exit 1; }
for tool in lintian desktop-file-validate appstreamcli dpkg-deb hardening-check readelf tar; do
  command -v "$tool" >/dev/null || fail "the tool '$tool' is missing (scripts/install-deps.sh installs it)"
done
[ -f "$DEB" ] || fail "no package at $DEB"
work=$(mktemp -d "${TMPDIR:-/tmp}/pv-package-lint-XXXXXX") || fail "no work folder"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$DEB" "$work/root"

# Folders and programs 0755, every other file 0644, links as links are;
# all root's, the control members too.
{ dpkg-deb --fsys-tarfile "$DEB" | tar -tvf - | sed 's/^/data /'
  dpkg-deb --ctrl-tarfile "$DEB" | tar -tvf - | sed 's/^/control /'; } >"$work/members.out" ||
  fail "cannot list the package's members"
awk '{ ok = $3 == "root/root" &&
         (($2 ~ /^d/ && $2 == "drwxr-xr-x") || ($2 ~ /^-/ && ($2 == "-rw-r--r--" || $2 == "-rwxr-xr-x")) ||
          $2 ~ /^l/)
       if (!ok) print "  " $0 }' "$work/members.out" >"$work/modes.out"
[ ! -s "$work/modes.out" ] || { head -20 "$work/modes.out" >&2; fail "members without Debian's owner or mode ($(wc -l <"$work/modes.out"))"; }

# ggml opens its Vulkan backend beside each server when a Vulkan loader is there.
for server in "usr/lib/parlovance/runtime/payloads/server/libggml-vulkan.so" \
              "usr/lib/parlovance/runtime/llama-server/*/libggml-vulkan.so"; do
  # shellcheck disable=SC2086 # the pattern, as a glob
  compgen -G "$work/root/"$server >/dev/null || fail "no Vulkan backend in the package: $server"
done

# Every warning or error fails.
lintian --fail-on error,warning "$DEB" >"$work/lintian.out" 2>&1 || { cat "$work/lintian.out" >&2; fail "lintian found faults"; }
desktop-file-validate "$work/root/usr/share/applications/org.parlovance.Parlovance.desktop" >"$work/desktop.out" 2>&1 ||
  { cat "$work/desktop.out" >&2; fail "the menu entry is not valid"; }
[ ! -s "$work/desktop.out" ] || { cat "$work/desktop.out" >&2; fail "desktop-file-validate has remarks"; }
appstreamcli validate --no-net --pedantic "$work/root/usr/share/metainfo/org.parlovance.Parlovance.metainfo.xml" \
  >"$work/appstream.out" 2>&1 || { cat "$work/appstream.out" >&2; fail "the software-centre record is not valid"; }

# A stanza whose files are not shipped covers nothing (a path that moved).
copyright=$work/root/usr/share/doc/parlovance/copyright
mapfile -t shipped < <(cd "$work/root" && find . \( -type f -o -type l \) -printf '%P\n')
while read -r pattern; do
  [ "$pattern" = "*" ] && continue
  found=
  for path in "${shipped[@]}"; do
    # shellcheck disable=SC2053 # the stanza's pattern, as a glob
    [[ "$path" == $pattern ]] && { found=1; break; }
  done
  [ -n "$found" ] || fail "the copyright file names files the package does not ship: $pattern"
done < <(sed -n 's/^Files: //p' "$copyright" | tr ' ' '\n')
# Every ELF file: the program, its keeper and playback module, both servers.
mapfile -t elves < <(cd "$work/root" && find . -type f -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -printf '%P\n' | sort)
[ "${#elves[@]}" -ge 5 ] || fail "only ${#elves[@]} ELF files in the package: ${elves[*]}"
# This release's compiler marks every file it builds in .comment ("GCC:
# (Debian 14.2.0-19) 14.2.0"); a server cached from another release's
# build lacks it.
compiler=$(cc --version 2>/dev/null | head -n 1)
if [[ "$compiler" =~ ^[^\ ]+\ (\(.*\)\ [0-9][^\ ]*)$ ]]; then
  mark="GCC: ${BASH_REMATCH[1]}"
  foreign=()
  for elf in "${elves[@]}"; do
    readelf -p .comment "$work/root/$elf" 2>/dev/null | grep -qF "$mark" || foreign+=("$elf")
  done
  [ "${#foreign[@]}" -eq 0 ] ||
    fail "${#foreign[@]} ELF files not built by this release's compiler ($mark): ${foreign[*]:0:5}$([ "${#foreign[@]}" -le 5 ] || echo " ...")"
else
  echo "package_lint: $compiler is not GCC: which compiler built each file is not checked"
fi
# Control-flow and branch protection only where this release's toolchain
# gives them to a program built with them (Debian 12's and 13's C library
# start files carry no CET note, so no program built there has it; Debian
# 13's hardening-check asks for branch protection, which amd64 has only
# through that note).
printf 'int main(void) { return 0; }\n' | cc -fcf-protection -x c -o "$work/cet" - 2>/dev/null
probe=$(hardening-check "$work/cet" 2>/dev/null)
not_given=()
grep -q "Control flow integrity: yes" <<<"$probe" || not_given+=(--nocfprotection)
grep -q "Branch Protection: no" <<<"$probe" && not_given+=(--nobranchprotection)
unhardened=()
for elf in "${elves[@]}"; do
  skip=()
  # The keeper's own calls all have sizes the compiler proves (no checking
  # variant is needed) and the rest is the static libstdc++'s, which
  # hardening-check counts as unprotected.
  [ "$elf" = usr/lib/parlovance/parlovance-clipboard-keeper ] && skip=(--nofortify)
  # ggml's base library copies only buffers sized at run time: there is no
  # call a checking variant could replace.
  case $elf in *libggml.so.0) skip=(--nofortify) ;; esac
  hardening-check --quiet ${not_given[@]+"${not_given[@]}"} "${skip[@]}" "$work/root/$elf" >"$work/hardening.out" 2>&1 || {
    unhardened+=("$elf")
    sed 's/^/  /' "$work/hardening.out" >&2
  }
done
[ "${#unhardened[@]}" -eq 0 ] || fail "not hardened: ${unhardened[*]}"

echo "package_lint: ok"
