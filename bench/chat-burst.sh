#!/usr/bin/env bash
# chat-burst: a guest reads a file from the program's node while 4 family members send it
# 100 messages of 16 KiB at once (each member one message after the other) into a chat
# store that holds 5,000: the read's rate during the burst against the same read idle, in
# the same run. CHAT_BURST_INLINE=1 writes each message inline, as the store once did.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${CHAT_BENCH_BIN:-build-bench/bench/bench_chat_burst}
# The store's writes are synced: a folder on a real disk, not a memory file system.
tmp=$(mktemp -d "${CHAT_BURST_DIR:-/var/tmp}/lumora-chat-burst-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "${CHAT_BURST_INLINE:-0}" = 1 ]; then
  "$bin" "$tmp/data" inline
else
  "$bin" "$tmp/data"
fi
