#!/usr/bin/env bash
# guest-read: a guest reads a 1 GiB file from a host over the direct QUIC path on loopback,
# against nginx serving the same file over HTTPS (TLS 1.3) to curl, rounds taking turns in
# the same run. The servers' CPU seconds per GiB are reported too.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
addr=127.0.0.1
. bench/guest-read.bash
trap 'stop_nginx; rm -rf "$tmp"' EXIT
guest_read guest-read 0.8
