#!/usr/bin/env bash
# ui: in the program's window under Xvfb, the time from exec to the first snapshot shown by
# the page, against the one-heading page the window showed before it (same shell, same
# run, interleaved); the page's script time per snapshot poll with 100 shares and 10
# members; the size of its script and fonts.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/${UI_BENCH_BIN:-build-bench/bench/bench_ui}
runs=${UI_BENCH_RUNS:-7}
polls=${UI_BENCH_POLLS:-10}
ui=apps/desktop/ui
ours=$PWD/apps/desktop/dist
fixtures=$PWD/$ui/test/fixtures
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The one-heading page of the tree before this page, built by the same tools.
git archive 3394e430d451178e1fdd09fbc62adb9ed6617906 $ui | tar -x -C "$tmp"
ln -s "$PWD/$ui/node_modules" "$tmp/$ui/node_modules"
(cd "$tmp/$ui" && npx vite build --logLevel error)
base=$tmp/apps/desktop/dist

cat >"$tmp/runs.sh" <<'RUNS'
set -euo pipefail
for i in $(seq 1 "$RUNS"); do
  for who in ours base; do
    if [ "$who" = ours ]; then dist=$OURS; wait='.badge.status[data-state=online]'; else dist=$BASE; wait=h1; fi
    t0=$(date +%s%6N)
    BENCH_T0_US=$t0 "$BIN" "$dist" "$FIXTURES/snapshot.home.json" "$wait" 0 | sed "s/^/$who /"
  done
done
"$BIN" "$OURS" "$FIXTURES/snapshot.large.json" '.badge.status[data-state=online]' "$POLLS" | sed 's/^/poll /'
RUNS
out=$(RUNS=$runs POLLS=$polls BIN=$bin OURS=$ours BASE=$base FIXTURES=$fixtures \
  apps/desktop/tests/headless bash "$tmp/runs.sh" 2>/dev/null)
echo "$out"

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
figure() { echo "$out" | awk -v who="$1" -v key="$2=" '$1 == who && index($2, key) == 1 { print substr($2, length(key) + 1) }' | median; }
ours_ms=$(figure ours first_ms)
base_ms=$(figure base first_ms)
# The window is shown when the page has loaded; the rest is the first frame's painting.
ours_shown=$(figure ours shown_ms)
base_shown=$(figure base shown_ms)
personal=$(echo "$out" | awk '$1 == "poll" && $2 ~ /^personal_ms=/ { sub("personal_ms=", "", $2); $1 = ""; print }' | median)
family=$(echo "$out" | awk '$1 == "poll" && $2 ~ /^family_ms=/ { sub("family_ms=", "", $2); $1 = ""; print }' | median)
script_kib=$(cat "$ours"/assets/*.js | gzip -9 | wc -c | awk '{ printf "%.1f", $1 / 1024 }')
fonts_kib=$(cat "$ours"/assets/*.woff2 | wc -c | awk '{ printf "%.1f", $1 / 1024 }')
printf 'exec to first snapshot shown (median of %s): page %s ms, one-heading page %s ms\n' "$runs" "$ours_ms" "$base_ms"
printf 'exec to window shown at page load (median): page %s ms, one-heading page %s ms\n' "$ours_shown" "$base_shown"
printf 'script time per snapshot poll, 100 shares and 10 members (median of %s): personal tab %s ms, family tab %s ms (target under 4 ms)\n' \
  "$polls" "$personal" "$family"
printf 'script bundle %s KiB gzip (target at most 200), fonts %s KiB (five WOFF2 files)\n' "$script_kib" "$fonts_kib"
printf 'ui: %s ms, ratio %.2f against the one-heading page (target 0.8)\n' "$ours_ms" \
  "$(awk -v a="$base_ms" -v b="$ours_ms" 'BEGIN { print a / b }')"
