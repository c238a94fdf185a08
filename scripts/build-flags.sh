#!/usr/bin/env bash
# What make-deb.sh and build-ggml-server.sh share, to be sourced: the flags
# they build with.

# Sets cflags, cxxflags and ldflags to Debian's hardening flags (run in
# source_dir, whose paths their prefix map then shortens), without debug
# information, with control-flow protection where this dpkg does not add it
# but the compiler has it. All empty where dpkg-dev is not installed.
# shellcheck disable=SC2034 # set for the caller
hardened_build_flags() {
  local source_dir=$1 cppflags
  cflags="" cxxflags="" ldflags=""
  command -v dpkg-buildflags >/dev/null 2>&1 || return 0
  _build_flag() {
    (cd "$source_dir" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1") |
      sed -E 's/(^| )-g( |$)/ /g'
  }
  cppflags=$(_build_flag CPPFLAGS)
  cflags="$(_build_flag CFLAGS) $cppflags"
  cxxflags="$(_build_flag CXXFLAGS) $cppflags"
  ldflags=$(_build_flag LDFLAGS)
  if [[ " $cflags " != *" -fcf-protection"* ]] &&
    echo 'int main(void){return 0;}' | "${CC:-cc}" -x c -fcf-protection -Werror -o /dev/null - 2>/dev/null; then
    cflags+=" -fcf-protection"
    cxxflags+=" -fcf-protection"
  fi
}
