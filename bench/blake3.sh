#!/usr/bin/env bash
# BLAKE3 of 1 GiB on one thread: our library against b3sum --num-threads 1 on the same file.
set -euo pipefail
size_mb=${BLAKE3_MB:-1024}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c $((size_mb << 20)) /dev/urandom > "$dir/input"
read -r ours_hash ours_s < <(build-bench/bench/bench_blake3 "$dir/input" 3)
# b3sum maps the file; warm the page cache first and take its best of three.
b3sum --num-threads 1 --no-names "$dir/input" > /dev/null
best=""
for _ in 1 2 3; do
  t0=$(date +%s.%N)
  ref_hash=$(b3sum --num-threads 1 --no-names "$dir/input")
  t1=$(date +%s.%N)
  t=$(echo "$t1 - $t0" | bc -l)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done
[ "$ours_hash" = "$ref_hash" ] || { echo "blake3: hash differs from b3sum" >&2; exit 1; }
ours_mbs=$(echo "$size_mb / $ours_s" | bc -l)
ref_mbs=$(echo "$size_mb / $best" | bc -l)
printf 'ours %.3f s (%.0f MB/s), b3sum --num-threads 1 %.3f s (%.0f MB/s)\n' "$ours_s" "$ours_mbs" "$best" "$ref_mbs"
printf 'blake3: %.0f MB/s, ratio %.2f against b3sum --num-threads 1 (target 0.9)\n' "$ours_mbs" "$(echo "$ours_mbs / $ref_mbs" | bc -l)"
