#!/usr/bin/env bash
# The tunnel end to end: wrk against the stand-in gateway's public listener
# (public port -> gateway -> WebSocket -> multiplexer -> agent -> nginx)
# next to wrk against the same nginx directly, in the same run.
#
#   bench/tunnel_e2e.sh [build-dir] [runs]     (default: build, 3)
#
# Prints, per run and as the median with the spread: small answers (req/s,
# p50/p99 latency) via the tunnel, directly with keep-alive and directly
# with one connection per request (what the gateway does); 8 MiB answers
# (MB/s) both ways; the CPU time per request of the agent and of the
# stand-in (its gateway is on the measured path); the agent's resident
# memory idle (and its private part), at its peak with four 8 MiB answers
# in flight, and after each of six forced reconnects.
# With RATIOS set, each ratio's median, range and aim are appended to that
# file (the format of scripts/bench.sh).
set -euo pipefail

build=$(realpath "${1:-build}")
runs=${2:-3}
# Forced reconnects at the end; the agent's back-off (1, 2, 4, ... 30 s)
# makes six take about a minute. RECONNECTS=0 leaves them out.
reconnects=${RECONNECTS:-6}
bin=$build/quorvane
plane=$build/quorvane-devplane
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY http_proxy HTTP_PROXY
export NO_PROXY='*'

"$plane" -dir "$work/plane" > "$work/plane.out" 2>&1 &
plane_pid=$!
pids+=($plane_pid)
for _ in $(seq 1 300); do grep -qx ready "$work/plane.out" && break; sleep 0.1; done
api=$(awk '$1 == "api" {print $2}' "$work/plane.out")
admin=$(awk '$1 == "admin" {print $2}' "$work/plane.out")
public=$(awk '$1 == "public" {print $2}' "$work/plane.out")
export SSL_CERT_FILE=$(awk '$1 == "ca" {print $2}' "$work/plane.out")
export XDG_CONFIG_HOME=$work/cfg

token=$(curl -sS -X POST "$admin/admin/tokens" | sed 's/.*"token":"\([^"]*\)".*/\1/')
printf '%s\n' "$token" | "$bin" enroll -server "$api" > /dev/null 2>&1
id=$(sed -n 's/^  "id": "\(.*\)",$/\1/p' "$work/cfg/quorvane/device.json")
curl -sS -X POST "$admin/admin/devices/$id/approve" > /dev/null

# The local application: nginx with a small page and an 8 MiB file.
mkdir -p "$work/site" "$work/nginx"
chmod 0711 "$work"
printf 'hello\n' > "$work/site/small"
head -c $((8 << 20)) /dev/urandom > "$work/site/big"
chmod -R a+rX "$work/site"
read -r port nginx_pid < <(bash "$(dirname "$0")/../scripts/local_nginx.sh" "$work/nginx" "$work/site")
pids+=("$nginx_pid")
direct=http://127.0.0.1:$port

"$bin" tunnel -id bench -local "$direct" 2> "$work/tunnel.err" &
agent=$!
pids+=($agent)
for _ in $(seq 1 200); do grep -q 'connected' "$work/tunnel.err" && break; sleep 0.05; done
grep -q 'connected' "$work/tunnel.err" || { echo "the tunnel did not connect" >&2; exit 1; }

rss() { awk '/^VmRSS/ {print $2}' "/proc/$agent/status"; }
anon() { awk '/^RssAnon/ {print $2}' "/proc/$agent/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$agent/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$agent}/stat"; }
hz=$(getconf CLK_TCK)

# wrk prints "Requests/sec:" and, with --latency, the 50% and 99% lines.
wrk_rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
wrk_lat() { awk -v p="$2" '$1 == p {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' "$1"; }
wrk_mbs() { awk '/^Transfer\/sec:/ {v=$2; if (v ~ /GB$/) {sub(/GB$/,"",v); v*=1024} else if (v ~ /MB$/) {sub(/MB$/,"",v)} else if (v ~ /KB$/) {sub(/KB$/,"",v); v/=1024}; print v}' "$1"; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.4g\n", (a[NR/2]+a[NR/2+1])/2}'; }
spread() { sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%s..%s", lo, hi}'; }

# Streams whose public client went away (wrk ends with 8 MiB answers in
# flight) keep their slot until the agent's stream limit (25 s) passes; a
# run started before that would see refused streams. Waits (at most 40 s)
# until four requests at once get their answers again.
wait_slots() {
  for _ in $(seq 1 80); do
    local ok=0 curls=()
    for i in 1 2 3 4; do
      curl -s -m 2 -o /dev/null -w '%{http_code}\n' "$public/small" > "$work/code$i" &
      curls+=($!)
    done
    wait "${curls[@]}" || true
    ok=$(cat "$work"/code[1-4] | grep -c '^200$' || true)
    [ "$ok" -eq 4 ] && return 0
    sleep 0.5
  done
}

idle_rss=$(rss)
idle_anon=$(anon)
declare -A col
for r in $(seq 1 "$runs"); do
  wait_slots
  wrk -t1 -c4 -d5s --latency "$public/small" > "$work/t.txt"
  t0=$(cpu_ticks); n0=$(awk '/requests in/ {print $1}' "$work/t.txt")
  wrk -t1 -c4 -d5s --latency "$direct/small" > "$work/d.txt"
  wrk -t1 -c4 -d5s --latency -H 'Connection: close' "$direct/small" > "$work/c.txt"
  # CPU time per request: a second tunnel run, measured on its own.
  c0=$(cpu_ticks); g0=$(cpu_ticks "$plane_pid")
  wrk -t1 -c4 -d3s "$public/small" > "$work/t2.txt"
  c1=$(cpu_ticks); g1=$(cpu_ticks "$plane_pid")
  reqs=$(awk '/requests in/ {print $1}' "$work/t2.txt")
  col[cpu]+="$(awk -v t=$((c1 - c0)) -v hz="$hz" -v n="$reqs" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}') "
  col[gcpu]+="$(awk -v t=$((g1 - g0)) -v hz="$hz" -v n="$reqs" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}') "
  col[t_rps]+="$(wrk_rps "$work/t.txt") "
  col[d_rps]+="$(wrk_rps "$work/d.txt") "
  col[c_rps]+="$(wrk_rps "$work/c.txt") "
  col[t_p50]+="$(wrk_lat "$work/t.txt" 50%) "
  col[d_p50]+="$(wrk_lat "$work/d.txt" 50%) "
  col[c_p50]+="$(wrk_lat "$work/c.txt" 50%) "
  col[t_p99]+="$(wrk_lat "$work/t.txt" 99%) "
  col[d_p99]+="$(wrk_lat "$work/d.txt" 99%) "
  wrk -t1 -c4 -d5s "$public/big" > "$work/tb.txt" &
  wb=$!
  sleep 2; peak=$(hwm)
  wait $wb
  wrk -t1 -c4 -d5s "$direct/big" > "$work/db.txt"
  col[t_mbs]+="$(wrk_mbs "$work/tb.txt") "
  col[d_mbs]+="$(wrk_mbs "$work/db.txt") "
  col[peak]+="$(hwm) "
done

row() {  # label, tunnel column, reference column, unit[, aim, better (1 higher, -1 lower)]
  local t r
  t=$(tr ' ' '\n' <<<"${col[$2]}" | grep . | median)
  r=$(tr ' ' '\n' <<<"${col[$3]}" | grep . | median)
  local ratios
  ratios=$(paste <(tr ' ' '\n' <<<"${col[$2]}" | grep .) <(tr ' ' '\n' <<<"${col[$3]}" | grep .) |
           awk '{printf "%.3f\n", $1 / $2}')
  printf '%-44s %10s %10s %4s   ratio %s (%s)\n' "$1" "$t" "$r" "$4" "$(median <<<"$ratios")" "$(spread <<<"$ratios")"
  if [ -n "${RATIOS:-}" ] && [ -n "${5:-}" ]; then
    printf '"tunnel e2e: %s" %s %s %s %s %s\n' "$1" "$(median <<<"$ratios")" \
      "$(sort -g <<<"$ratios" | head -n 1)" "$(sort -g <<<"$ratios" | tail -n 1)" "$5" "$6" >> "$RATIOS"
  fi
}
echo "runs: $runs (wrk -t1 -c4; medians; ratio = tunnel / reference, spread over runs)"
printf '%-44s %10s %10s\n' "" "tunnel" "reference"
# The p50 aim: at most 0.1 ms over direct access with a new connection.
p50_aim=$(tr ' ' '\n' <<<"${col[c_p50]}" | grep . | median | awk '{printf "%.3g", ($1 + 0.1) / $1}')
row "small answers, req/s vs direct keep-alive" t_rps d_rps "/s" 0 1
row "small answers, req/s vs direct, new conn." t_rps c_rps "/s" 0.5 1
row "small answers, p50 ms vs direct keep-alive" t_p50 d_p50 "ms"
row "small answers, p50 ms vs direct, new conn." t_p50 c_p50 "ms" "$p50_aim" -1
row "small answers, p99 ms vs direct keep-alive" t_p99 d_p99 "ms"
row "8 MiB answers, MB/s vs direct" t_mbs d_mbs "MB/s" 0.5 1
echo "agent CPU time per small request (us): $(tr ' ' '\n' <<<"${col[cpu]}" | grep . | median) ($(tr ' ' '\n' <<<"${col[cpu]}" | grep . | spread))"
echo "stand-in CPU time per small request (us): $(tr ' ' '\n' <<<"${col[gcpu]}" | grep . | median) ($(tr ' ' '\n' <<<"${col[gcpu]}" | grep . | spread))"
echo "agent memory: idle ${idle_rss} KiB (private ${idle_anon} KiB); peak with four 8 MiB answers in flight $(tr ' ' '\n' <<<"${col[peak]}" | grep . | median) KiB"

# The streams wrk left behind end first.
wait_slots
sleep 2
for _ in $(seq 1 20); do
  a=$(rss); sleep 1
  [ "$(rss)" = "$a" ] && break
done
echo "agent memory idle after the traffic: $(rss) KiB (private $(anon) KiB)"

# Idle memory across reconnects: the gateway drops the connection and the
# agent comes back after its back-off (1, 2, 4, 8, 16, 30 s).
printf 'agent idle RSS/private after reconnects (KiB):'
for _ in $(seq 1 "$reconnects"); do
  before=$(grep -c 'connected' "$work/tunnel.err")
  curl -sS -X POST "$admin/admin/gateway" -d '{"action":"drop"}' > /dev/null
  for _ in $(seq 1 700); do
    [ "$(grep -c 'connected' "$work/tunnel.err")" -gt "$before" ] && break
    sleep 0.1
  done
  printf ' %s/%s' "$(rss)" "$(anon)"
done
echo
