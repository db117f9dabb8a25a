# Sourced by guest-read.sh and guest-many.sh: a bench_host host process serving a folder.
bin=${HOST_BENCH_BIN:-build-bench/bench/bench_host}

# start_host DIR: starts the host on DIR (temporary files in $tmp) and sets hport, node,
# invite, secret from its first line, and host_pid. The host runs until stop_host. The
# array server_run, when set, prefixes its command (a namespace, its address).
start_host() {
  mkfifo "$tmp/host.in"
  ${server_run[@]+"${server_run[@]}"} "$bin" host "$1" < "$tmp/host.in" > "$tmp/host.out" &
  host_pid=$!
  exec 3> "$tmp/host.in"
  for _ in $(seq 200); do [ -s "$tmp/host.out" ] && break; sleep 0.05; done
  read -r hport node invite secret < "$tmp/host.out"
}

# stop_host: ends the host; its figures line is then the last line of $tmp/host.out.
stop_host() {
  exec 3>&-
  wait "$host_pid"
}
