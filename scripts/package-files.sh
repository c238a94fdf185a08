#!/usr/bin/env bash
# What package-runtime.sh and package-llama-server.sh share, to be sourced:
# their usage text and the size and digest a manifest gives of each file.

# Prints lines first to last of the calling script (its usage, from its
# header comment) to stderr and exits 2.
usage_from_header() {
  sed -n "$1,$2p" "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# Sets file_size (bytes) and file_sha256 (lower-case hex) of file.
read_size_and_sha256() {
  file_size=$(stat -c %s "$1")
  file_sha256=$(sha256sum "$1" | cut -d' ' -f1)
}

# Prints, one a line, the libraries a server loads from its own folder: the
# project's and ggml's, and the backends ggml chooses from at run time
# (lib*.so* beside it, links followed).
libraries_beside() {
  local library
  for library in "$(dirname "$1")"/lib*.so*; do
    [ -f "$library" ] && printf '%s\n' "$library"
  done
  return 0
}

# Copies file to target, keeping its mode; stripped of its symbols (as the
# Debian package ships it) when strip_copies is 1.
copy_for_package() {
  if [ "${strip_copies:-0}" = 1 ]; then
    strip --strip-unneeded -o "$2" "$1"
    chmod --reference="$1" "$2"
  else
    cp -p "$1" "$2"
  fi
  # A shared library is mapped, never run: not executable (as Debian ships them).
  case ${1##*/} in lib*.so*) chmod 644 "$2" ;; esac
}
