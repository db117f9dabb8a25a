# Sourced by guest-read.sh and guest-read-1500.sh: a guest reading one big file from a host
# against curl fetching it from nginx over HTTPS (TLS 1.3), both servers up at once and
# the rounds taking turns. server_run / client_run (arrays) prefix each side's commands;
# addr is the servers' IPv4 address.
#   guest_read LABEL TARGET
. bench/guest-host.bash
size_mb=${GUEST_READ_MB:-1024}
rounds=${GUEST_READ_ROUNDS:-5}
server_run=(${server_run[@]+"${server_run[@]}"})
client_run=(${client_run[@]+"${client_run[@]}"})
# BENCH_SERVER_CPUS / BENCH_CLIENT_CPUS (taskset lists, e.g. 2-3): both servers run on the
# one set and both clients on the other, so that nginx and the host are placed alike and a
# round's figure does not depend on where the scheduler put the two sides.
[ -z "${BENCH_SERVER_CPUS:-}" ] || server_run+=(taskset -c "$BENCH_SERVER_CPUS")
[ -z "${BENCH_CLIENT_CPUS:-}" ] || client_run+=(taskset -c "$BENCH_CLIENT_CPUS")
nginx_pid=
clk=$(getconf CLK_TCK)

# cpu PID...: user + system CPU seconds of the processes so far.
cpu() {
  local t=0 p
  for p in "$@"; do
    t=$(awk -v t="$t" -v k="$clk" '{ sub(/^.*\) /, ""); print t + ($12 + $13) / k }' "/proc/$p/stat")
  done
  echo "$t"
}

spread() {
  awk -v c="$1" '{ print $c }' "$2" | sort -n |
    awk '{ a[NR] = $1 } END { printf "%s/%s/%s", a[1], a[int((NR + 1) / 2)], a[NR] }'
}
median_of() { spread "$1" "$2" | cut -d/ -f2; }

start_nginx() {
  # nginx started as root serves as an unprivileged worker, which must reach the file.
  chmod 755 "$tmp"
  mkdir -p "$tmp/nginx/logs"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=$addr" \
    -addext "subjectAltName=IP:$addr" -keyout "$tmp/nginx/key.pem" -out "$tmp/nginx/cert.pem" 2>/dev/null
  nport=$("${server_run[@]}" python3 -c "import socket; s=socket.socket(); s.bind(('$addr',0)); print(s.getsockname()[1])")
  cat > "$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen $addr:$nport ssl;
    ssl_certificate $tmp/nginx/cert.pem;
    ssl_certificate_key $tmp/nginx/key.pem;
    ssl_protocols TLSv1.3;
    root $tmp/share;
  }
}
CONF
  "${server_run[@]}" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    "${client_run[@]}" curl -s -k -o /dev/null "https://$addr:$nport/" && break
    sleep 0.05
  done
  nginx_worker=$(pgrep -P "$nginx_pid" | head -n 1)
}

stop_nginx() {
  [ -n "$nginx_pid" ] || return 0
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}

guest_read() {
  local label=$1 target=$2
  mkdir -p "$tmp/share"
  head -c "$((size_mb * 1048576))" /dev/urandom > "$tmp/share/big.bin"
  local bytes gib
  bytes=$(stat -c %s "$tmp/share/big.bin")
  gib=$(awk -v b="$bytes" 'BEGIN { print b / 1073741824 }')
  start_nginx
  start_host "$tmp/share"
  : > "$tmp/nginx.rounds"; : > "$tmp/guest.rounds"
  local c0 c1
  for _ in $(seq "$rounds"); do
    c0=$(cpu "$nginx_worker")
    "${client_run[@]}" curl -s -k --tlsv1.3 -o /dev/null -w '%{speed_download}\n' \
      "https://$addr:$nport/big.bin" > "$tmp/one"
    c1=$(cpu "$nginx_worker")
    awk -v c="$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')" -v g="$gib" \
      '{ printf "%.1f %.2f\n", $1 / 1e6, c / g }' "$tmp/one" >> "$tmp/nginx.rounds"
    c0=$(cpu "$host_pid")
    "${client_run[@]}" "$bin" read "$hport" "$node" "$invite" "$secret" big.bin > "$tmp/one"
    c1=$(cpu "$host_pid")
    awk -v b="$bytes" -v g="$gib" -v c="$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')" '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "%.1f %.2f %.2f\n", b / v["seconds"] / 1e6, c / g, v["cpu"] / g }' "$tmp/one" >> "$tmp/guest.rounds"
  done
  stop_host
  stop_nginx
  echo "$label: $rounds rounds of $bytes bytes, figures min/median/max (load $(cut -d' ' -f1-3 /proc/loadavg))"
  printf 'nginx %s MB/s  server %s CPU s/GiB\n' "$(spread 1 "$tmp/nginx.rounds")" "$(spread 2 "$tmp/nginx.rounds")"
  printf 'guest %s MB/s  host %s CPU s/GiB  guest %s CPU s/GiB\n' "$(spread 1 "$tmp/guest.rounds")" \
    "$(spread 2 "$tmp/guest.rounds")" "$(spread 3 "$tmp/guest.rounds")"
  paste "$tmp/guest.rounds" "$tmp/nginx.rounds" | awk '{ print $1 / $4 }' > "$tmp/ratios"
  # Each round on its own, to tell a slow round of one side from a fast one of the other.
  paste "$tmp/guest.rounds" "$tmp/nginx.rounds" | awk '{
    printf "  round %d: guest %s MB/s (host %s, guest %s CPU s/GiB)  nginx %s MB/s (%s CPU s/GiB)  ratio %.2f\n",
      NR, $1, $2, $3, $4, $5, $1 / $4 }'
  echo "round ratios min/median/max: $(spread 1 "$tmp/ratios")"
  local ratio
  ratio=$(awk -v q="$(median_of 1 "$tmp/guest.rounds")" -v t="$(median_of 1 "$tmp/nginx.rounds")" 'BEGIN { printf "%.2f", q / t }')
  echo "$label: $(median_of 1 "$tmp/guest.rounds") MB/s, ratio $ratio against nginx HTTPS (target $target)"
}
