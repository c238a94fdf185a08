#!/usr/bin/env bash
# The fetch that fetch-whisper-source.sh and fetch-llama-source.sh share, to
# be sourced: a pinned npm package's tarball through `npm pack` (nothing of
# the package runs), checked against its published integrity, and the source
# tree it carries kept in the user's cache (outside the clone), once.
#
#   npm_source_fetch <id> <unpack> [<tool>]...
#
# The package is pinned in cmake/<id>_cpp_source.env (<ID>_CPP_VERSION,
# <ID>_CPP_NPM_PACKAGE, <ID>_CPP_NPM_INTEGRITY), and the tree goes to
#   ${XDG_CACHE_HOME:-~/.cache}/parlovance/<id>.cpp-<version>-<key>
# where <key> is the first 16 hex digits of the integrity text's SHA-256.
# <unpack> is a function called as `<unpack> <tarball> <work>` that leaves
# the tree in <work>/tree, run only on a tarball that matched; each <tool>
# must be there before anything is fetched. Quiet when the tree is already
# there and intact.

npm_source_fetch() {
  local id=$1 unpack=$2
  shift 2
  local tool="fetch-$id-source"
  local prefix
  prefix="$(printf '%s' "$id" | tr '[:lower:]' '[:upper:]')_CPP"
  # shellcheck disable=SC1090
  . "$(dirname "${BASH_SOURCE[0]}")/../cmake/${id}_cpp_source.env"
  local version_var="${prefix}_VERSION" package_var="${prefix}_NPM_PACKAGE" integrity_var="${prefix}_NPM_INTEGRITY"
  local version=${!version_var} package=${!package_var} integrity=${!integrity_var}
  local cache="${XDG_CACHE_HOME:-$HOME/.cache}/parlovance"
  local key
  key=$(printf '%s' "$integrity" | sha256sum | cut -c1-16)
  local dest="$cache/$id.cpp-$version-$key"
  local sums=.parlovance-source.sha256

  _npm_source_intact() {
    [ -f "$dest/$sums" ] && [ -f "$dest/CMakeLists.txt" ] &&
      (cd "$dest" && sha256sum --quiet --strict -c "$sums" >/dev/null 2>&1)
  }
  _npm_source_intact && return 0

  mkdir -p "$cache"
  # One fetch at a time; a second waits and then finds the tree in place.
  exec 9>"$cache/.$id-source.lock"
  flock 9
  _npm_source_intact && return 0

  local needed
  for needed in npm "$@"; do
    command -v "$needed" >/dev/null 2>&1 || { echo "$tool: $needed is missing" >&2; return 1; }
  done
  _npm_source_work=$(mktemp -d "$cache/.fetch-XXXXXX")
  trap 'rm -rf "$_npm_source_work"' EXIT
  local work=$_npm_source_work

  echo "$tool: fetching $package"
  (cd "$work" && npm pack --ignore-scripts --silent --pack-destination "$work" "$package" >/dev/null)
  local tarball
  tarball=$(find "$work" -maxdepth 1 -name '*.tgz' -print -quit)
  [ -n "$tarball" ] || { echo "$tool: npm pack gave no tarball" >&2; return 1; }
  local actual
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "$tool: $package does not match its integrity" >&2
    echo "  expected $integrity" >&2
    echo "  got      $actual" >&2
    return 1
  fi

  "$unpack" "$tarball" "$work" || return 1
  local tree="$work/tree"
  [ -f "$tree/CMakeLists.txt" ] || { echo "$tool: no $id.cpp tree in the package" >&2; return 1; }
  (cd "$tree" && find . -type f ! -name "$sums" -print0 | LC_ALL=C sort -z | xargs -0 sha256sum >"$sums")
  rm -rf "$dest"
  mv "$tree" "$dest"
  echo "$tool: $id.cpp source in $dest"
}
