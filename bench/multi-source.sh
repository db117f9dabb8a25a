#!/usr/bin/env bash
# multi-source: a 1 GiB file held by three members and fetched by a fourth through a relay
# on loopback, uninterrupted and with the serving member shut down at 30 % and at 60 % of
# the blob, against a direct fetch of the same file from a single holder (its direct
# address only, no relay) in the same run. Each member is dialled at its relay and at the
# direct address its family connection runs on, as the family client does. Reports the
# bytes fetched twice and the time from the loss to the next source's first byte.
. "$(dirname "$0")/common.bash"
size_mb=${MULTI_SOURCE_MB:-1024}
rounds=${MULTI_SOURCE_ROUNDS:-1}
bin=${MULTI_SOURCE_BIN:-build-bench/bench/bench_multi_source}
mkdir -p "$tmp/share"
head -c "$((size_mb * 1048576))" /dev/urandom > "$tmp/share/big.bin"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }

: > "$tmp/run.single"
for _ in $(seq "$rounds"); do
  "$bin" "$tmp/share/big.bin" "$tmp/work" 0 1 direct >> "$tmp/run.single"
done
secs_single=$(field seconds < "$tmp/run.single" | median)
printf 'one holder, direct %5s s\n' "$secs_single"
for kill in 0 30 60; do
  : > "$tmp/run.$kill"
  for _ in $(seq "$rounds"); do
    "$bin" "$tmp/share/big.bin" "$tmp/work" "$kill" >> "$tmp/run.$kill"
  done
  secs=$(field seconds < "$tmp/run.$kill" | median)
  twice=$(field twice < "$tmp/run.$kill" | median)
  gap=$(field gap < "$tmp/run.$kill" | median)
  eval "secs_$kill=$secs"
  if [ "$kill" -eq 0 ]; then
    printf 'uninterrupted   %8s s\n' "$secs"
  else
    printf 'lost at %2s %%   %8s s, %s bytes fetched twice, next source after %s s\n' \
      "$kill" "$secs" "$twice" "$gap"
  fi
done
r30=$(awk -v a="$secs_0" -v b="$secs_30" 'BEGIN { printf "%.2f", a / b }')
r60=$(awk -v a="$secs_0" -v b="$secs_60" 'BEGIN { printf "%.2f", a / b }')
echo "losing the serving member, against the uninterrupted fetch: at 30 %: $r30, at 60 %: $r60"
ratio=$(awk -v a="$secs_single" -v b="$secs_0" 'BEGIN { printf "%.2f", a / b }')
echo "multi-source: $secs_0 s, ratio $ratio against a direct fetch from a single holder (target 0.8)"
