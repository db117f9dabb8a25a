#!/usr/bin/env bash
# Renders the two header pictures from our drawings: rsvg-convert (librsvg2-bin) and cwebp
# (webp). The results are committed, so building the page needs neither tool.
set -euo pipefail
cd "$(dirname "$0")"
out=../src/assets
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for pic in day:1400:536 night:1400:537; do
  IFS=: read -r name w h <<<"$pic"
  rsvg-convert -w "$w" -h "$h" "$name.svg" -o "$tmp/$name.png"
  cwebp -quiet -q 82 -m 6 "$tmp/$name.png" -o "$out/header-$name.webp"
done
