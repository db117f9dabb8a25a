#!/usr/bin/env bash
# p2p-direct: 1 GiB on one QUIC stream over loopback (direct path), against TCP + GnuTLS
# TLS 1.3 with the same raw-key identity, measured in the same run, rounds taking turns.
# Each side runs single-threaded on a core of its own when the machine has enough of them.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
. bench/p2p-direct.bash
p2p_direct_rounds p2p-direct 0.6
