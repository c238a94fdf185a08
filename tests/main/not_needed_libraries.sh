#!/usr/bin/env bash
# Fails when a program or library of the build names one of the libraries
# the start must not load as NEEDED: those are opened at their first use.
#
#   not_needed_libraries.sh FILE... -- PATTERN...
#
# Each PATTERN is an extended regular expression matched against the NEEDED
# names; every match is listed.
set -u
files=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do files+=("$1"); shift; done
[ "${1:-}" = "--" ] || { echo "usage: $0 FILE... -- PATTERN..." >&2; exit 2; }
shift
[ ${#files[@]} -gt 0 ] && [ $# -gt 0 ] || { echo "usage: $0 FILE... -- PATTERN..." >&2; exit 2; }
pattern=$(IFS='|'; echo "$*")
status=0
for file in "${files[@]}"; do
  needed=$(readelf -d "$file" 2>&1) || { echo "$file: cannot read: $needed" >&2; status=1; continue; }
  needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$needed")
  [ -n "$needed" ] || { echo "$file: no NEEDED entries read" >&2; status=1; continue; }
  while IFS= read -r name; do
    echo "$file: links $name, which it must open on demand"
    status=1
  done < <(grep -E "$pattern" <<<"$needed")
done
exit $status
