#!/usr/bin/env bash
# p2p-relay: traffic through a relay server on loopback (in one process, a runtime per
# party): raw relay datagrams from one client to another, one datagram's round trip, then
# 1 GiB on one QUIC stream through the relay only, against the same transfer on the
# direct path measured in the same run, and the connection set-up time through the relay.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${P2P_BENCH_BIN:-build-bench/bench/bench_p2p_relay}
bytes=${P2P_BENCH_BYTES:-1073741824}
rounds=${P2P_BENCH_ROUNDS:-3}
count=${P2P_BENCH_DATAGRAMS:-300000}
size=${P2P_BENCH_DATAGRAM_SIZE:-1200}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for _ in $(seq "$rounds"); do
  line=$("$bin" datagrams "$count" "$size")
  echo "$line" | awk '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%.1f %.1f\n", v["delivered"] * v["size"] / v["seconds"] / 1e6,
                          100 * (v["sent"] - v["delivered"]) / v["sent"] }' >> "$tmp/datagrams"
done
dgram_rate=$(awk '{ print $1 }' "$tmp/datagrams" | median)
dgram_loss=$(awk '{ print $2 }' "$tmp/datagrams" | median)
printf 'datagrams %8s MB/s delivered, %s%% dropped at the relay  (%s x %s bytes, rounds: %s)\n' \
  "$dgram_rate" "$dgram_loss" "$count" "$size" "$(awk '{ printf "%s ", $1 }' "$tmp/datagrams")"

line=$("$bin" ping 2000)
printf 'ping      %8s us median round trip through the relay, p90 %s us (idle, 1200 bytes)\n' \
  "$(echo "$line" | field median_us)" "$(echo "$line" | field p90_us)"

declare -A rate setup
for mode in direct relay; do
  : > "$tmp/$mode"
  for _ in $(seq "$rounds"); do
    line=$("$bin" quic "$mode" "$bytes")
    s=$(echo "$line" | field seconds)
    ms=$(echo "$line" | field setup_ms)
    awk -v b="$bytes" -v s="$s" -v ms="$ms" 'BEGIN { printf "%.1f %s\n", b / s / 1e6, ms }' >> "$tmp/$mode"
  done
  rate[$mode]=$(awk '{ print $1 }' "$tmp/$mode" | median)
  setup[$mode]=$(awk '{ print $2 }' "$tmp/$mode" | median)
  printf 'quic %-6s %8s MB/s  set-up %6s ms  (rounds: %s)\n' "$mode" "${rate[$mode]}" \
    "${setup[$mode]}" "$(awk '{ printf "%s ", $1 }' "$tmp/$mode")"
done
ratio=$(awk -v r="${rate[relay]}" -v d="${rate[direct]}" 'BEGIN { printf "%.2f", r / d }')
echo "p2p-relay: ${rate[relay]} MB/s, ratio $ratio against direct path (target -)"
