#!/usr/bin/env bash
# Share-root search of a 200,000-file tree against `find DIR -iname '*word*'` on the same tree
# in the same run, both warm and on one core; also the listing of a 10,000-entry folder.
. "$(dirname "$0")/common.bash"
bin=${BENCH_DIR:-build-bench}/bench/bench_search
files=200000
"$bin" make "$tmp"
pin=()
if command -v taskset > /dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi

# Warm the caches, then take find's best of five.
find "$tmp/tree" -iname '*word*' > /dev/null
best=""
for _ in 1 2 3 4 5; do
  t0=$(date +%s.%N)
  found=$("${pin[@]}" find "$tmp/tree" -iname '*word*' | wc -l)
  t1=$(date +%s.%N)
  t=$(echo "$t1 - $t0" | bc -l)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done
# find's own listing of the same folder, with the sizes and times a listing reports.
list_best=""
for _ in 1 2 3 4 5; do
  t0=$(date +%s.%N)
  "${pin[@]}" find "$tmp/list" -mindepth 1 -maxdepth 1 -printf '%s %T@ %y\n' > /dev/null
  t1=$(date +%s.%N)
  t=$(echo "$t1 - $t0" | bc -l)
  if [ -z "$list_best" ] || [ "$(echo "$t < $list_best" | bc -l)" = 1 ]; then list_best=$t; fi
done

out=$("${pin[@]}" "$bin" run "$tmp" 5)
read -r _ list_s listed < <(grep '^list ' <<< "$out")
read -r _ search_s matches < <(grep '^search ' <<< "$out")
read -r _ fallback_s _ < <(grep '^fallback ' <<< "$out")
[ "$matches" = "$found" ] || { echo "search: $matches matches, find $found" >&2; exit 1; }

printf 'listing %d entries: %.2f ms (%.0f entries/s); find -printf %.2f ms (includes starting find)\n' \
  "$listed" "$(echo "$list_s * 1000" | bc -l)" "$(echo "$listed / $list_s" | bc -l)" \
  "$(echo "$list_best * 1000" | bc -l)"
printf 'search %d files, %d matches: ours %.1f ms (fallback resolver %.1f ms), find %.1f ms\n' \
  "$files" "$matches" "$(echo "$search_s * 1000" | bc -l)" "$(echo "$fallback_s * 1000" | bc -l)" \
  "$(echo "$best * 1000" | bc -l)"
printf 'search: %.0f files/s, ratio %.2f against find (target 0.67)\n' \
  "$(echo "$files / $search_s" | bc -l)" "$(echo "$best / $search_s" | bc -l)"
