#!/usr/bin/env bash
# Share index build of a 200,000-file tree against `find DIR -printf '%P %s %T@\n'` on the
# same tree in the same run: both walk every entry and read its size and time; both warm
# and on one core.
. "$(dirname "$0")/common.bash"
bin=${BENCH_DIR:-build-bench}/bench/bench_index_build
files=200000
"$bin" make "$tmp"
pin=()
if command -v taskset > /dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi

find "$tmp/tree" -printf '%P %s %T@\n' > /dev/null
times=()
for _ in 1 2 3 4 5; do
  t0=$(date +%s.%N)
  listed=$("${pin[@]}" find "$tmp/tree" -printf '%P %s %T@\n' | wc -l)
  t1=$(date +%s.%N)
  times+=("$(echo "$t1 - $t0" | bc -l)")
done
best=$(printf '%s\n' "${times[@]}" | sort -g | head -1)
# find names the top folder itself too.
listed=$((listed - 1))

ours=()
entries=0
for _ in 1 2 3 4 5; do
  read -r _ t entries bytes < <("${pin[@]}" "$bin" run "$tmp" 1)
  ours+=("$t")
done
[ "$entries" = "$listed" ] || { echo "index-build: $entries entries, find $listed" >&2; exit 1; }
sorted=$(printf '%s\n' "${ours[@]}" | sort -g)
min=$(head -1 <<< "$sorted")
med=$(sed -n 3p <<< "$sorted")
max=$(tail -1 <<< "$sorted")

printf 'index of %d files (%d entries, %d bytes): ours min %.1f / median %.1f / max %.1f ms, find -printf best %.1f ms\n' \
  "$files" "$entries" "$bytes" "$(echo "$min * 1000" | bc -l)" "$(echo "$med * 1000" | bc -l)" \
  "$(echo "$max * 1000" | bc -l)" "$(echo "$best * 1000" | bc -l)"
printf 'index-build: %.0f entries/s, ratio %.2f against find -printf (target 0.67)\n' \
  "$(echo "$entries / $min" | bc -l)" "$(echo "$best / $min" | bc -l)"
