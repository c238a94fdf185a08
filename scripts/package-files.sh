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
