# Sourced by scripts that work the program's window over AT-SPI through
# their own ui (accessible_control.py) and ui_fail.

# The first start's set-up of the program PID as a user goes through it:
# each page's button pressed (holding the shortcut and Ctrl+Space are its
# first choices), the language clicked; its end opens the window.
#
#   go_through_set_up PID UI_LOG
go_through_set_up() {
  local pid=$1 log=$2 button xy
  for button in "Get started" Continue Continue; do
    ui press "$pid" "push button" "$button" gone >>"$log" 2>&1 || ui_fail set-up
  done
  xy=$(ui where "$pid" label English 2>>"$log") || ui_fail set-up
  # shellcheck disable=SC2086  # the two numbers
  xdotool mousemove $xy click 1
  ui press "$pid" "push button" Finish gone >>"$log" 2>&1 || ui_fail set-up
}
