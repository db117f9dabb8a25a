#!/usr/bin/env bash
# Compact encoding: a 500-entry Found answer and a 200,000-entry share index, encoded and
# decoded in memory, against memcpy of the same bytes. The figure is the index decoding.
set -euo pipefail
# One core, so that other work on the machine moves the figures less.
pin=()
if command -v taskset > /dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi
exec "${pin[@]}" ${BENCH_DIR:-build-bench}/bench/bench_codec
