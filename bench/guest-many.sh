#!/usr/bin/env bash
# guest-many: 100 guests connected to one host at once, each listing a folder and reading
# small files in turn, against nginx answering small HTTPS requests for the same files
# from 100 keep-alive connections (wrk) in the same run: requests per second, and each
# server's CPU per request and memory.
set -euo pipefail
cd "$(dirname "$0")/.."
guests=${GUEST_MANY_GUESTS:-100}
seconds=${GUEST_MANY_SECONDS:-10}
tmp=$(mktemp -d)
addr=127.0.0.1
. bench/guest-read.bash
rounds=${GUEST_MANY_ROUNDS:-5}
trap 'stop_nginx; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/share/small"
for i in $(seq 50); do head -c 4096 /dev/urandom > "$tmp/share/small/f$i.bin"; done
chmod -R a+rX "$tmp/share"

cat > "$tmp/files.lua" <<'LUA'
local i = 0
request = function()
  i = i % 50 + 1
  return wrk.format("GET", "/small/f" .. i .. ".bin")
end
LUA

start_nginx
start_host "$tmp/share"
: > "$tmp/nginx.rounds"; : > "$tmp/guest.rounds"; : > "$tmp/requests"
for _ in $(seq "$rounds"); do
  # nginx: wrk with 100 keep-alive connections on 4 threads.
  c0=$(cpu "$nginx_worker")
  wrk -t4 -c"$guests" -d"${seconds}s" -s "$tmp/files.lua" "https://$addr:$nport/" > "$tmp/wrk.out"
  c1=$(cpu "$nginx_worker")
  awk -v c0="$c0" -v c1="$c1" '/^Requests\/sec:/ { r = $2 } /requests in/ { n = $1 }
    END { printf "%.0f %.1f\n", r, (c1 - c0) / n * 1e6 }' "$tmp/wrk.out" >> "$tmp/nginx.rounds"
  # the guests: CPU of the host from when they are all in until they are done.
  : > "$tmp/many.err"
  "$bin" many "$hport" "$node" "$invite" "$secret" "$guests" "$seconds" > "$tmp/many.out" 2> "$tmp/many.err" &
  many_pid=$!
  for _ in $(seq 600); do grep -q '^connected' "$tmp/many.err" && break; sleep 0.05; done
  c0=$(cpu "$host_pid")
  wait "$many_pid"
  c1=$(cpu "$host_pid")
  awk -v c0="$c0" -v c1="$c1" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    printf "%.0f %.1f %d\n", v["requests"] / v["seconds"], (c1 - c0) / v["requests"] * 1e6, v["failures"] }' \
    "$tmp/many.out" >> "$tmp/guest.rounds"
  awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "requests") print kv[2] } }' \
    "$tmp/many.out" >> "$tmp/requests"
done
stop_host
stop_nginx
host=$(tail -n 1 "$tmp/host.out")
rss=$(echo "$host" | awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                           printf "%.1f", v["rss_kb"] / 1024 }')
echo "guest-many: $guests clients, $rounds round(s) of ${seconds}s, figures min/median/max (load $(cut -d' ' -f1-3 /proc/loadavg))"
printf 'nginx %s req/s  %s CPU us/request\n' "$(spread 1 "$tmp/nginx.rounds")" "$(spread 2 "$tmp/nginx.rounds")"
printf 'guest %s req/s  host %s CPU us/request  failures %s\n' "$(spread 1 "$tmp/guest.rounds")" \
  "$(spread 2 "$tmp/guest.rounds")" "$(awk '{ s += $3 } END { print s }' "$tmp/guest.rounds")"
echo "host memory with $guests guests: $rss MiB resident"
# The host's UDP traffic over all rounds (connection set-up included), per request.
echo "$host" | awk -v n="$(awk '{ s += $1 } END { print s }' "$tmp/requests")" '
  { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
  END { printf "host per request: %.2f datagrams sent in %.2f sendmsg calls, %.2f received in %.2f wake-ups\n",
        v["datagrams_sent"] / n, v["send_calls"] / n, v["datagrams_received"] / n, v["receive_wakeups"] / n }'
ratio=$(awk -v q="$(median_of 1 "$tmp/guest.rounds")" -v t="$(median_of 1 "$tmp/nginx.rounds")" 'BEGIN { printf "%.2f", q / t }')
echo "guest-many: $(median_of 1 "$tmp/guest.rounds") req/s, ratio $ratio against nginx HTTPS (target 0.3)"
