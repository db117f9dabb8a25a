#!/usr/bin/env bash
# guest-many: 100 guests connected to one host at once, each listing a folder and reading
# small files in turn; requests per second and the host's memory.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/guest-host.bash
guests=${GUEST_MANY_GUESTS:-100}
seconds=${GUEST_MANY_SECONDS:-10}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/share/small"
for i in $(seq 50); do head -c 4096 /dev/urandom > "$tmp/share/small/f$i.bin"; done

start_host "$tmp/share"
client=$("$bin" many "$hport" "$node" "$invite" "$secret" "$guests" "$seconds")
stop_host
host=$(tail -n 1 "$tmp/host.out")
echo "$client"
echo "$host"
rate=$(echo "$client" | awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                              printf "%.0f", v["requests"] / v["seconds"] }')
rss=$(echo "$host" | awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                           printf "%.1f", v["rss_kb"] / 1024 }')
echo "host memory with $guests guests: $rss MiB resident"
echo "guest-many: $rate req/s, ratio - against - (target -)"
