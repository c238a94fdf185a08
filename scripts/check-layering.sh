#!/usr/bin/env bash
# Keeps the lowest folders of src/core reading only downwards: lists every
# quoted include that leaves the folders a folder may read, and fails when
# there is one. Usage: check-layering.sh [project root]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"

violations=0
# folder, then the include prefixes it may read ("" = any), then those it must not.
check() {
  local folder="$1" allowed="$2" forbidden="$3"
  [ -d "$root/src/$folder" ] || return 0
  while IFS= read -r hit; do
    local file="${hit%%:*}" target
    target="$(sed -E 's/^[^"]*"([^"]+)".*$/\1/' <<<"${hit#*:}")"
    local ok=1 prefix
    if [ -n "$allowed" ]; then
      ok=0
      for prefix in $allowed; do
        [[ "$target" == "$prefix"* ]] && ok=1
      done
    fi
    for prefix in $forbidden; do
      [[ "$target" == "$prefix"* ]] && ok=0
    done
    if [ "$ok" = 0 ]; then
      echo "${file#"$root"/}: includes $target"
      violations=$((violations + 1))
    fi
  done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root/src/$folder" --include='*.h' --include='*.cpp' || true)
}

# The settings record reads only its own folder, the common helpers and the catalogues.
check core/config "core/config/ core/common/ core/catalog/" ""
# The catalogues sit just above the common helpers (and the platform layer under all of core).
check core/catalog "core/catalog/ core/common/ platform/" ""
# The common helpers read only themselves and the platform layer; services above
# report into them and into diagnostics through hooks, never by include.
check core/common "core/common/ platform/" ""
check core/diagnostics "" "core/crash/"

if [ "$violations" -gt 0 ]; then
  echo "$violations include(s) read upwards" >&2
  exit 1
fi
