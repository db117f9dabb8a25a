#!/usr/bin/env bash
# p2p-direct-1500: as p2p-direct, but between two network namespaces joined by a veth pair
# of MTU 1500, so that QUIC sends the datagrams a real network carries (1452-byte payload)
# and TCP the segments of a real path. Needs root (ip netns).
set -euo pipefail
cd "$(dirname "$0")/.."
netns=tests/netns/netns.sh
bash "$netns" check >/dev/null || { echo "p2p-direct-1500: $(bash "$netns" check || true)"; exit 77; }
prefix="lzb$$"
tmp=$(mktemp -d)
trap 'bash "$netns" down "$prefix"; rm -rf "$tmp"' EXIT
bash "$netns" link "$prefix" 1500
server_run=(ip netns exec "$prefix-a" env P2P_BENCH_BIND=10.77.0.1)
client_run=(ip netns exec "$prefix-b" env P2P_BENCH_BIND=10.77.0.2 P2P_BENCH_PEER=10.77.0.1)
. bench/p2p-direct.bash
p2p_direct_rounds p2p-direct-1500 0.5
