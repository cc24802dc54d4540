#!/usr/bin/env bash
# Runs a test in a network namespace of its own: loopback plus a veth pair
# with loopback-range addresses, so a browser (which ignores the loopback
# interface for ICE) has a network and nothing can leave the machine.
set -euo pipefail
if [ "${YURNTESK_IN_TEST_NETNS:-}" != 1 ]; then
  export YURNTESK_IN_TEST_NETNS=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- "$0" "$@"
  fi
  exec unshare --net --map-root-user -- "$0" "$@"
fi
ip link set lo up
ip link add yt0 type veth peer name yt1
ip addr add 127.0.1.1/24 dev yt0
ip addr add 127.0.2.1/24 dev yt1
ip link set yt0 up
ip link set yt1 up
exec "$@"
