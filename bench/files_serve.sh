#!/usr/bin/env bash
# Throughput and memory of `files-serve` on loopback, inside a private
# network namespace (needs root): the agent shares a folder on the mesh
# address 10.203.7.9 and the local stand-in control plane lists the client
# address as the allowed peer.
#
#   bench/files_serve.sh [build-dir]      (default: build)
#
# Prints: download of a 64 MiB file against nginx serving the same file
# and upload of 64 MiB against `dd conv=fsync` of the same bytes (each the
# median ratio of interleaved pairs, seven and three, and its range); small
# listings per second with wrk, each including the per-request
# control-plane call; and the agent's peak resident memory
# after four concurrent 1 MiB and then four concurrent 64 MiB downloads
# and uploads (it must not grow with the file size).
set -euo pipefail

build=$(realpath "${1:-build}")
if [ -z "${QUORVANE_BENCH_NETNS:-}" ]; then
  exec unshare -n env QUORVANE_BENCH_NETNS=1 bash "$(realpath "$0")" "$build"
fi
bin=$build/quorvane
plane=$build/quorvane-devplane
mesh=10.203.7.9
peer=10.203.7.10
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT

ip link set lo up
ip addr add "$mesh/32" dev lo
ip addr add "$peer/32" dev lo
# Every local client (curl, wrk) then speaks from the peer's address.
ip route change local "$mesh" dev lo table local proto kernel scope host src "$peer"

"$plane" -dir "$work/plane" > "$work/plane.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do grep -qx ready "$work/plane.out" && break; sleep 0.1; done
api=$(awk '$1 == "api" {print $2}' "$work/plane.out")
admin=$(awk '$1 == "admin" {print $2}' "$work/plane.out")
export SSL_CERT_FILE=$(awk '$1 == "ca" {print $2}' "$work/plane.out")
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY http_proxy HTTP_PROXY

token=$(curl -sS -X POST "$admin/admin/tokens" | sed 's/.*"token":"\([^"]*\)".*/\1/')
printf '%s\n' "$token" | "$bin" enroll -server "$api" -state "$work/device.json" > /dev/null 2>&1
id=$(sed -n 's/.*"id": "\([^"]*\)".*/\1/p' "$work/device.json")
curl -sS -X POST "$admin/admin/devices/$id/approve" -d "{\"address\":\"$mesh\"}" > /dev/null
curl -sS -X POST "$admin/admin/peers" -d "{\"id\":\"bench-peer\",\"name\":\"bench\",\"public_key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\"address\":\"$peer\",\"endpoint\":\"\"}" > /dev/null

mkdir -p "$work/share" "$work/nginx/share"
head -c $((64 << 20)) /dev/urandom > "$work/share/big.bin"
head -c $((1 << 20)) /dev/urandom > "$work/share/small.bin"
cp "$work/share/big.bin" "$work/nginx/share/big.bin"
for i in $(seq 1 20); do : > "$work/share/entry$i"; done

base=http://$mesh:8090
# Starts files-serve (pid in $fs) and waits until it answers.
start_fs() {
  "$bin" files-serve -state "$work/device.json" -root "$work/share" -allow-device bench-peer > "$work/fs.out" 2> "$work/fs.err" &
  fs=$!
  pids+=($fs)
  for _ in $(seq 1 300); do curl -s -o /dev/null "$base/" && break; sleep 0.05; done
}
start_fs

cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  server {
    listen $mesh:8091;
    root $work/nginx/share;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
for _ in $(seq 1 300); do curl -s -o /dev/null "http://$mesh:8091/big.bin" && break; sleep 0.05; done

H=(-H "X-Quorvane-Protocol: 1")

# Downloads in seven interleaved pairs, files-serve first, then nginx,
# after the files just written have reached the disk: background
# writeback or drifting load then meets both sides of a pair alike, where
# a series of one and then of the other puts any such burst on one side
# only. Bytes/s from curl; the median pair's figures and ratio, the range
# of the ratios. One listing first opens files-serve's pooled connection
# to the control plane (its first call pays the TLS handshake), and one
# HEAD warms nginx alike. Every download counts against the run's 1 GiB
# transfer quota, so files-serve starts afresh after these 448 MiB.
sync
curl -s "${H[@]}" -o /dev/null "$base/?path=."
curl -s -I -o /dev/null "http://$mesh:8091/big.bin"
for _ in $(seq 1 7); do
  o=$(curl -s "${H[@]}" -o /dev/null -w '%{speed_download}' "$base/?path=big.bin")
  n=$(curl -s -o /dev/null -w '%{speed_download}' "http://$mesh:8091/big.bin")
  awk -v o="$o" -v n="$n" 'BEGIN { print o / n, o, n }'
done | sort -g | awk '{ r[NR] = $1; o[NR] = $2; n[NR] = $3 }
  END { m = int((NR + 1) / 2); printf "download 64 MiB: files-serve %.0f MB/s, nginx %.0f MB/s (median of %d interleaved pairs, range %.2f-%.2f), ratio %.2f\n", o[m] / 1e6, n[m] / 1e6, NR, r[1], r[NR], r[m] }'
kill -INT "$fs"
wait "$fs" || true
start_fs

# Uploads against dd with fsync of the same bytes, in three interleaved
# pairs (the disk is shared with whatever else runs, so each pair meets
# the same load; three, because every upload counts against the run's
# 1 GiB transfer quota): dd's time over the upload's, median and range.
sync
for i in 1 2 3; do
  s=$(date +%s.%N); dd if="$work/share/big.bin" of="$work/dd$i.bin" bs=1M conv=fsync status=none; e=$(date +%s.%N)
  rm -f "$work/dd$i.bin"
  u=$(curl -s "${H[@]}" -T "$work/share/big.bin" -o /dev/null -w '%{time_total}' "$base/?path=up$i.bin")
  awk -v s="$s" -v e="$e" -v u="$u" 'BEGIN { print (e - s) / u, u, e - s }'
done | sort -g | awk '{ r[NR] = $1; u[NR] = $2; d[NR] = $3 }
  END { printf "upload 64 MiB: ratio to dd conv=fsync %.2f (median of %d pairs, range %.2f-%.2f; that pair: files-serve %.3f s, dd %.3f s)\n", r[2], NR, r[1], r[NR], u[2], d[2] }'

# Listings per second, one connection kept alive, every request with its
# control-plane call.
wrk -t1 -c1 -d5s -H "X-Quorvane-Protocol: 1" "$base/?path=." > "$work/wrk.out"
rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
bad=$(awk '/Non-2xx/ {print $5}' "$work/wrk.out")
echo "listing of 22 entries: $rps requests/s over one connection (non-2xx: ${bad:-0})"

# Peak memory: four concurrent downloads and four concurrent uploads.
concurrent() {  # $1: file name, $2: tag
  local p=()
  for i in 1 2 3 4; do
    curl -s "${H[@]}" -o /dev/null "$base/?path=$1" & p+=($!)
  done
  wait "${p[@]}"; p=()
  for i in 1 2 3 4; do
    curl -s "${H[@]}" -o /dev/null -T "$work/share/$1" "$base/?path=$2$i.bin" & p+=($!)
  done
  wait "${p[@]}"
}
rss() { awk '/VmHWM/ {print $2}' "/proc/$fs/status"; }
concurrent small.bin small-up
small=$(rss)
concurrent big.bin big-up
big=$(rss)
echo "peak resident memory: ${small} KiB after 4+4 transfers of 1 MiB, ${big} KiB after 4+4 transfers of 64 MiB"
ls "$work/share" | grep -c '^big-up' | awk '{ printf "concurrent 64 MiB uploads stored: %d of 4\n", $1 }'
