#!/bin/sh
# Runs a test program in a network namespace of its own, with only a
# loopback interface: the servers it starts may use any port, the default
# ones included, without meeting anything else on this machine.
set -e
if [ -z "$VX_IN_NETNS" ]; then
  export VX_IN_NETNS=1
  if unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$@"
  fi
  exec unshare -rn "$0" "$@"
fi
ip link set lo up
exec "$@"
