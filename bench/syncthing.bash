# Sourced by folder-sync.sh: two Syncthing instances on loopback, each with its own home
# folder, that know only each other (global and local discovery, relays, NAT traversal and
# usage reports off), configured through their REST interface.
#   st_start            starts both and waits until they are connected
#   st_sync NAME DIR    shares DIR send-only from the first, receive-only into the second,
#                       and prints the seconds from adding the folder to the last file in
#                       place on the receiving side
#   st_stop             stops both
st_pids=()

st_api() { # INSTANCE METHOD PATH [BODY]
  local i=$1 method=$2 path=$3 body=${4:-}
  local args=(-fsS -X "$method" -H "X-API-Key: ${st_key}" "http://127.0.0.1:${st_gui[$i]}$path")
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' -d "$body")
  curl "${args[@]}"
}

st_start() {
  st_key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  st_gui=()
  st_listen=()
  st_id=()
  local base=$((20000 + RANDOM % 20000))
  for i in 0 1; do
    st_gui[$i]=$((base + 2 * i))
    st_listen[$i]=$((base + 2 * i + 1))
    syncthing generate --home="$tmp/st$i" --no-default-folder > /dev/null 2>&1
    st_id[$i]=$(syncthing serve --home="$tmp/st$i" --device-id)
    STNODEFAULTFOLDER=1 STNOUPGRADE=1 syncthing serve --home="$tmp/st$i" --no-browser \
      --no-restart --no-upgrade --skip-port-probing --gui-address="127.0.0.1:${st_gui[$i]}" \
      --gui-apikey="$st_key" --logfile="$tmp/st$i.log" > /dev/null 2>&1 &
    st_pids+=($!)
  done
  for i in 0 1; do
    for _ in $(seq 200); do st_api "$i" GET /rest/system/ping > /dev/null 2>&1 && break; sleep 0.1; done
    st_api "$i" PATCH /rest/config/options "$(jq -nc --arg l "tcp://127.0.0.1:${st_listen[$i]}" '{
      listenAddresses: [$l], globalAnnounceEnabled: false, localAnnounceEnabled: false,
      relaysEnabled: false, natEnabled: false, urAccepted: -1, crashReportingEnabled: false,
      autoUpgradeIntervalH: 0, startBrowser: false}')" > /dev/null
  done
  for i in 0 1; do
    local o=$((1 - i))
    st_api "$i" POST /rest/config/devices "$(jq -nc --arg id "${st_id[$o]}" \
      --arg a "tcp://127.0.0.1:${st_listen[$o]}" '{deviceID: $id, name: ("peer" + $id[0:7]),
      addresses: [$a], compression: "never"}')" > /dev/null
  done
  # Listening on the new address may take a restart of the listener; wait for the link.
  for _ in $(seq 600); do
    if st_api 0 GET /rest/system/connections 2> /dev/null |
      jq -e --arg id "${st_id[1]}" '.connections[$id].connected' > /dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "folder-sync: the two Syncthing instances did not connect" >&2
  return 1
}

st_folder() { # INSTANCE ID DIR TYPE
  local o=$((1 - $1))
  jq -nc --arg id "$2" --arg p "$3" --arg t "$4" --arg dev "${st_id[$o]}" '{id: $id, label: $id,
    path: $p, type: $t, devices: [{deviceID: $dev}], rescanIntervalS: 3600, fsWatcherEnabled: false}'
}

st_sync() { # NAME DIR
  local name=$1 dir=$2 want t0 t1
  want=$(find "$dir" -type f | wc -l)
  mkdir -p "$tmp/st-recv/$name"
  t0=$(date +%s.%N)
  st_api 0 POST /rest/config/folders "$(st_folder 0 "$name" "$dir" sendonly)" > /dev/null
  st_api 1 POST /rest/config/folders "$(st_folder 1 "$name" "$tmp/st-recv/$name" receiveonly)" \
    > /dev/null
  local limit=$((SECONDS + 600))
  until st_api 1 GET "/rest/db/status?folder=$name" 2> /dev/null |
    jq -e --argjson n "$want" '.localFiles == $n and .needTotalItems == 0 and .state == "idle"' \
      > /dev/null; do
    if [ "$SECONDS" -ge "$limit" ]; then
      echo "folder-sync: Syncthing did not bring $name within 600 s" >&2
      return 1
    fi
    sleep 0.05
  done
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

st_stop() {
  for p in "${st_pids[@]}"; do kill "$p" 2> /dev/null && wait "$p" 2> /dev/null || true; done
  st_pids=()
}
