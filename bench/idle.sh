#!/usr/bin/env bash
# The program at rest: a fresh data folder, 30 s after start, then over 30 s its threads,
# its wake-ups (context switches of all its threads) per second and its share of one core,
# against a bare GTK window with a tray icon that this script builds, both in the same run.
# The web processes are WebKit's and counted by the startup benchmark, not here.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_DIR:-build-bench}
prog=$build/apps/desktop/lumora-zadud
settle=${SETTLE:-30}
span=${SPAN:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=$(pkg-config --cflags --libs gtk+-3.0 ayatana-appindicator3-0.1)
# shellcheck disable=SC2086
g++ -std=c++20 -O2 -o "$work/bare" bench/idle_bare.cpp $flags

# sample PID: threads, unnamed threads (named as the process), context switches, CPU ticks.
cat > "$work/sample.sh" <<'INNER'
pid=$1
comm=$(cat /proc/$pid/comm)
threads=0 unnamed=0 switches=0
for t in /proc/$pid/task/*; do
  threads=$((threads + 1))
  [ "$(cat "$t/comm" 2>/dev/null)" = "$comm" ] && [ "${t##*/}" != "$pid" ] && unnamed=$((unnamed + 1))
  s=$(awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "$t/status" 2>/dev/null || echo 0)
  switches=$((switches + s))
done
ticks=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/$pid/stat)
echo "$threads $unnamed $switches $ticks"
INNER

cat > "$work/series.sh" <<INNER
set -euo pipefail
home=\$(mktemp -d "$work/home.XXXXXX")
HOME=\$home XDG_DATA_HOME=\$home/d XDG_CACHE_HOME=\$home/c LUMORA_HOME=\$home/l \
  "$prog" >"$work/ours.log" 2>&1 &
ours=\$!
HOME=\$home XDG_DATA_HOME=\$home/d XDG_CACHE_HOME=\$home/c "$work/bare" >"$work/bare.log" 2>&1 &
bare=\$!
sleep $settle
a=\$(bash "$work/sample.sh" \$ours); b=\$(bash "$work/sample.sh" \$bare)
sleep $span
c=\$(bash "$work/sample.sh" \$ours); d=\$(bash "$work/sample.sh" \$bare)
echo "ours \$a \$c"
echo "bare \$b \$d"
for t in /proc/\$ours/task/*; do cat "\$t/comm"; done | sort | uniq -c | sort -rn > "$work/names"
kill \$ours \$bare
wait \$ours \$bare 2>/dev/null || true
INNER
apps/desktop/tests/headless bash "$work/series.sh" > "$work/results" 2>"$work/log" ||
  { cat "$work/results" "$work/log" "$work/ours.log" >&2; exit 1; }

hz=$(getconf CLK_TCK)
# who -> threads unnamed wake-ups/s cpu%
figures() {
  awk -v who="$1" -v span="$span" -v hz="$hz" '$1 == who {
    printf "%d %d %.1f %.3f\n", $6, $7, ($8 - $4) / span, 100 * ($9 - $5) / hz / span }' \
    "$work/results"
}
read -r o_threads o_unnamed o_wakes o_cpu < <(figures ours)
read -r b_threads b_unnamed b_wakes b_cpu < <(figures bare)
echo "at rest ${settle} s after start, over ${span} s (threads, unnamed threads, wake-ups/s, % of a core):"
printf '  lumora-zadud               %3d %3d %7.1f %7.3f\n' "$o_threads" "$o_unnamed" "$o_wakes" "$o_cpu"
printf '  bare GTK window with tray  %3d %3d %7.1f %7.3f\n' "$b_threads" "$b_unnamed" "$b_wakes" "$b_cpu"
echo "threads of lumora-zadud by name:"
sed 's/^/  /' "$work/names"
# A bare window wakes about never; below one wake-up a second a side counts as one, so the
# ratio says how many times the program wakes as often as an idle program may.
ratio=$(awk -v b="$b_wakes" -v o="$o_wakes" \
  'BEGIN { if (b < 1) b = 1; if (o < 1) o = 1; printf "%.4f", b / o }')
printf 'idle: %.1f wake-ups/s, ratio %.2f against a bare GTK window with a tray icon (target 0.5)\n' \
  "$o_wakes" "$ratio"
