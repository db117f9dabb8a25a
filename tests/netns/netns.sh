#!/usr/bin/env bash
# Network namespaces for tests where two peers must not reach each other over UDP while
# both still reach a relay. Needs root, iproute2 (`ip netns`) and nftables.
#
#   netns.sh check                 exit 0 when usable; else prints why and exits 77
#   netns.sh up PREFIX             creates the namespaces below
#   netns.sh block PREFIX          drops UDP between the two peers (both ways, silently)
#   netns.sh unblock PREFIX        lets it through again
#   netns.sh down PREFIX           deletes everything made by up (also half-made setups)
#   netns.sh run PREFIX CMD...     up, block, CMD (with the variables below), down on exit
#   netns.sh link PREFIX [MTU]     only PREFIX-a and PREFIX-b, joined by one veth pair of
#                                  MTU bytes (1500 unless told), as two hosts on one cable
#
# Namespaces: PREFIX-a (10.77.0.1), PREFIX-b (10.77.0.2) and PREFIX-relay (10.77.0.3), each
# with eth0 on a bridge in PREFIX-hub, and lo up. Nothing is created in the root
# namespace, so runs with different prefixes never disturb each other or the host. PREFIX
# is at most 12 characters of [a-z0-9]. `run` exports NETNS_A, NETNS_B, NETNS_RELAY,
# NETNS_ADDR_A, NETNS_ADDR_B and NETNS_ADDR_RELAY for CMD.
#
# Inside a test: `ip netns exec PREFIX-a PROGRAM`, or a thread that setns(2)es into
# /run/netns/PREFIX-a before it opens its sockets (tests/netns/netns.hpp does both).
set -euo pipefail

addr_a=10.77.0.1
addr_b=10.77.0.2
addr_relay=10.77.0.3

usage() { sed -n '2,22p' "$0" >&2; exit 2; }

check() {
  if [ "$(id -u)" != 0 ]; then echo "netns: needs root"; return 77; fi
  command -v ip >/dev/null || { echo "netns: ip (iproute2) not found"; return 77; }
  command -v nft >/dev/null || { echo "netns: nft (nftables) not found"; return 77; }
  local probe="lzprobe$$"
  if ! ip netns add "$probe" 2>/dev/null; then echo "netns: ip netns add failed"; return 77; fi
  local ok=0
  ip netns exec "$probe" nft list ruleset >/dev/null 2>&1 || ok=1
  ip netns del "$probe" 2>/dev/null || true
  if [ "$ok" != 0 ]; then echo "netns: nft does not work in a namespace"; return 77; fi
  return 0
}

valid_prefix() {
  [[ "$1" =~ ^[a-z0-9]{1,12}$ ]] || { echo "netns: bad prefix '$1'" >&2; exit 2; }
}

down() {
  local p=$1
  for ns in "$p-a" "$p-b" "$p-relay" "$p-hub"; do
    ip netns del "$ns" 2>/dev/null || true
  done
}

up() {
  local p=$1
  # A half-made setup must not be left behind when a step fails.
  trap 'down "$p"' ERR
  for ns in "$p-hub" "$p-a" "$p-b" "$p-relay"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip -n "$p-hub" link add br0 type bridge
  ip -n "$p-hub" link set br0 up
  local name addr
  for pair in "a:$addr_a" "b:$addr_b" "relay:$addr_relay"; do
    name=${pair%%:*}
    addr=${pair#*:}
    ip -n "$p-hub" link add name "to-$name" type veth peer name eth0 netns "$p-$name"
    ip -n "$p-hub" link set "to-$name" master br0 up
    ip -n "$p-$name" addr add "$addr/24" dev eth0
    ip -n "$p-$name" link set eth0 up
  done
  trap - ERR
}

# Two namespaces and one veth pair between them: no bridge, nothing else on the link.
link() {
  local p=$1 mtu=$2
  trap 'down "$p"' ERR
  for ns in "$p-a" "$p-b"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip -n "$p-a" link add name eth0 mtu "$mtu" type veth peer name eth0 mtu "$mtu" netns "$p-b"
  ip -n "$p-a" addr add "$addr_a/24" dev eth0
  ip -n "$p-b" addr add "$addr_b/24" dev eth0
  ip -n "$p-a" link set eth0 up
  ip -n "$p-b" link set eth0 up
  trap - ERR
}

# The peers' packets are dropped silently on the bridge between them, as a firewall on the
# path would: the sender sees no error, its datagrams just never arrive.
block() {
  local p=$1
  ip netns exec "$p-hub" nft -f - <<EOF
table bridge lumora_netns {
  chain forward {
    type filter hook forward priority 0;
    ip saddr $addr_a ip daddr $addr_b meta l4proto udp drop
    ip saddr $addr_b ip daddr $addr_a meta l4proto udp drop
  }
}
EOF
}

unblock() {
  ip netns exec "$1-hub" nft delete table bridge lumora_netns 2>/dev/null || true
}

cmd=${1:-}
case "$cmd" in
  check) check ;;
  up) [ $# -eq 2 ] || usage; valid_prefix "$2"; up "$2" ;;
  link)
    [ $# -ge 2 ] && [ $# -le 3 ] || usage
    valid_prefix "$2"
    [[ "${3:-1500}" =~ ^[0-9]{3,5}$ ]] || { echo "netns: bad MTU '$3'" >&2; exit 2; }
    link "$2" "${3:-1500}"
    ;;
  down) [ $# -eq 2 ] || usage; valid_prefix "$2"; down "$2" ;;
  block) [ $# -eq 2 ] || usage; valid_prefix "$2"; block "$2" ;;
  unblock) [ $# -eq 2 ] || usage; valid_prefix "$2"; unblock "$2" ;;
  run)
    [ $# -ge 3 ] || usage
    p=$2
    valid_prefix "$p"
    shift 2
    trap 'down "$p"' EXIT INT TERM
    up "$p"
    block "$p"
    export NETNS_A="$p-a" NETNS_B="$p-b" NETNS_RELAY="$p-relay"
    export NETNS_ADDR_A=$addr_a NETNS_ADDR_B=$addr_b NETNS_ADDR_RELAY=$addr_relay
    "$@"
    ;;
  *) usage ;;
esac
