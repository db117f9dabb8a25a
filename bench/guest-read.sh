#!/usr/bin/env bash
# guest-read: a guest reads a 2 GiB file from a host over the direct QUIC path on loopback,
# against nginx serving the same file over HTTPS (TLS 1.3) to curl, in the same run. The
# host's CPU seconds per GiB are reported too.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/guest-host.bash
size_mb=${GUEST_READ_MB:-2048}
rounds=${GUEST_READ_ROUNDS:-3}

tmp=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# nginx started as root serves as an unprivileged worker, which must reach the file.
chmod 755 "$tmp"
mkdir -p "$tmp/share" "$tmp/nginx/logs"
head -c "$((size_mb * 1048576))" /dev/urandom > "$tmp/share/big.bin"
bytes=$(stat -c %s "$tmp/share/big.bin")
gib=$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# --- nginx over HTTPS --------------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/nginx/key.pem" -out "$tmp/nginx/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $tmp/nginx/cert.pem;
    ssl_certificate_key $tmp/nginx/key.pem;
    ssl_protocols TLSv1.3;
    root $tmp/share;
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -k -o /dev/null "https://127.0.0.1:$port/" && break; sleep 0.05; done
: > "$tmp/nginx.rates"
for _ in $(seq "$rounds"); do
  curl -s -k --tlsv1.3 -o /dev/null -w '%{speed_download}\n' "https://127.0.0.1:$port/big.bin" |
    awk '{ printf "%.1f\n", $1 / 1e6 }' >> "$tmp/nginx.rates"
done
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=
nginx_rate=$(median < "$tmp/nginx.rates")
printf 'nginx %8s MB/s  (rounds: %s)\n' "$nginx_rate" "$(tr '\n' ' ' < "$tmp/nginx.rates")"

# --- the guest protocol ------------------------------------------------------------
start_host "$tmp/share"
: > "$tmp/guest.rates"
for _ in $(seq "$rounds"); do
  "$bin" read "$hport" "$node" "$invite" "$secret" big.bin |
    awk -v b="$bytes" '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
                         printf "%.1f\n", b / v["seconds"] / 1e6 }' >> "$tmp/guest.rates"
done
stop_host
host_cpu=$(sed -n 's/^host cpu=\([0-9.]*\).*/\1/p' "$tmp/host.out")
cpu_per_gib=$(awk -v c="$host_cpu" -v g="$gib" -v r="$rounds" 'BEGIN { printf "%.2f", c / (g * r) }')
guest_rate=$(median < "$tmp/guest.rates")
printf 'guest %8s MB/s  host %s CPU s/GiB  (rounds: %s)\n' "$guest_rate" "$cpu_per_gib" "$(tr '\n' ' ' < "$tmp/guest.rates")"
ratio=$(awk -v q="$guest_rate" -v t="$nginx_rate" 'BEGIN { printf "%.2f", q / t }')
echo "guest-read: $guest_rate MB/s, ratio $ratio against nginx HTTPS (target 0.5)"
