# Sourced by the scripts that run the program itself on sway (after
# real_program.sh): the command that sway's key bindings run, what those
# commands answered, and the focus asked of sway. The script sets WORK,
# EXE, ENTRY and SWAYSOCK and defines fail.

# Writes at PATH the "parlovance" that sway's bindings run, for this home:
# it runs the program as a user's binding does, and keeps each command's
# words, arguments and exit code under WORK/commands (and all words in
# WORK/bindings.out).
#
#   write_binding_command PATH
write_binding_command() {
  mkdir -p "$(dirname "$1")" "$WORK/commands" || return 1
  cat >"$1" <<EOS
#!/bin/bash
export HOME='$HOME' XDG_CONFIG_HOME='$XDG_CONFIG_HOME' XDG_DATA_HOME='$XDG_DATA_HOME' \\
  XDG_STATE_HOME='$XDG_STATE_HOME' XDG_CACHE_HOME='$XDG_CACHE_HOME' TMPDIR='$TMPDIR' \\
  XDG_RUNTIME_DIR='$XDG_RUNTIME_DIR' PARLOVANCE_POLICY_BACKEND_URL='$PARLOVANCE_POLICY_BACKEND_URL'
echo "run \$*" >>'$WORK/bindings.out'
# Each command's answer and exit code in files of its own.
one='$WORK/commands/'\$(date +%s%N)-\$\$
echo "\$*" >"\$one.args"
(exec -a '$ENTRY' '$EXE' "\$@") >"\$one.out" 2>&1
code=\$?
cat "\$one.out" >>'$WORK/bindings.out'
echo \$code >"\$one.code"
EOS
  chmod +x "$1"
}

# How many binding commands have answered (ending in ARGS when given).
#
#   binding_answers [ARGS]
binding_answers() {
  local code n=0
  for code in "$WORK"/commands/*.code; do
    [ -e "$code" ] || continue
    [ -z "${1:-}" ] || grep -qx -- "dictate $1" "${code%.code}.args" || continue
    n=$((n + 1))
  done
  echo "$n"
}
# The last answered command ending in ARGS: its file names without the
# extension.
last_binding_answer() {
  local args last=
  for args in "$WORK"/commands/*.args; do
    [ -e "${args%.args}.code" ] && grep -qx -- "dictate $1" "$args" && last=${args%.args}
  done
  echo "$last"
}

# Prints the first binding command that did not answer as it should (a
# press "Listening", a release what became of the text, both exit 0) and
# succeeds; fails when all did.
wrong_binding_answer() {
  local args one
  for args in "$WORK"/commands/*.args; do
    [ -e "$args" ] || continue
    one=${args%.args}
    case "$(cat "$args"):$(cat "$one.code" 2>/dev/null)" in
      "dictate --press:0") grep -q "Listening" "$one.out" ;;
      # Under XWayland our own listener may have ended the hold and typed
      # the text before the command asked: then the stop is all it is told.
      "dictate --release:0") sed 's/\x1b\[[0-9;]*m//g' "$one.out" | tr -s ' ' |
        grep -q "Dictation stopped\( · text \(sent to\|typed\)\|$\)" ;;
      *) false ;;
    esac && continue
    echo "$(cat "$args") ended with $(cat "$one.code" 2>/dev/null): $(sed 's/\x1b\[[0-9;]*m//g' "$one.out" | tr -s ' \n' ' ')"
    return 0
  done
  return 1
}

# Whether the window sway has focused has the app id (or X class) NAME.
sway_focused_is() {
  swaymsg -t get_tree | python3 -c '
import json, sys
def walk(n):
    if n.get("focused"):
        return n.get("app_id") or (n.get("window_properties") or {}).get("class") or ""
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        found = walk(c)
        if found is not None: return found
print(walk(json.load(sys.stdin)) or "")' | grep -qx -- "$1"
}
# Focuses the window whose CRITERION (app_id, class) is NAME. sway's
# criteria are regular expressions: NAME is matched whole.
#
#   sway_focus CRITERION NAME
sway_focus() {
  swaymsg -q -- "[$1=\"^$2\$\"] focus" || fail "sway cannot focus $2"
  wait_for 5 sway_focused_is "$2" || fail "$2 did not get the focus"
}
