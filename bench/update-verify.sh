#!/usr/bin/env bash
# Signature check of a 100 MiB update (prehashed minisign signature): the self-update's own
# verification against minisign -V on the same file and signature, each as a whole process,
# best of five after a warm-up.
. "$(dirname "$0")/common.bash"
size_mb=${UPDATE_VERIFY_MB:-100}
ours=build-bench/bench/bench_update_verify
head -c $((size_mb << 20)) /dev/urandom > "$tmp/update"
minisign -q -G -W -p "$tmp/key.pub" -s "$tmp/key.sec" > /dev/null
minisign -q -S -s "$tmp/key.sec" -m "$tmp/update" -x "$tmp/update.minisig"

# Both must accept the real signature and refuse a tampered copy.
"$ours" "$tmp/update" "$tmp/update.minisig" "$tmp/key.pub"
cp "$tmp/update" "$tmp/tampered"
printf 'x' | dd of="$tmp/tampered" bs=1 seek=$((size_mb << 19)) conv=notrunc status=none
if "$ours" "$tmp/tampered" "$tmp/update.minisig" "$tmp/key.pub" 2> /dev/null; then
  echo "update-verify: a tampered file was accepted" >&2
  exit 1
fi

ours_s=$(best_of 5 "$ours" "$tmp/update" "$tmp/update.minisig" "$tmp/key.pub")
ref_s=$(best_of 5 minisign -q -V -p "$tmp/key.pub" -m "$tmp/update" -x "$tmp/update.minisig")
ours_mbs=$(echo "$size_mb / $ours_s" | bc -l)
ref_mbs=$(echo "$size_mb / $ref_s" | bc -l)
printf 'ours %.3f s (%.0f MiB/s), minisign -V %.3f s (%.0f MiB/s)\n' "$ours_s" "$ours_mbs" "$ref_s" "$ref_mbs"
printf 'update-verify: %.0f MiB/s, ratio %.2f against minisign -V (target 1.0)\n' "$ours_mbs" "$(echo "$ours_mbs / $ref_mbs" | bc -l)"
