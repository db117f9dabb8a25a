#!/usr/bin/env bash
# Signature check of a 100 MiB update (prehashed minisign signature): the self-update's own
# verification against minisign -V on the same file and signature, each as a whole process,
# best of five after a warm-up.
set -euo pipefail
size_mb=${UPDATE_VERIFY_MB:-100}
ours=build-bench/bench/bench_update_verify
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
head -c $((size_mb << 20)) /dev/urandom > "$dir/update"
minisign -q -G -W -p "$dir/key.pub" -s "$dir/key.sec" > /dev/null
minisign -q -S -s "$dir/key.sec" -m "$dir/update" -x "$dir/update.minisig"

best_of() {
  local best="" t0 t1 t
  "$@" > /dev/null
  for _ in 1 2 3 4 5; do
    t0=$(date +%s.%N)
    "$@" > /dev/null
    t1=$(date +%s.%N)
    t=$(echo "$t1 - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

# Both must accept the real signature and refuse a tampered copy.
"$ours" "$dir/update" "$dir/update.minisig" "$dir/key.pub"
cp "$dir/update" "$dir/tampered"
printf 'x' | dd of="$dir/tampered" bs=1 seek=$((size_mb << 19)) conv=notrunc status=none
if "$ours" "$dir/tampered" "$dir/update.minisig" "$dir/key.pub" 2> /dev/null; then
  echo "update-verify: a tampered file was accepted" >&2
  exit 1
fi

ours_s=$(best_of "$ours" "$dir/update" "$dir/update.minisig" "$dir/key.pub")
ref_s=$(best_of minisign -q -V -p "$dir/key.pub" -m "$dir/update" -x "$dir/update.minisig")
ours_mbs=$(echo "$size_mb / $ours_s" | bc -l)
ref_mbs=$(echo "$size_mb / $ref_s" | bc -l)
printf 'ours %.3f s (%.0f MiB/s), minisign -V %.3f s (%.0f MiB/s)\n' "$ours_s" "$ours_mbs" "$ref_s" "$ref_mbs"
printf 'update-verify: %.0f MiB/s, ratio %.2f against minisign -V (target 1.0)\n' "$ours_mbs" "$(echo "$ours_mbs / $ref_mbs" | bc -l)"
