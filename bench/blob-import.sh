#!/usr/bin/env bash
# blob-import: import by reference of a 2 GiB file into the blob store (hash and outboard on
# every thread) against b3sum on the same file in the same run, with all its threads and
# with one.
. "$(dirname "$0")/common.bash"
size_mb=${BLOB_IMPORT_MB:-2048}
rounds=${BLOB_IMPORT_ROUNDS:-3}
bin=${BLOB_BENCH_BIN:-build-bench/bench/bench_blob}
head -c $((size_mb << 20)) /dev/urandom > "$tmp/input"

ref_hash=$(b3sum --no-names "$tmp/input")
all_s=$(best_of "$rounds" b3sum --no-names "$tmp/input")
one_s=$(best_of "$rounds" b3sum --num-threads 1 --no-names "$tmp/input")
out=$("$bin" import "$tmp/input" "$tmp/store" "$rounds")
ours_hash=$(sed -n 's/.*hash=\([0-9a-f]*\).*/\1/p' <<< "$out")
ours_s=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<< "$out")
[ "$ours_hash" = "$ref_hash" ] || { echo "blob-import: hash differs from b3sum" >&2; exit 1; }
mbs() { echo "$size_mb / $1" | bc -l; }
printf 'ours %.3f s (%.0f MB/s), b3sum %.3f s (%.0f MB/s), b3sum --num-threads 1 %.3f s (%.0f MB/s)\n' \
  "$ours_s" "$(mbs "$ours_s")" "$all_s" "$(mbs "$all_s")" "$one_s" "$(mbs "$one_s")"
printf 'ratio %.2f against b3sum --num-threads 1\n' "$(echo "$one_s / $ours_s" | bc -l)"
printf 'blob-import: %.0f MB/s, ratio %.2f against b3sum all threads (target 0.83)\n' \
  "$(mbs "$ours_s")" "$(echo "$all_s / $ours_s" | bc -l)"
