# Sourced by p2p-direct.sh and p2p-direct-1500.sh: rounds of one bulk transfer with
# bench_p2p_direct, QUIC and TCP + TLS taking turns, and their figures.
#   p2p_direct_rounds LABEL TARGET   runs $rounds rounds of each and prints the summary;
#                                    server_run / client_run (arrays) prefix each side.
bin=${P2P_BENCH_BIN:-build-bench/bench/bench_p2p_direct}
bytes=${P2P_BENCH_BYTES:-1073741824}
rounds=${P2P_BENCH_ROUNDS:-5}
if [ "$(nproc)" -ge 5 ]; then server_pin=(taskset -c 2); client_pin=(taskset -c 4); else server_pin=(); client_pin=(); fi
server_run=(${server_run[@]+"${server_run[@]}"})
client_run=(${client_run[@]+"${client_run[@]}"})

# one MODE: prints "MB/s client_cpu server_cpu" for one transfer.
one() {
  local mode=$1 out="$tmp/server.out"
  : > "$out"
  "${server_run[@]}" "${server_pin[@]}" "$bin" "$mode-server" > "$out" 2>> "$tmp/$mode.stats" &
  local pid=$!
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  read -r port node < "$out"
  local client
  if [ "$mode" = quic ]; then
    client=$("${client_run[@]}" "${client_pin[@]}" "$bin" quic-client "$port" "$node" "$bytes" 2>> "$tmp/$mode.stats")
  else
    client=$("${client_run[@]}" "${client_pin[@]}" "$bin" tcp-client "$port" "$bytes")
  fi
  wait "$pid"
  local scpu
  scpu=$(sed -n 's/^server cpu=//p' "$out")
  echo "$client" | awk -v s="$scpu" -v b="$bytes" '{
    for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    gib = b / 1073741824
    printf "%.1f %.2f %.2f\n", b / v["seconds"] / 1e6, v["cpu"] / gib, s / gib }'
}

# spread COLUMN FILE: "min/median/max" of one column.
spread() {
  awk -v c="$1" '{ print $c }' "$2" | sort -n |
    awk '{ a[NR] = $1 } END { printf "%s/%s/%s", a[1], a[int((NR + 1) / 2)], a[NR] }'
}
median_of() { spread "$1" "$2" | cut -d/ -f2; }

p2p_direct_rounds() {
  local label=$1 target=$2
  : > "$tmp/tcp"; : > "$tmp/quic"; : > "$tmp/quic.stats"
  for _ in $(seq "$rounds"); do
    one tcp >> "$tmp/tcp"
    one quic >> "$tmp/quic"
  done
  echo "$label: $rounds rounds of $bytes bytes, figures min/median/max (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for mode in tcp quic; do
    printf '%-5s %s MB/s  client %s CPU s/GiB  server %s CPU s/GiB\n' "$mode" \
      "$(spread 1 "$tmp/$mode")" "$(spread 2 "$tmp/$mode")" "$(spread 3 "$tmp/$mode")"
  done
  # The sockets' own counts of the last QUIC round: whether GSO and GRO were in effect.
  tail -n 2 "$tmp/quic.stats"
  paste "$tmp/quic" "$tmp/tcp" | awk '{ r = $1 / $4; print r }' > "$tmp/ratios"
  local ratio
  ratio=$(awk -v q="$(median_of 1 "$tmp/quic")" -v t="$(median_of 1 "$tmp/tcp")" 'BEGIN { printf "%.2f", q / t }')
  echo "round ratios min/median/max: $(spread 1 "$tmp/ratios")"
  echo "$label: $(median_of 1 "$tmp/quic") MB/s, ratio $ratio against TCP+TLS 1.3 (target $target)"
}
