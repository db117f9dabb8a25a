#!/usr/bin/env bash
# directory: lumora-directory under 50 concurrent clients calling "family/members" (signed,
# one group of 5 members, SQLite update and listing per call) for 10 s with wrk over HTTPS
# keep-alive, against nginx answering the same bytes as a static reply over HTTPS in the same
# run; also the service's resident memory. The per-caller rate limit is lifted for the run
# (a real deployment keeps it), since wrk sends as fast as it can from one address and one
# node id. The service accepts each signed request once, so every request wrk sends carries
# a signature of its own, made beforehand.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DIRECTORY_BENCH_BUILD:-build-bench}
service=$build/tools/directory/lumora-directory
prep=$build/bench/bench_directory_prep
seconds=${DIRECTORY_BENCH_SECONDS:-10}
conns=${DIRECTORY_BENCH_CONNECTIONS:-50}
threads=${DIRECTORY_BENCH_THREADS:-4}
rounds=${DIRECTORY_BENCH_ROUNDS:-3}
command -v wrk >/dev/null || { echo "directory: wrk is missing (scripts/setup installs it)" >&2; exit 1; }

tmp=$(mktemp -d)
nginx_pid=
service_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

# Enough signatures for every round at a rate well above the service's.
signatures=${DIRECTORY_BENCH_SIGNATURES:-$(( rounds * seconds * 60000 + 1000 ))}
"$prep" "$tmp/directory.db" 5 "$signatures" "$tmp/signatures" > "$tmp/request"
body=$(sed -n 1p "$tmp/request")
sed -n 2p "$tmp/request" | tr -d '\n' > "$tmp/answer.json"
answer_bytes=$(stat -c %s "$tmp/answer.json")
signature=$(head -1 "$tmp/signatures")

lua_quote() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }
# Each wrk thread takes every THREADS-th signature from its own offset, after the first
# (spent by the check below); a round starts where the previous one stopped.
cat > "$tmp/members.lua" <<LUA
local count = 0
function setup(thread)
  thread:set("id", count)
  count = count + 1
end
function init(args)
  local round = tonumber(args[1])
  sigs = {}
  local n = 0
  for line in io.lines("$tmp/signatures") do
    if n > 0 and n % ($threads * $rounds) == id * $rounds + round then sigs[#sigs + 1] = line end
    n = n + 1
  end
  next_sig = 1
  body = "$(lua_quote "$body")"
end
function request()
  local s = sigs[next_sig]
  next_sig = next_sig + 1
  if s == nil then s = "spent" end
  return wrk.format("POST", "/family/members",
                    {["content-type"] = "application/json", ["x-lumora-signature"] = s}, body)
end
LUA

# wrk prints the rate and, with --latency, the percentiles; p99 in milliseconds.
run_wrk() {
  wrk -t "$threads" -c "$conns" -d "${seconds}s" --latency -s "$tmp/members.lua" "$1" -- "$2" \
    > "$tmp/wrk.out"
  local rps p99 non2xx
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 }
                           else if (v ~ /ms$/) { sub(/ms$/, "", v) }
                           else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' "$tmp/wrk.out")
  non2xx=$(awk '/Non-2xx/ { print $NF }' "$tmp/wrk.out")
  echo "$rps $p99 ${non2xx:-0}"
}

# --- nginx answering the same bytes --------------------------------------------------
mkdir -p "$tmp/nginx/logs"
nport=$(free_port)
cat > "$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $threads;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    location / {
      default_type application/json;
      return 200 '$(cat "$tmp/answer.json")';
    }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -k -o /dev/null -X POST "https://127.0.0.1:$nport/" && break; sleep 0.05; done

# --- the service -------------------------------------------------------------------
"$service" --listen 127.0.0.1:0 --cert "$tmp/cert.pem" --key "$tmp/key.pem" --db "$tmp/directory.db" \
  --host bench.directory --threads "$threads" --rate 1000000000 --burst 1000000000 > "$tmp/service.out" 2> "$tmp/service.err" &
service_pid=$!
for _ in $(seq 100); do [ -s "$tmp/service.out" ] && break; sleep 0.05; done
surl=$(head -1 "$tmp/service.out")
check=$(curl -s -k -X POST -H "x-lumora-signature: $signature" -H 'content-type: application/json' \
  --data-binary "$body" "$surl/family/members")
[ "${#check}" -eq "$answer_bytes" ] || { echo "directory: unexpected answer: $check" >&2; exit 1; }

: > "$tmp/ours"; : > "$tmp/theirs"
for round in $(seq 0 $(( rounds - 1 ))); do
  run_wrk "https://127.0.0.1:$nport/family/members" "$round" >> "$tmp/theirs"
  run_wrk "$surl/family/members" "$round" >> "$tmp/ours"
done
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status")
hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$service_pid/status")
failed=$(awk '{ s += $3 } END { print s + 0 }' "$tmp/ours")

our_rps=$(awk '{ print $1 }' "$tmp/ours" | median)
our_p99=$(awk '{ print $2 }' "$tmp/ours" | median)
their_rps=$(awk '{ print $1 }' "$tmp/theirs" | median)
their_p99=$(awk '{ print $2 }' "$tmp/theirs" | median)
printf 'nginx      %10s req/s  p99 %7s ms  (rounds: %s)\n' "$their_rps" "$their_p99" \
  "$(awk '{ printf "%s ", $1 }' "$tmp/theirs")"
printf 'directory  %10s req/s  p99 %7s ms  (rounds: %s)  non-2xx %s\n' "$our_rps" "$our_p99" \
  "$(awk '{ printf "%s ", $1 }' "$tmp/ours")" "$failed"
printf 'directory  resident %s KiB now, %s KiB peak  (%s connections, %s threads each side, answer %s bytes)\n' \
  "$rss_kb" "$hwm_kb" "$conns" "$threads" "$answer_bytes"
ratio=$(awk -v a="$our_rps" -v b="$their_rps" 'BEGIN { printf "%.2f", a / b }')
echo "directory: $our_rps req/s, ratio $ratio against nginx HTTPS static answer (target 0.3)"
