#!/usr/bin/env bash
# Writes the manual page parlovance(1) from packaging/parlovance.1.in, dated
# by SOURCE_DATE_EPOCH (the last commit's time in a package), and fails when
# the program's own help names a command or switch the page does not
# describe.
#   scripts/make-manual-page.sh <program> <version> <output>
set -euo pipefail
program=$1 version=$2 out=$3
page="$(cd "$(dirname "$0")/.." && pwd)/packaging/parlovance.1.in"
fail() { echo "make-manual-page: $*" >&2; exit 1; }
help=$(QT_QPA_PLATFORM=offscreen NO_COLOR=1 "$program" --help 2>&1) || fail "$program --help failed"
dictate_help=$(QT_QPA_PLATFORM=offscreen NO_COLOR=1 "$program" dictate --help 2>&1) || fail "$program dictate --help failed"
transcribe_help=$(QT_QPA_PLATFORM=offscreen NO_COLOR=1 "$program" transcribe --help 2>&1) ||
  fail "$program transcribe --help failed"
[ -n "$help" ] || fail "$program --help printed nothing"
date=
[ -n "${SOURCE_DATE_EPOCH:-}" ] && date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
text=$(sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" "$page")
# The words of the help that name commands and switches, as roff spells them.
for word in $(printf '%s\n%s\n%s\n' "$help" "$dictate_help" "$transcribe_help" | grep -oE '(^|[ |[])(--[a-z-]+|transcribe|dictate)' |
              tr -d ' |[' | sort -u); do
  roff=${word//-/\\-}
  grep -qF -- "$roff" <<<"$text" || fail "the manual page does not describe $word, which --help names"
done
for code in $(printf '%s\n%s\n' "$dictate_help" "$transcribe_help" | sed -n 's/^  \([0-9]\{1,3\}\)  .*/\1/p'); do
  grep -qx "\.B $code" <<<"$text" || fail "the manual page does not give exit code $code"
done
mkdir -p "$(dirname "$out")"
printf '%s\n' "$text" >"$out"
