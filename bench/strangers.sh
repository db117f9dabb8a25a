#!/usr/bin/env bash
# strangers: what peers without an invitation and one greedy guest make a host hold, on
# loopback: 600 strangers from 40 addresses with 4 MiB each, 4,096 Initials from 4,096 ports
# of one address answering every Retry, and 200 listings of a 100,000-entry folder at once
# from one invited guest. For each: the host's resident size idle, at its peak and 3 s
# after, and the time a guest from another address took to be welcomed during the attack.
set -euo pipefail
cd "$(dirname "$0")/.."
strangers_bin=${STRANGERS_BENCH_BIN:-build-bench/bench/bench_strangers}
HOST_BENCH_BIN=${HOST_BENCH_BIN:-build-bench/bench/bench_host}
export HOST_BENCH_BIN
entries=${STRANGERS_ENTRIES:-100000}
if [ ! -x "$strangers_bin" ] || [ ! -x "$HOST_BENCH_BIN" ]; then
  echo "strangers: $strangers_bin is not built"
  echo "strangers: - MB above idle, ratio - against a 200 MB budget (target 1.0)"
  exit 0
fi
tmp=$(mktemp -d)
. bench/guest-host.bash
trap 'exec 3>&- 2>/dev/null || true; kill "$host_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/share/big"
(cd "$tmp/share/big" && seq -f 'entry-%06g.txt' 1 "$entries" | xargs touch)
chmod -R a+rX "$tmp/share"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
start_host "$tmp/share"
"$strangers_bin" "$hport" "$node" "$invite" "$secret" "$host_pid" | tee "$tmp/phases"
stop_host
echo "strangers: load $(cut -d' ' -f1-3 /proc/loadavg)"
awk '{ for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
       above = v["peak_mb"] - v["idle_mb"]; left = v["settled_mb"] - v["idle_mb"]
       printf "%-10s peak %7.1f MB above idle (%.1f MB idle), %7.1f MB above idle 3 s after, guest welcomed in %s ms\n",
              $2, above, v["idle_mb"], left, v["admission_ms"]
       if (above > worst) worst = above
       if (v["admission_ms"] < 0 || v["admission_ms"] > slowest) slowest = v["admission_ms"] }
     END { if (worst < 1) worst = 1
           printf "strangers: %.1f MB above idle, ratio %.2f against a 200 MB budget (target 1.0)\n",
                  worst, 200 / worst }' "$tmp/phases" > "$tmp/summary"
head -n -1 "$tmp/summary"
tail -n 1 "$tmp/summary"
