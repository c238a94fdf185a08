#!/usr/bin/env bash
# The package as the tools packagers use see it: lintian without errors or
# warnings, and the menu entry and software-centre record valid.
#   package_lint.sh DEB
set -u
DEB=$1
fail() { echo "package_lint: FAIL: $*" >&2; exit 1; }
for tool in lintian desktop-file-validate appstreamcli dpkg-deb; do
  command -v "$tool" >/dev/null || fail "the tool '$tool' is missing (scripts/install-deps.sh installs it)"
done
[ -f "$DEB" ] || fail "no package at $DEB"
work=$(mktemp -d "${TMPDIR:-/tmp}/pv-package-lint-XXXXXX") || fail "no work folder"
trap 'rm -rf "$work"' EXIT
# Every warning or error fails.
lintian --fail-on error,warning "$DEB" >"$work/lintian.out" 2>&1 || { cat "$work/lintian.out" >&2; fail "lintian found faults"; }
dpkg-deb -x "$DEB" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/org.parlovance.Parlovance.desktop" >"$work/desktop.out" 2>&1 ||
  { cat "$work/desktop.out" >&2; fail "the menu entry is not valid"; }
[ ! -s "$work/desktop.out" ] || { cat "$work/desktop.out" >&2; fail "desktop-file-validate has remarks"; }
appstreamcli validate --no-net --pedantic "$work/root/usr/share/metainfo/org.parlovance.Parlovance.metainfo.xml" \
  >"$work/appstream.out" 2>&1 || { cat "$work/appstream.out" >&2; fail "the software-centre record is not valid"; }
echo "package_lint: ok"
