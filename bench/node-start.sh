#!/usr/bin/env bash
# node-start: time from the node's start to a guest's first listing answered through a
# relay on loopback, and the host's resident memory with 100 idle guests connected, for
# the program's node start against the bare guest host, interleaved in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${NODE_BENCH_BIN:-build-bench/bench/bench_node_start}
runs=${NODE_BENCH_RUNS:-7}
guests=${NODE_BENCH_GUESTS:-100}
out=$("$bin" "$runs" "$guests")
echo "$out"
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
field() { awk -v who="$1" -v key="$2" '$1 == who { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) print kv[2] } }'; }
ours_ms=$(echo "$out" | field ours ms | median)
bare_ms=$(echo "$out" | field bare ms | median)
ours_kb=$(echo "$out" | field ours rss_kb | median)
bare_kb=$(echo "$out" | field bare rss_kb | median)
printf 'start to first listing (median of %s): program node %s ms, bare guest host %s ms\n' "$runs" "$ours_ms" "$bare_ms"
printf 'resident memory with %s idle guests: program node %s KiB, bare guest host %s KiB (ratio %.2f)\n' \
  "$guests" "$ours_kb" "$bare_kb" "$(awk -v a="$bare_kb" -v b="$ours_kb" 'BEGIN { print a / b }')"
printf 'node-start: %s ms, ratio %.2f against the bare guest host (target 0.8)\n' "$ours_ms" \
  "$(awk -v a="$bare_ms" -v b="$ours_ms" 'BEGIN { print a / b }')"
