#!/bin/bash
# The desktop rigs' clipboard reading (clipboard_digests.sh) on a clipboard
# served by stand-in readers: a shell function (as the rigs read a root's
# wl-paste), a program in a folder, and xclip. The user's bytes are read
# as they are; bytes that come back empty or other than the user's differ
# from them; a type that is truly empty is told from one that could not be
# read, and a reader that hangs is stopped with what it started.
#
#   clipboard_digests_test.sh
set -u
. "$(dirname "$0")/clipboard_digests.sh"

DIR=$(mktemp -d "${TMPDIR:-/tmp}/pv-digests-XXXXXX") || exit 1
trap 'rm -rf "$DIR"' EXIT
FAILED=0
row() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; FAILED=$((FAILED + 1)); fi
}

# What the stand-in clipboard serves: DIR/types lists the types, DIR/bytes/T
# holds a type's bytes; DIR/mode "fail" or "hang" makes reading a type fail
# or hang, "slow" serves it after 2 s; a type listed in DIR/anew is encoded
# anew at each read, its bytes then followed by the read's number.
serve() {
  rm -rf "$DIR/bytes" && mkdir -p "$DIR/bytes" && : >"$DIR/types" && echo >"$DIR/mode" && : >"$DIR/anew"
  while [ $# -gt 0 ]; do
    echo "$1" >>"$DIR/types"
    printf '%s' "$2" >"$DIR/bytes/${1//\//_}"
    shift 2
  done
}
# The stand-in wl-paste: its words as wl-paste takes them; a program of its
# own runs the read, as a root's wl-paste is run by the root's loader.
stand_in_paste() {
  case $1 in
    --list-types) [ -s "$DIR/types" ] && cat "$DIR/types" ;;
    --no-newline)
      case $(cat "$DIR/mode") in
        fail) return 1 ;;
        hang) sh -c 'echo $$ >"$0/hung.pid"; exec sleep 60' "$DIR" ;;
        slow) sh -c 'sleep 2; cat "$0"' "$DIR/bytes/${3//\//_}" ;;
        *) sh -c 'cat "$0"' "$DIR/bytes/${3//\//_}" ;;
      esac
      if grep -qxF -- "$3" "$DIR/anew"; then echo x >>"$DIR/reads" && wc -l <"$DIR/reads"; fi ;;
  esac
}
mkdir -p "$DIR/root/usr/bin"
{ echo '#!/bin/bash'; declare -p DIR; declare -f stand_in_paste; echo 'stand_in_paste "$@"'; } >"$DIR/root/usr/bin/wl-paste"
chmod 755 "$DIR/root/usr/bin/wl-paste"

digest() { printf '%s' "$1" | sha256sum | cut -c1-16; }
HTML='<p>user copy</p>'
TEXT='user copy'
USER_TYPES="text/html $(digest "$HTML")
text/plain $(digest "$TEXT")"
types_are() { [ "$(wayland_clipboard_types)" = "$1" ]; }
types_differ() { [ "$(wayland_clipboard_types)" != "$1" ]; }

for reader in stand_in_paste "$DIR/root/usr/bin/wl-paste"; do
  WL_PASTE=$reader
  serve text/plain "$TEXT" text/html "$HTML"
  # As a rig reads it before a dictation, to compare with what comes back.
  user=$(wayland_clipboard_types)
  row "$reader: the user's bytes read type by type" [ "$user" = "$USER_TYPES" ]
  serve text/plain "" text/html ""
  row "$reader: a clipboard served back with no bytes is not the user's" types_differ "$user"
  serve text/plain "other copy" text/html "$HTML"
  row "$reader: a clipboard served back with other bytes is not the user's" types_differ "$user"
done

WL_PASTE=stand_in_paste
serve text/plain ""
row "a type that is truly empty is read as empty" types_are "text/plain $(digest "")"
wayland_clipboard_types >/dev/null
row "... and the reading succeeds" [ $? -eq 0 ]
serve text/plain ""
echo fail >"$DIR/mode"
row "a type whose reader failed is unreadable, not empty" types_are "text/plain unreadable"
wayland_clipboard_types >/dev/null
row "... and the reading fails" [ $? -ne 0 ]
serve
wayland_clipboard_types >/dev/null
row "a clipboard that offers nothing fails the reading" [ $? -ne 0 ]

serve text/plain "$TEXT"
echo hang >"$DIR/mode"
started=$SECONDS
row "a reader that hangs is unreadable" types_are "text/plain unreadable"
row "... stopped within its bound ($((SECONDS - started)) s)" [ $((SECONDS - started)) -le 7 ]
# Gone, or ended and not yet reaped by init, within a second.
hung_gone() {
  local pid _
  pid=$(cat "$DIR/hung.pid" 2>/dev/null) || return 0
  for _ in $(seq 20); do
    [ "$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$pid/stat" 2>/dev/null || echo Z)" = Z ] && return 0
    sleep 0.05
  done
  return 1
}
row "... with the program it started" hung_gone
# A large clipboard's reader, slow on a busy machine, has the bound its
# caller gives.
echo slow >"$DIR/mode"
slow_unreadable() { local CLIPBOARD_READ_SECONDS=1; types_are "text/plain unreadable"; }
slow_read() { local CLIPBOARD_READ_SECONDS=4; types_are "text/plain $(digest "$TEXT")"; }
row "a reader slower than the caller's bound is unreadable" slow_unreadable
row "... and read whole within a longer one" slow_read

# The user's copy read twice: a type its owner encodes anew at each read
# is unstable, the others keep their bytes.
serve text/plain "$TEXT" text/html "$HTML"
echo text/html >"$DIR/anew"
row "a type given with other bytes at each read is unstable, the others read" \
  [ "$(copy_types wayland_clipboard_types)" = "text/html unstable
text/plain $(digest "$TEXT")" ]
serve text/plain "$TEXT" text/html "$HTML"
row "a copy whose owner gives the same bytes twice is read as once" \
  [ "$(copy_types wayland_clipboard_types)" = "$USER_TYPES" ]
echo fail >"$DIR/mode"
copy_types wayland_clipboard_types >/dev/null
row "a copy that could not be read fails the reading twice over" [ $? -ne 0 ]
# A type name with spaces (LibreOffice's) is read whole, stable or not, and
# is the same type when it comes back.
EMBED='application/x-openoffice-embed-source-xml;windows_formatname="Star Embed Source (XML)"'
serve text/plain "$TEXT" "$EMBED" "embedded"
embed_user=$(copy_types wayland_clipboard_types)
row "a type named with spaces is read whole" [ "$embed_user" = "$EMBED $(digest embedded)
text/plain $(digest "$TEXT")" ]
row "... and is the same copy when it comes back" same_copy "$embed_user" "$embed_user"
row "... but not when it comes back with other bytes" \
  eval '! same_copy "$embed_user" "$EMBED $(digest other)
text/plain $(digest "$TEXT")"'
echo "$EMBED" >"$DIR/anew"
embed_unstable=$(copy_types wayland_clipboard_types)
row "a type named with spaces given anew at each read is unstable" [ "$embed_unstable" = "$EMBED unstable
text/plain $(digest "$TEXT")" ]
row "... and may come back with any bytes" same_copy "$embed_unstable" "$EMBED $(digest other)
text/plain $(digest "$TEXT")"
row "... but not under a word of its name" eval '! same_copy "$embed_unstable" "application/x-openoffice-embed-source-xml;windows_formatname=\"Star $(digest other)
text/plain $(digest "$TEXT")"'

# xclip as the X rigs run it, its bookkeeping left out.
mkdir -p "$DIR/bin"
cat >"$DIR/bin/xclip" <<'SH'
#!/bin/sh
case "$*" in
  *"-t TARGETS") printf 'TARGETS\nTIMESTAMP\ntext/plain\nimage/png\n' ;;
  *"-t text/plain") printf 'x text' ;;
  *"-t image/png") printf 'PNG bytes' ;;
  *) exit 1 ;;
esac
SH
chmod 755 "$DIR/bin/xclip"
x_types() { PATH=$DIR/bin:$PATH x_clipboard_types; }
row "the X clipboard's bytes read type by type, bookkeeping left out" \
  [ "$(x_types)" = "image/png $(digest 'PNG bytes')
text/plain $(digest 'x text')" ]

# What the rigs take for the user's clipboard back: every type byte for
# byte, an unstable one offered with any bytes; the large rounds allow more
# as other names of the user's bytes, the rest no type more.
. "$(dirname "$0")/large_clipboard_rounds.sh"
OTHER=$(digest other)
USER_ROW=${USER_TYPES//$'\n'/\\n}
UNSTABLE_TYPES="text/html unstable
text/plain $(digest "$TEXT")"
while IFS='|' read -r what expected now; do
  now=${now//\\n/$'\n'}
  EXTRA_TYPES_KNOWN=BITMAP
  user=$USER_TYPES
  [[ $what != "unstable:"* ]] || user=$UNSTABLE_TYPES
  if [ "$expected" = kept ]; then
    row "kept: $what" kept_types "$user" "$now"
  else
    row "not kept: $what" eval '! kept_types "$user" "$now"'
  fi
  # The same copy again: the types the user's offered, no more, no other.
  case $what in *"another name"* | *"script knows"*) expected=lost ;; esac
  if [ "$expected" = kept ]; then
    row "the same copy: $what" same_copy "$user" "$now"
  else
    row "not the same copy: $what" eval '! same_copy "$user" "$now"'
  fi
done <<ROWS
the same types and bytes|kept|$USER_ROW
the text again under another name|kept|$USER_ROW\nTEXT $(digest "$TEXT")
a type left out|lost|text/html $(digest "$HTML")
a type with other bytes|lost|text/html $(digest "$HTML")\ntext/plain $OTHER
a type more with bytes of its own|lost|$USER_ROW\nTEXT $OTHER
a type more that could not be read|lost|$USER_ROW\nTEXT unreadable
nothing offered|lost|
a type more that the script knows is added|kept|$USER_ROW\nBITMAP $OTHER
unstable: its bytes as read before|kept|$USER_ROW
unstable: other bytes|kept|text/html $OTHER\ntext/plain $(digest "$TEXT")
unstable: left out|lost|text/plain $(digest "$TEXT")
unstable: the stable type with other bytes|lost|text/html $OTHER\ntext/plain $OTHER
ROWS

[ "$FAILED" -eq 0 ] || { echo "clipboard_digests_test: $FAILED row(s) failed" >&2; exit 1; }
echo "clipboard_digests_test: ok"
