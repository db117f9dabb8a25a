#!/usr/bin/env bash
# webrtc: one data channel from the host to headless Chromium carrying a 256 MiB read,
# against the same transfer from one Chromium page to another (same 64 KiB messages, same
# flow control) in the same run; the host's CPU seconds per MB, and 8 peer connections
# reading 32 MiB each at once. Loopback only, in a network namespace of the bench's own.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${WEBRTC_ROUNDS:-3}
bin=build-bench/bench/bench_webrtc
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" "$rounds" | tee "$out"

stat() {  # stat KEY: min/median/max of KEY over the runs
  awk -v k="$1" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' "$out" |
    sort -n | awk '{ a[NR] = $1 } END { if (NR == 0) { print "- - -"; exit }
                                        printf "%s %s %s", a[1], a[int((NR + 1) / 2)], a[NR] }'
}
read -r hmin hmed hmax <<< "$(stat host_mbps)"
read -r cmin cmed cmax <<< "$(stat chromium_mbps)"
read -r _ cpu _ <<< "$(stat host_cpu_s_per_mb)"
read -r emin emed emax <<< "$(stat eight_mbps)"
read -r _ cpu8 _ <<< "$(stat eight_cpu_s_per_mb)"
echo "host -> Chromium: $hmin / $hmed / $hmax MB/s (min/median/max), $cpu host CPU-s/MB"
echo "Chromium -> Chromium: $cmin / $cmed / $cmax MB/s"
echo "8 peer connections at once: $emin / $emed / $emax MB/s aggregate, $cpu8 host CPU-s/MB"
ratio=$(awk -v a="$hmed" -v b="$cmed" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
echo "webrtc: $hmed MB/s, ratio $ratio against Chromium to Chromium (target 1.0)"
