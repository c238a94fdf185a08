#!/bin/sh
# The layering check on trees with planted upward includes: it fails on the
# whole planted tree naming each one, on a tree with any single one of them,
# and passes on the same tree without them.
#   layering_planted.sh <check-layering.sh> <planted tree>
set -u
check="$1"
planted="$2"
work=$(mktemp -d "${TMPDIR:-/tmp}/pv-layering-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# expect <tree> <exit status> <lines naming an include>
expect() {
  out=$("$check" "$1" 2>/dev/null)
  status=$?
  lines=$(printf '%s\n' "$out" | grep -c ': includes ')
  [ "$status" = "$2" ] || fail "$1: exit status $status, expected $2"
  [ "$lines" = "$3" ] || fail "$1: $lines includes named, expected $3"
}

expect "$planted" 1 4
# Each planted file alone, then none: the folders stay, with a clean file.
for file in $(cd "$planted" && find src -type f | sort) ""; do
  tree="$work/tree-$(printf '%s' "$file" | tr '/.' '__')"
  (cd "$planted" && find src -type d) | while read -r dir; do mkdir -p "$tree/$dir"; done
  for folder in $(cd "$planted" && find src -mindepth 2 -type d); do
    printf '#include "%s/own.h"\n' "${folder#src/}" >"$tree/$folder/clean.cpp"
  done
  if [ -n "$file" ]; then
    cp "$planted/$file" "$tree/$file"
    expect "$tree" 1 1
  else
    expect "$tree" 0 0
  fi
done
exit "$failed"
