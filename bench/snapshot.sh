#!/usr/bin/env bash
# The page's snapshot on 100 shares x 20 invitations and a family of 10 members x 5 shares x
# 10,000 cached entries, as the dispatcher answers it (registry.json and the credentials
# read, the document built and written as text), against the same document built from the
# records in memory and written by nlohmann-json alone, in the same run, on one core.
. "$(dirname "$0")/common.bash"
bin=${BENCH_DIR:-build-bench}/bench/bench_snapshot
pin=()
if command -v taskset > /dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi
read -r best med base_best base_med bytes load < <("${pin[@]}" "$bin" "$tmp" 200)
printf 'snapshot of %d bytes: ours best %.2f / median %.2f ms, nlohmann-json alone best %.2f / median %.2f ms; reading registry.json alone median %.2f ms; at one call per 2 s: %.2f%% of one core\n' \
  "$bytes" "$(echo "$best * 1000" | bc -l)" "$(echo "$med * 1000" | bc -l)" \
  "$(echo "$base_best * 1000" | bc -l)" "$(echo "$base_med * 1000" | bc -l)" \
  "$(echo "$load * 1000" | bc -l)" "$(echo "$med / 2 * 100" | bc -l)"
printf 'snapshot: %.2f ms per call, ratio %.2f against nlohmann-json alone (target 0.5)\n' \
  "$(echo "$med * 1000" | bc -l)" "$(echo "$base_med / $med" | bc -l)"
