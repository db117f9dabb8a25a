#!/usr/bin/env bash
# p2p-direct: 1 GiB on one QUIC stream over loopback (direct path), against TCP + GnuTLS
# TLS 1.3 with the same raw-key identity, measured in the same run. Each side runs
# single-threaded on a core of its own when the machine has enough of them.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${P2P_BENCH_BIN:-build-bench/bench/bench_p2p_direct}
bytes=${P2P_BENCH_BYTES:-1073741824}
rounds=${P2P_BENCH_ROUNDS:-3}
server_cpu=() client_cpu=()
if [ "$(nproc)" -ge 5 ]; then server_pin=(taskset -c 2); client_pin=(taskset -c 4); else server_pin=(); client_pin=(); fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# one MODE: prints "MB/s client_cpu server_cpu" for one transfer.
one() {
  local mode=$1 out="$tmp/server.out"
  : > "$out"
  "${server_pin[@]}" "$bin" "$mode-server" > "$out" &
  local pid=$!
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  read -r port node < "$out"
  local client
  if [ "$mode" = quic ]; then
    client=$("${client_pin[@]}" "$bin" quic-client "$port" "$node" "$bytes")
  else
    client=$("${client_pin[@]}" "$bin" tcp-client "$port" "$bytes")
  fi
  wait "$pid"
  local scpu
  scpu=$(sed -n 's/^server cpu=//p' "$out")
  echo "$client" | awk -v s="$scpu" -v b="$bytes" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    gib = b / 1073741824
    printf "%.1f %.2f %.2f\n", b / v["seconds"] / 1e6, v["cpu"] / gib, s / gib }'
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A rate ccpu scpu
for mode in tcp quic; do
  : > "$tmp/$mode"
  for _ in $(seq "$rounds"); do one "$mode" >> "$tmp/$mode"; done
  rate[$mode]=$(awk '{ print $1 }' "$tmp/$mode" | median)
  ccpu[$mode]=$(awk '{ print $2 }' "$tmp/$mode" | median)
  scpu[$mode]=$(awk '{ print $3 }' "$tmp/$mode" | median)
  printf '%-5s %8s MB/s  client %5s CPU s/GiB  server %5s CPU s/GiB  (rounds: %s)\n' \
    "$mode" "${rate[$mode]}" "${ccpu[$mode]}" "${scpu[$mode]}" "$(awk '{ printf "%s ", $1 }' "$tmp/$mode")"
done
ratio=$(awk -v q="${rate[quic]}" -v t="${rate[tcp]}" 'BEGIN { printf "%.2f", q / t }')
echo "p2p-direct: ${rate[quic]} MB/s, ratio $ratio against TCP+TLS 1.3 (target 0.6)"
