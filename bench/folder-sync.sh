#!/usr/bin/env bash
# folder-sync: a folder of 10,000 files of 4 KiB and 20 files of 50 MiB downloaded from one
# member to another through family_download on loopback (from the command to the last file
# renamed), against rsync -a --fsync over ssh of the same tree in the same run (an sshd of
# the run's own on a high loopback port, with a host key and an authorized key made for it)
# and against Syncthing (two instances on loopback, from adding the folder to the last file
# in place on the receiving side; bench/syncthing.bash).
. "$(dirname "$0")/common.bash"
small=${FOLDER_SYNC_SMALL:-10000}
large=${FOLDER_SYNC_LARGE:-20}
large_mb=${FOLDER_SYNC_LARGE_MB:-50}
bin=${FOLDER_SYNC_BIN:-build-bench/bench/bench_folder_sync}
sshd_pid=
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
  [ "$(type -t st_stop)" = function ] && st_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the tree ------------------------------------------------------------------------------
mkdir -p "$tmp/tree/small" "$tmp/tree/large"
head -c "$((small * 4096))" /dev/urandom > "$tmp/small.bin"
(cd "$tmp/tree/small" && split -a 5 -d -b 4096 "$tmp/small.bin" f && rm -f "$tmp/small.bin")
for i in $(seq "$large"); do
  head -c "$((large_mb * 1048576))" /dev/urandom > "$tmp/tree/large/l$i.bin"
done
small_bytes=$((small * 4096))
large_bytes=$((large * large_mb * 1048576))
sync

# --- ours ------------------------------------------------------------------------------
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
"$bin" "$tmp/tree" "$tmp/work" small large > "$tmp/ours"
ours_small=$(grep 'folder=small ' "$tmp/ours" | field seconds)
ours_large=$(grep 'folder=large ' "$tmp/ours" | field seconds)
ours=$(awk -v a="$ours_small" -v b="$ours_large" 'BEGIN { printf "%.3f", a + b }')
printf 'ours   small %8s s (%s files/s), large %8s s (%s MB/s), total %s s\n' \
  "$ours_small" "$(awk -v n="$small" -v s="$ours_small" 'BEGIN { printf "%.0f", n / s }')" \
  "$ours_large" "$(awk -v b="$large_bytes" -v s="$ours_large" 'BEGIN { printf "%.1f", b / s / 1e6 }')" \
  "$ours"
ours_reads=$(grep 'folder=small ' "$tmp/ours" | field reads)
printf 'ours   one small file: %s Read requests, each one round trip (no Stat while the Read is served)\n' \
  "$(awk -v r="$ours_reads" -v n="$small" 'BEGIN { printf "%.2f", r / n }')"
cmp -s <(cd "$tmp/tree" && find . -type f -exec b3sum {} + | sort) \
       <(cd "$tmp/work/downloads/Lumora Zadud/Owner/Tree" && find . -type f -exec b3sum {} + | sort) ||
  { echo "folder-sync: the downloaded copy differs" >&2; exit 1; }
rm -rf "$tmp/work"
sync

# --- rsync over ssh --------------------------------------------------------------------------
port=$((40000 + RANDOM % 20000))
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/client_key"
cp "$tmp/client_key.pub" "$tmp/authorized_keys"
mkdir -p /run/sshd 2>/dev/null || true
/usr/sbin/sshd -D -e -p "$port" -o ListenAddress=127.0.0.1 -h "$tmp/host_key" \
  -o AuthorizedKeysFile="$tmp/authorized_keys" -o StrictModes=no -o UsePAM=no \
  -o PidFile=none -o PasswordAuthentication=no -o PermitRootLogin=prohibit-password \
  2> "$tmp/sshd.log" &
sshd_pid=$!
ssh_cmd="ssh -p $port -i $tmp/client_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
for _ in $(seq 100); do $ssh_cmd "$(id -un)@127.0.0.1" true 2>/dev/null && break; sleep 0.1; done
mkdir -p "$tmp/rsync"
rsync_one() {
  local t0 t1
  t0=$(date +%s.%N)
  rsync -a --fsync -e "$ssh_cmd" "$tmp/tree/$1/" "$(id -un)@127.0.0.1:$tmp/rsync/$1/"
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
rs_small=$(rsync_one small)
rs_large=$(rsync_one large)
rs=$(awk -v a="$rs_small" -v b="$rs_large" 'BEGIN { printf "%.3f", a + b }')
printf 'rsync  small %8.3f s (%s files/s), large %8.3f s (%s MB/s), total %s s\n' \
  "$rs_small" "$(awk -v n="$small" -v s="$rs_small" 'BEGIN { printf "%.0f", n / s }')" \
  "$rs_large" "$(awk -v b="$large_bytes" -v s="$rs_large" 'BEGIN { printf "%.1f", b / s / 1e6 }')" \
  "$rs"
cmp -s <(cd "$tmp/tree" && find . -type f -exec b3sum {} + | sort) \
       <(cd "$tmp/rsync" && find . -type f -exec b3sum {} + | sort) ||
  { echo "folder-sync: rsync's copy differs" >&2; exit 1; }
rm -rf "$tmp/rsync"
sync

# --- Syncthing ---------------------------------------------------------------------------
if command -v syncthing > /dev/null; then
  . bench/syncthing.bash
  st_start
  st_small=$(st_sync small "$tmp/tree/small")
  st_large=$(st_sync large "$tmp/tree/large")
  st_stop
  st=$(awk -v a="$st_small" -v b="$st_large" 'BEGIN { printf "%.3f", a + b }')
  printf 'syncthing small %5.3f s (%s files/s), large %8.3f s (%s MB/s), total %s s\n' \
    "$st_small" "$(awk -v n="$small" -v s="$st_small" 'BEGIN { printf "%.0f", n / s }')" \
    "$st_large" "$(awk -v b="$large_bytes" -v s="$st_large" 'BEGIN { printf "%.1f", b / s / 1e6 }')" \
    "$st"
  cmp -s <(cd "$tmp/tree" && find . -type f -exec b3sum {} + | sort) \
         <(cd "$tmp/st-recv" && find . -type f -exec b3sum {} + | sort) ||
    { echo "folder-sync: Syncthing's copy differs" >&2; exit 1; }
  st_ratio=$(awk -v a="$st" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')
  echo "folder-sync: $ours s, ratio $st_ratio against Syncthing (moonshot 3.0)"
else
  echo "folder-sync: syncthing is not installed (scripts/setup installs it), no ratio against it" >&2
fi

ratio=$(awk -v a="$rs" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')
echo "folder-sync: $ours s, ratio $ratio against rsync -a --fsync over ssh (target 1.0)"
