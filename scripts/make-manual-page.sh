#!/usr/bin/env bash
# Writes the manual page parlovance(1) from the program's own --help.
#   scripts/make-manual-page.sh <program> <version> <output>
set -euo pipefail
program=$1 version=$2 out=$3
help=$(QT_QPA_PLATFORM=offscreen "$program" --help 2>&1) || { echo "make-manual-page: $program --help failed" >&2; exit 1; }
[ -n "$help" ] || { echo "make-manual-page: $program --help printed nothing" >&2; exit 1; }
# Text for roff: backslashes doubled, a leading dot or quote kept as text.
escape() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" -e 's/-/\\-/g'; }
mkdir -p "$(dirname "$out")"
{
  echo ".TH PARLOVANCE 1 \"\" \"Parlovance $version\" \"User Commands\""
  echo ".SH NAME"
  echo "parlovance \\- speech to text: dictate into any window, transcribe files"
  echo ".SH SYNOPSIS"
  echo ".B parlovance"
  echo "[\\fIcommand\\fR] [\\fIoptions\\fR]"
  echo ".SH DESCRIPTION"
  echo "Parlovance turns speech into text. Started without arguments it runs the desktop"
  echo "application: hold or press the shortcut, speak, and the text is typed into the"
  echo "focused window. The commands below talk to it or work on their own."
  echo ".SH OPTIONS"
  echo ".nf"
  printf '%s\n' "$help" | escape
  echo ".fi"
  echo ".SH FILES"
  echo ".TP"
  echo ".I ~/.config/Parlovance/"
  echo "settings"
  echo ".TP"
  echo ".I ~/.local/share/Parlovance/"
  echo "history, recordings, models and logs"
} >"$out"
