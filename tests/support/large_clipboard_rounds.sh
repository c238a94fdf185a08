# Sourced by the desktop tests: dictations beside a large clipboard of the
# user's, a 100 MiB text and a 4K picture copied in a Qt program, which
# must come back type by type after the dictation and, kept, after quit.
# The script defines user_clipboard_types (clipboard_digests.sh), outcomes
# and check (desktop_session.sh), and copy_large FILE (the user copies the
# text in FILE) unless it copies in the Qt field below. It may define
# dictate_round NAME (one dictation, by default the toggle command, its
# words in WORK/NAME-stop.out and its exit code in STOP_CODE),
# told_delivered NAME (whether those say the text was typed or sent),
# session_keepers (the keepers of this session's clipboard) and copy_plain
# TEXT (the user's next copy, by default wl-copy).

IMAGE_SIZE=3840x2160
# Each type of a large clipboard is read whole through the desktop, by a
# reader that a busy machine can hold for many seconds (type_digest).
LARGE_READ_SECONDS=45
dictate_round() { toggle_dictation "$1" "$TONE" 1; }
told_delivered() { [ "$STOP_CODE" -eq 0 ] && ! said "$1" | grep -qiE "not typed|could not|no text"; }
copy_plain() { wl-copy -- "$1"; }
# The keepers of this session: its Wayland socket by its whole path, or
# its X display.
session_keepers() {
  local socket=${WAYLAND_DISPLAY:-none}
  [ "${socket#/}" != "$socket" ] || socket=$XDG_RUNTIME_DIR/$socket
  pgrep -f -- "--keep-clipboard (wayland $socket|x11 ${DISPLAY:-none})( --x-names)?\$"
}
# Whether the program told its last dictation typed or sent.
told_typed() { grep '"dictation.outcome"' "$DATA/system-audio-trace.log" | tail -n 1 | grep -qE '"(typed|sent)": *true'; }

# ---- the Qt field the user copies in ----------------------------------------------
# A native Qt field on Wayland (tests/fakes/current_desktop/rich_field),
# QT_FIELD_PID; FIELD_OUT holds its words, FIELD_FD is the pipe to it, and
# field_count tells how often $SPOKEN is in it. A script with a field of
# its own sets those instead. The script defines press_keys ("d CODE",
# "u CODE", "s MS") and may define focus_qt_field.
start_qt_field() {
  mkfifo "$WORK/qt-field.in" && exec {FIELD_FD}<>"$WORK/qt-field.in" || return 1
  FIELD_OUT=$WORK/qt-field.out
  QT_QPA_PLATFORM=wayland "$FAKES/rich_field" <"$WORK/qt-field.in" >"$FIELD_OUT" 2>&1 &
  QT_FIELD_PID=$!
  wait_for 15 grep -qs "^window" "$FIELD_OUT"
}
field_count() { grep "^text " "$FIELD_OUT" | tail -n 1 | grep -o -- "$SPOKEN" | wc -l; }
focus_qt_field() { :; }
# The user copies what COMMAND of the field's makes ("image WxH", "text N")
# with Ctrl+C in the field.
#
#   copy_in_qt_field COMMAND
copy_in_qt_field() {
  local copied
  copied=$(grep -c "^copied\$" "$FIELD_OUT")
  focus_qt_field
  echo "$1" >&"$FIELD_FD" || return 1
  wait_for 5 grep -qx "armed $1" "$FIELD_OUT" || return 1
  press_keys "d 29" "s 30" "d 46" "s 30" "u 46" "s 30" "u 29" || return 1
  copied_now() { [ "$(grep -c "^copied\$" "$FIELD_OUT")" -gt "$copied" ]; }
  wait_for 30 copied_now
}
copy_large() { copy_in_qt_field "text $(stat -c %s "$1")"; }
copy_image() { copy_in_qt_field "image $IMAGE_SIZE"; }

# Whether the clipboard offers NOW every type of USER byte for byte (lines
# of user_clipboard_types, or of copy_types: an unstable type with any
# bytes), and more only as other names of USER's bytes (an X owner adds
# TEXT beside the text that a Wayland one offered) or as one of the types
# the script names in EXTRA_TYPES_KNOWN.
#
#   kept_types USER NOW
kept_types() {
  local line
  gives_user_types "$1" "$2" || return 1
  while read -r line; do
    grep -qxF -- "$line" <<<"$1" || grep -q -- " ${line##* }\$" <<<"$1" ||
      grep -qxF -- "${line% *} unstable" <<<"$1" ||
      [[ " ${EXTRA_TYPES_KNOWN:-} " == *" ${line% *} "* ]] || return 1
  done <<<"$2"
}

# One dictation (dictate_round NAME) into WINDOW (COUNTER) while the
# clipboard offers USER as READER reads it: it arrives once and is told
# truly, and every type of the clipboard comes back byte for byte (as KEPT
# tells, kept_types unless named: same_copy adds no type at all); USER is
# then the user's last clipboard (LAST_USER_CLIPBOARD).
#
#   round_beside WINDOW COUNTER LABEL NAME WHAT USER READER [KEPT]
round_beside() {
  local window=$1 counter=$2 label=$3 name=$4 what=$5 user=$6 reader=$7 kept=${8:-kept_types} before outcomes_before
  before=$($counter)
  outcomes_before=$(outcomes)
  dictate_round "$name" || fail "$label: the dictation did not listen: $(cat "$WORK/$name-start.out" 2>/dev/null)"
  arrived() { [ "$($counter)" -gt "$before" ]; }
  wait_for 30 arrived
  told_more() { [ "$(outcomes)" -gt "$outcomes_before" ]; }
  wait_for 20 told_more
  check "$label: the dictation arrived once in $window beside $what" [ "$($counter)" -eq $((before + 1)) ]
  # By the command that stopped it and by the program.
  told_truly() {
    if [ "$($counter)" -gt "$before" ]; then told_delivered "$name" && told_typed; else ! told_delivered "$name" && ! told_typed; fi
  }
  local words
  words=$(said "$name" 2>/dev/null | cut -c1-80)
  check "$label: told truly beside $what${words:+ ($words)}" told_truly
  clipboard_back() { "$kept" "$user" "$($reader)"; }
  wait_for 20 clipboard_back
  check "$label: $what back type by type" clipboard_back
  clipboard_back || echo "$TEST_NAME: $label: after the dictation: $(diff <(echo "$user") <($reader) | tr '\n' ' ')" >&2
  LAST_USER_CLIPBOARD=$user
}

# One dictation into WINDOW (COUNTER) while the user's clipboard holds a
# 100 MiB text made by write_large_text FILE: the Qt field's own text, or
# any text where the script copies it another way (wl-copy).
#
#   large_round_into WINDOW COUNTER LABEL
write_large_text() {
  python3 -c 'import sys
n = 100 * 1024 * 1024
period = "".join("\n" if i % 61 == 60 else chr(97 + (i * 7) % 26) for i in range(26 * 61))
sys.stdout.write((period * (n // len(period) + 1))[:n])' >"$1"
}
large_round_into() {
  local user CLIPBOARD_READ_SECONDS=$LARGE_READ_SECONDS
  COPY_STARTED=$SECONDS
  write_large_text "$WORK/large-copy.txt" || fail "cannot write the large copy"
  copy_large "$WORK/large-copy.txt" || fail "$3: the user could not copy 100 MiB"
  large_copied() {
    user=$(copy_types user_clipboard_types) && grep -q " $(sha256sum <"$WORK/large-copy.txt" | cut -c1-16)\$" <<<"$user"
  }
  local asked=$SECONDS
  wait_for 60 large_copied ||
    fail "$3: the 100 MiB copy is not the clipboard after $((SECONDS - asked)) s (each type read for up to $CLIPBOARD_READ_SECONDS s): $user"
  echo "$TEST_NAME: $3: the 100 MiB copy read as the clipboard in $((SECONDS - asked)) s"
  round_beside "$1" "$2" "$3" "$1-large" "a 100 MiB clipboard" "$user" user_clipboard_types
  rm -f "$WORK/large-copy.txt"
}

# One dictation into WINDOW (COUNTER) while the user's clipboard holds a
# picture of IMAGE_SIZE as a Qt program copies it, in every format Qt
# writes (the X11 bookkeeping of clipboard_digests.sh left out; Qt's own
# name for its picture, the PNG's bytes again, is read by Qt alone).
#
#   image_round_into WINDOW COUNTER LABEL
image_types() { user_clipboard_types | grep -v '^application/x-qt-image '; }
image_round_into() {
  local user CLIPBOARD_READ_SECONDS=$LARGE_READ_SECONDS
  COPY_STARTED=$SECONDS
  copy_image || fail "$3: the user could not copy a picture of $IMAGE_SIZE"
  image_copied() { user=$(copy_types image_types) && grep -q '^image/bmp ' <<<"$user"; }
  wait_for 60 image_copied ||
    fail "$3: the picture is not the clipboard after $((SECONDS - COPY_STARTED)) s (each type read for up to $CLIPBOARD_READ_SECONDS s): $user"
  echo "$TEST_NAME: $3: the user's picture offered as $(wc -l <<<"$user") types: $(cut -d' ' -f1 <<<"$user" | tr '\n' ' ')"
  round_beside "$1" "$2" "$3" "$1-image" "a $IMAGE_SIZE picture clipboard" "$user" image_types
}

# After quit: the user's last clipboard (LAST_USER_CLIPBOARD, as
# user_clipboard_types reads it, or READER: image_types after a picture) still there type by type,
# served by one keeper of this session, whose resident memory is told and
# stays under RSS_KIB, and which ends at the user's next copy.
#
#   check_kept_after_quit LABEL RSS_KIB [READER]
check_kept_after_quit() {
  local label=$1 limit=$2 reader=${3:-user_clipboard_types} keeper rss CLIPBOARD_READ_SECONDS=$LARGE_READ_SECONDS
  after_quit() { kept_types "$LAST_USER_CLIPBOARD" "$($reader)"; }
  wait_for 10 after_quit
  check "$label: the user's clipboard still there type by type after quit" after_quit
  after_quit || echo "$TEST_NAME: $label: after quit: $(diff <(echo "$LAST_USER_CLIPBOARD") <($reader) | tr '\n' ' ')" >&2
  keeper=$(session_keepers)
  check "$label: one keeper serves it (${keeper:-none})" [ "$(wc -w <<<"$keeper")" -eq 1 ]
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/${keeper:-none}/status" 2>/dev/null)
  echo "$TEST_NAME: $label: the keeper's resident memory after quit: ${rss:-?} KiB"
  check "$label: the keeper's resident memory (${rss:-?} KiB) under $limit KiB" [ "${rss:-$limit}" -lt "$limit" ]
  copy_plain "copied later"
  no_keeper() { [ -z "$(session_keepers)" ]; }
  wait_for 10 no_keeper
  check "$label: the keeper lets go at the next copy" no_keeper
  echo "$TEST_NAME: $label: $((SECONDS - ${COPY_STARTED:-$SECONDS})) s from the copy to the keeper's end"
}
