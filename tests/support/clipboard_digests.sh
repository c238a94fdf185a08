# Sourced by the desktop tests: what the user's clipboard offers now, type
# by type, each with a digest of its bytes, read by any reader (a program,
# a program in a root, a shell function), so that a clipboard that comes
# back empty or with other bytes is told from the user's.

# Runs COMMAND (a program or a shell function) for at most SECONDS, then
# stops it with everything it started; its exit code, 124 when stopped.
# timeout(1) runs programs only: a function handed to it never runs.
#
#   bounded SECONDS COMMAND...
bounded() {
  local limit=$1
  shift
  (
    # Each job a process group of its own, so the stop reaches the
    # command's children; the shell's notes of stopped jobs go nowhere.
    set -m
    "$@" <&4 2>&3 3>&- 4<&- &
    pid=$!
    { sleep "$limit"; kill -TERM -- -"$pid"; } >/dev/null 2>&1 </dev/null 3>&- 4<&- &
    watch=$!
    wait "$pid"
    code=$?
    if kill -- -"$watch" 2>/dev/null; then exit "$code"; fi
    exit 124
  ) 3>&2 4<&0 2>/dev/null
}

# One type's line: "TYPE DIGEST" of the bytes READER printed (an empty
# type's digest is e3b0c44298fc1c14), or "TYPE unreadable" and non-zero
# when READER failed or did not end within CLIPBOARD_READ_SECONDS (5 s
# unless the caller sets it: a large clipboard takes longer on a busy
# machine).
#
#   type_digest TYPE READER...
type_digest() {
  local type=$1 digest
  shift
  if digest=$(bounded "${CLIPBOARD_READ_SECONDS:-5}" "$@" </dev/null 2>/dev/null | sha256sum | cut -c1-16; exit "${PIPESTATUS[0]}"); then
    printf '%s %s\n' "$type" "$digest"
  else
    printf '%s unreadable\n' "$type"
    return 1
  fi
}

# Every type the X clipboard offers now with its digest, X bookkeeping left
# out; non-zero when it offers nothing or a type could not be read.
x_clipboard_types() {
  local list t code=0
  list=$(bounded "${CLIPBOARD_READ_SECONDS:-5}" xclip -o -selection clipboard -t TARGETS </dev/null 2>/dev/null) || return 1
  while read -r t; do
    case "$t" in "" | TARGETS | TIMESTAMP | MULTIPLE | SAVE_TARGETS | DELETE | INSERT_PROPERTY | INSERT_SELECTION) continue ;; esac
    type_digest "$t" xclip -o -selection clipboard -t "$t" || code=1
  done < <(sort <<<"$list")
  return "$code"
}

# Every type the Wayland selection offers now with its digest, through data
# control: by WL_PASTE (a program or a function taking wl-paste's words)
# when the script names one, else wl-paste. Non-zero as x_clipboard_types.
wayland_clipboard_types() {
  local paste=${WL_PASTE:-wl-paste} list t code=0
  list=$(bounded 5 "$paste" --list-types </dev/null 2>/dev/null) || return 1
  while read -r t; do
    [ -n "$t" ] || continue
    type_digest "$t" "$paste" --no-newline --type "$t" || code=1
  done < <(sort <<<"$list")
  return "$code"
}

# The type names of lines "TYPE DIGEST", one a line: a name may hold
# spaces (LibreOffice's ...;windows_formatname="Star Embed Source (XML)").
type_names() { sed 's/ [^ ]*$//' <<<"$1"; }

# The user's copy as READER prints it, read twice from its owner: a type
# whose bytes differ between the two reads (an owner that encodes it anew
# at each read) is "TYPE unstable", to be offered again with any bytes;
# one that either read could not read is unreadable. READER's exit code,
# non-zero when either read failed.
#
#   copy_types READER...
copy_types() {
  local first second code=0
  first=$("$@") || code=$?
  second=$("$@") || code=$?
  awk 'function name() { return substr($0, 1, length($0) - length($NF) - 1) }
    FNR == NR { if (NF) again[name()] = $NF; next }
    NF { t = name(); d = $NF
      if ((t in again) && again[t] != d) d = (d == "unreadable" || again[t] == "unreadable") ? "unreadable" : "unstable"
      print t " " d }' <(echo "$second") <(echo "$first")
  return "$code"
}

# Whether NOW offers each type of the user's copy USER (both as the readers
# above print them) with its bytes, a type USER read unstable with any
# bytes; a type USER could not read may come back as anything or not at
# all.
#
#   gives_user_types USER NOW
gives_user_types() {
  local line
  while read -r line; do
    case $line in
      "" | *" unreadable") ;;
      *" unstable") type_names "$2" | grep -qxF -- "${line% unstable}" || return 1 ;;
      *) grep -qxF -- "$line" <<<"$2" || return 1 ;;
    esac
  done <<<"$1"
}
# Whether NOW is the user's copy USER again (gives_user_types), with no
# type USER did not offer.
#
#   same_copy USER NOW
same_copy() {
  gives_user_types "$1" "$2" &&
    [ -z "$(comm -13 <(type_names "$1" | sort -u) <(type_names "$2" | sort -u))" ]
}
