#!/usr/bin/env bash
# Start-up of the program: exec to its window mapped with the page loaded, and its memory
# (PSS of the program and its web processes) 6 s later at idle, against a bare WebKitGTK
# window that this script builds and that loads the same page, interleaved in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_DIR:-build-bench}
prog=$build/apps/desktop/lumora-zadud
runs=${RUNS:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=$(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1 x11)
# shellcheck disable=SC2086
g++ -std=c++20 -O2 -o "$work/bare" bench/startup_bare.cpp $flags
# shellcheck disable=SC2086
g++ -std=c++20 -O2 -o "$work/probe" bench/startup_probe.cpp $flags

cat > "$work/series.sh" <<INNER
set -euo pipefail
for i in \$(seq 1 $runs); do
  for who in ours bare; do
    home=\$(mktemp -d "$work/home.XXXXXX")
    if [ \$who = ours ]; then
      r=\$(HOME=\$home XDG_DATA_HOME=\$home/d XDG_CACHE_HOME=\$home/c LUMORA_HOME=\$home/l \
        "$work/probe" 6 "$prog")
    else
      r=\$(HOME=\$home XDG_DATA_HOME=\$home/d XDG_CACHE_HOME=\$home/c \
        "$work/probe" 6 "$work/bare" "$PWD/apps/desktop/dist")
    fi
    echo "\$who \$r"
    rm -rf "\$home"
  done
done
INNER
apps/desktop/tests/headless bash "$work/series.sh" > "$work/results" 2>"$work/log" || { cat "$work/results" "$work/log" >&2; exit 1; }

stats() {  # who column -> min median max
  awk -v who="$1" -v col="$2" '$1 == who { print $col }' "$work/results" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%s %s %s\n", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
read -r o_min o_med o_max < <(stats ours 2)
read -r b_min b_med b_max < <(stats bare 2)
read -r om_min om_med om_max < <(stats ours 3)
read -r bm_min bm_med bm_max < <(stats bare 3)
echo "exec to window mapped with its page loaded, $runs runs each (min/median/max ms):"
echo "  lumora-zadud     $o_min / $o_med / $o_max"
echo "  bare WebKitGTK   $b_min / $b_med / $b_max"
echo "PSS at idle, program and web processes (min/median/max MiB):"
printf '  lumora-zadud     %.0f / %.0f / %.0f\n' "$(echo "$om_min/1024" | bc -l)" \
  "$(echo "$om_med/1024" | bc -l)" "$(echo "$om_max/1024" | bc -l)"
printf '  bare WebKitGTK   %.0f / %.0f / %.0f\n' "$(echo "$bm_min/1024" | bc -l)" \
  "$(echo "$bm_med/1024" | bc -l)" "$(echo "$bm_max/1024" | bc -l)"
printf 'startup: %.0f ms, ratio %.2f against a bare WebKitGTK window (target 0.9)\n' \
  "$o_med" "$(echo "$b_med / $o_med" | bc -l)"
