#!/usr/bin/env bash
# blob-fetch: a 2 GiB blob fetched from a providing node by another over the direct QUIC
# path on loopback (verified, written and synced to the fetcher's store), against the plain
# guest-protocol read of the same file in the same run, written and synced to a file the
# same way, so both sides pay for the disk.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/guest-host.bash
size_mb=${BLOB_FETCH_MB:-2048}
rounds=${BLOB_FETCH_ROUNDS:-3}
blob_bin=${BLOB_BENCH_BIN:-build-bench/bench/bench_blob}

tmp=$(mktemp -d)
prov_pid=
cleanup() {
  exec 5>&- 2>/dev/null || true
  [ -n "$prov_pid" ] && wait "$prov_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/share"
head -c "$((size_mb * 1048576))" /dev/urandom > "$tmp/share/big.bin"
bytes=$(stat -c %s "$tmp/share/big.bin")
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
rate() { awk -v b="$bytes" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                             printf "%.1f\n", b / v["seconds"] / 1e6 }'; }

# --- the guest protocol's direct read ----------------------------------------------------
start_host "$tmp/share"
: > "$tmp/guest.rates"
for _ in $(seq "$rounds"); do
  "$bin" read "$hport" "$node" "$invite" "$secret" big.bin "$tmp/guest.out" |
    rate >> "$tmp/guest.rates"
  cmp -s "$tmp/share/big.bin" "$tmp/guest.out" ||
    { echo "blob-fetch: read bytes differ" >&2; exit 1; }
  rm -f "$tmp/guest.out"
done
stop_host
guest_rate=$(median < "$tmp/guest.rates")
printf 'guest read, written and synced %8s MB/s  (rounds: %s)\n' "$guest_rate" "$(tr '\n' ' ' < "$tmp/guest.rates")"

# --- the blob transfer ---------------------------------------------------------------------
mkfifo "$tmp/prov.in"
"$blob_bin" provide "$tmp/share/big.bin" "$tmp/provider" < "$tmp/prov.in" > "$tmp/prov.out" &
prov_pid=$!
exec 5> "$tmp/prov.in"
for _ in $(seq 600); do [ -s "$tmp/prov.out" ] && break; sleep 0.05; done
read -r pport pnode phash < "$tmp/prov.out"
: > "$tmp/blob.rates"
for _ in $(seq "$rounds"); do
  "$blob_bin" fetch "$pport" "$pnode" "$phash" "$tmp/fetcher" | rate >> "$tmp/blob.rates"
  cmp -s "$tmp/share/big.bin" "$tmp/fetcher/data/$phash.data" ||
    { echo "blob-fetch: fetched bytes differ" >&2; exit 1; }
  rm -rf "$tmp/fetcher"
done
exec 5>&-
wait "$prov_pid"; prov_pid=
blob_rate=$(median < "$tmp/blob.rates")
printf 'blob fetch %8s MB/s  (rounds: %s)\n' "$blob_rate" "$(tr '\n' ' ' < "$tmp/blob.rates")"
ratio=$(awk -v q="$blob_rate" -v t="$guest_rate" 'BEGIN { printf "%.2f", q / t }')
echo "blob-fetch: $blob_rate MB/s, ratio $ratio against the guest protocol's direct read written and synced to a file (target 0.8)"
