# shellcheck shell=bash
# Sourced by the tests that run servers in network and mount namespaces of
# their own (UDP port 69 and the mounts are then theirs, whatever else runs):
#   . "$repo/scripts/netns-lib.sh"
#   netns_enter "$0" "$@"    # runs the script again inside; lo is up there
# Exit code 77 (skipped): no namespaces here (they need root or user
# namespaces).
netns_enter() {
  local script=$1
  shift
  if [ "${ORB_IN_NAMESPACE:-}" != 1 ]; then
    if ! unshare -n -m true 2>/dev/null; then
      echo "needs unshare -n -m (root or user namespaces); skipped"
      exit 77
    fi
    ORB_IN_NAMESPACE=1 exec unshare -n -m -- "$script" "$@"
  fi
  ip link set lo up
}
