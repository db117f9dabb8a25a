#!/usr/bin/env bash
# p2p-conns: what connections cost on loopback between a listener process and a dialling
# process: memory of idle connections on each side (100, then 1,000 open at once to one
# listener) and the time of a dial plus one stream round trip. Then, in a network
# namespace of its own (root only) so that the direct addresses are loopback ones, the
# same through an in-process relay, and how long until the connection has moved to the
# direct path. There is no baseline: the figures are absolute.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${P2P_BENCH_BIN:-build-bench/bench/bench_p2p_conns}
conns=${P2P_BENCH_CONNS:-1000}
setups=${P2P_BENCH_SETUPS:-200}
relay_samples=${P2P_BENCH_RELAY_SAMPLES:-30}
if [ ! -x "$bin" ]; then
  echo "p2p-conns: $bin is not built"
  echo "p2p-conns: - KiB, ratio - against - (target -)"
  exit 0
fi

tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
"$bin" server > "$tmp/server.out" &
pid=$!
for _ in $(seq 100); do [ -s "$tmp/server.out" ] && break; sleep 0.05; done
read -r port node < "$tmp/server.out"
if ! "$bin" client "$port" "$node" "$conns" "$setups" | tee "$tmp/client.out"; then
  echo "p2p-conns: the direct part failed"
  kill "$pid" 2> /dev/null || true
fi
wait "$pid" || true

if [ "$(id -u)" -eq 0 ] && unshare --net true 2> /dev/null; then
  unshare --net sh -c 'ip link set lo up && exec "$0" relay "$1"' "$bin" "$relay_samples" ||
    echo "p2p-conns: the relayed part failed"
else
  echo "relayed set-up: skipped (needs root for a network namespace of its own)"
fi

kib=$(sed -n 's/^idle connection, both sides: \([0-9.]*\) KiB$/\1/p' "$tmp/client.out")
echo "p2p-conns: ${kib:--} KiB, ratio - against - (target -)"
