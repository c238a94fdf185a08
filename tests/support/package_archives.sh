# Sourced by the scripts that run apt in an overlay of a Debian root with
# the release's cache of downloaded packages bound in (after root_overlay.sh
# or in current_desktop.sh's keeper, which define in_root). The cache is the
# machine's, shared by every build's test runs, and apt gives up at once
# when another apt holds its lock ("held by process 0", one of another
# namespace): the tests take turns for each apt run, not for the whole test.

# The release's cache of downloaded packages, kept between runs.
#
#   package_archives SUITE
package_archives() { echo "${XDG_CACHE_HOME:-$HOME/.cache}/parlovance/$1-package-archives"; }

# apt-get ARGS in the root, while no other test's apt uses SUITE's cache.
#
#   root_apt SUITE ARGS...
root_apt() {
  local suite=$1
  shift
  { flock 9 && in_root apt-get "$@"; } 9>"$(package_archives "$suite").lock"
}
