#!/usr/bin/env bash
# glslc for the servers' Vulkan shaders, run in the shader's own folder with
# its bare file name. Debian 12's glslc leaves the upper half of a 16-bit
# constant's word unset, and what it holds follows the length of the path
# it was given: the same shader from another checkout of the source was
# other bytes (the f16 "tri" and "diag" shaders of llama.cpp's Vulkan
# backend). Given one name wherever the source is, it writes the same bytes.
#
#   glslc-in-place.sh GLSLC_ARGUMENT...
set -euo pipefail
args=() input=
absolute() { case $1 in -|/*) printf '%s' "$1" ;; *) printf '%s/%s' "$PWD" "$1" ;; esac; }
while [ $# -gt 0 ]; do
  case $1 in
    -o | -MF) args+=("$1" "$(absolute "$2")"); shift 2 ;;
    -* ) args+=("$1"); shift ;;
    *)
      if [ -z "$input" ] && [ -f "$1" ]; then
        input=$(absolute "$1")
        args+=("${input##*/}")
      else
        args+=("$1")
      fi
      shift
      ;;
  esac
done
[ -z "$input" ] || cd "${input%/*}"
exec glslc "${args[@]}"
