#!/usr/bin/env bash
# guest-read-1500: as guest-read, but the servers and their clients are in two network
# namespaces joined by a veth pair of MTU 1500. Needs root (ip netns).
set -euo pipefail
cd "$(dirname "$0")/.."
netns=tests/netns/netns.sh
bash "$netns" check >/dev/null || { echo "guest-read-1500: $(bash "$netns" check || true)"; exit 77; }
prefix="lzg$$"
tmp=$(mktemp -d)
addr=10.77.0.1
server_run=(ip netns exec "$prefix-a" env BENCH_BIND=10.77.0.1)
client_run=(ip netns exec "$prefix-b" env BENCH_BIND=10.77.0.2 BENCH_PEER=10.77.0.1)
. bench/guest-read.bash
trap 'stop_nginx; bash "$netns" down "$prefix"; rm -rf "$tmp"' EXIT
bash "$netns" link "$prefix" 1500
guest_read guest-read-1500 0.5
