# Sourced (sh or bash) by the scripts that run a desktop as a test user.
# The X sockets' folder as a system makes it at boot: root's, world-writable
# and sticky. Where an unprivileged XWayland makes it first, it is that
# user's with mode 755: no other user's X server can put its socket there,
# and KWin and mutter refuse to start XWayland ("not owned by root or us").
# Root makes it so, or mends it, before a session drops its rights.
#
#   open_x11_socket_folder || fail "..."
open_x11_socket_folder() {
  [ "$(id -u)" -eq 0 ] || return 0
  mkdir -p /tmp/.X11-unix && chown root:root /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
}
