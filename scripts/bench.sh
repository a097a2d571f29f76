#!/usr/bin/env bash
# Builds and runs every benchmark in bench/ and prints their figures. Each
# ratio (a figure against its reference from the same run) is measured
# RUNS times (default 3); its median, range and aim go to
# BUILD_DIR/bench/ratios.dat, which scripts/bench_chart.gp turns into the
# chart BUILD_DIR/bench/ratios.png (gnuplot).
#   scripts/bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
runs=${RUNS:-3}
cd "$(dirname "$0")/.."
ninja -C "$build" quorvane quorvane-devplane call_reuse mux_throughput tunnel_forward syscall_cost tls_record_cost ws_mask_cost relay_floor floor_agent
out=$build/bench
mkdir -p "$out"
dat=$out/ratios.dat
printf '# label median low high aim better(1: higher, -1: lower; aim 0: none)\n' > "$dat"

# median low high of the numbers on standard input, one a line
stats() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) exit 1; m = NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.3g %.3g %.3g\n", m, a[1], a[NR]}'; }
# record LABEL AIM BETTER VALUES...: one ratio line in the table and on screen
record() {
  local label=$1 aim=$2 better=$3
  shift 3
  local s
  s=$(printf '%s\n' "$@" | grep . | stats) || { echo "no figure for $label" >&2; return 0; }
  printf '"%s" %s %s %s\n' "$label" "$s" "$aim" "$better" >> "$dat"
  read -r m lo hi <<<"$s"
  printf 'RATIO %-48s %s (%s..%s) over %d runs\n' "$label" "$m" "$lo" "$hi" "$#"
}

echo "== system call cost (no ratio: the floor under the per-request figures)"
"$build/syscall_cost"
echo "== TLS record cost (no ratio: OpenSSL's floor under the tunnel's TLS work)"
"$build/tls_record_cost"
echo "== WebSocket framing cost (no ratio: masking a large body, warm and cold)"
"$build/ws_mask_cost"
echo "== relay floor (no ratio: the kernel's floor under the agent's CPU per small request)"
"$build/relay_floor" 5 4 1000
"$build/relay_floor" 5 1 0

echo "== control-plane calls: connection reuse"
reuse=()
for _ in $(seq 1 "$runs"); do
  "$build/call_reuse" | tee "$out/call_reuse.txt"
  reuse+=("$(awk '/^pooled/ {p = $3} /^fresh/ {f = $5} END {if (f > 0) printf "%.3f", p / f}' "$out/call_reuse.txt")")
done
record "control-plane calls: reuse vs fresh" 0 1 "${reuse[@]}"

echo "== start-up time and memory"
version=() status=()
for _ in $(seq 1 "$runs"); do
  STARTUP_CSV=$out/startup.csv bash bench/startup.sh "$build"
  version+=("$(awk -F, '$1 == "/bin/true" {t = $4} $1 ~ / version$/ {v = $4} END {printf "%.3f", v / t}' "$out/startup.csv")")
  status+=("$(awk -F, '$1 == "/bin/true" {t = $4} $1 ~ / status$/ {v = $4} END {printf "%.3f", v / t}' "$out/startup.csv")")
done
record "quorvane version time vs /bin/true" 3 -1 "${version[@]}"
record "quorvane status time vs /bin/true" 0 -1 "${status[@]}"

echo "== multiplexer throughput"
one=() four=()
for _ in $(seq 1 "$runs"); do
  "$build/mux_throughput" | tee "$out/mux.txt"
  one+=("$(awk '/^mux, 1 stream/ {for (i = 1; i <= NF; ++i) if ($(i+1) == "raw") print substr($i, 1, length($i) - 1)}' "$out/mux.txt")")
  four+=("$(awk '/^mux, 4 streams/ {for (i = 1; i <= NF; ++i) if ($(i+1) == "raw") print substr($i, 1, length($i) - 1)}' "$out/mux.txt")")
done
record "multiplexer, 1 stream vs raw socket" 0.7 1 "${one[@]}"
record "multiplexer, 4 streams vs raw socket" 0.7 1 "${four[@]}"

echo "== tunnel forwarding against direct access"
fsmall=() fbig=()
for _ in $(seq 1 "$runs"); do
  "$build/tunnel_forward" | tee "$out/forward.txt"
  fsmall+=("$(awk '/tunnelled/ && /req\/s/ {print $NF}' "$out/forward.txt")")
  fbig+=("$(awk '/tunnelled/ && /MB\/s/ {print $NF}' "$out/forward.txt")")
done
record "tunnel forwarding, small, vs direct" 0 1 "${fsmall[@]}"
record "tunnel forwarding, 8 MiB, vs direct" 0 1 "${fbig[@]}"

echo "== the tunnel end to end (gateway stand-in, wrk) against direct access"
RATIOS=$dat bash bench/tunnel_e2e.sh "$build" "$runs"

echo "== the tunnel agent against an independent Go agent, same gateway, same run"
if command -v go > /dev/null && command -v wrk > /dev/null && command -v nginx > /dev/null; then
  RATIOS=$dat bash bench/tunnel_anchor.sh "$build" "$runs"
  echo "== the floor through the same anchor (no ratio: an agent doing only the wire's work)"
  ROUNDS=$runs bash bench/anchor_builds.sh "$build/floor_agent"
else
  echo "skipped: the anchor needs go, wrk and nginx (scripts/setup.sh installs them)"
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "== files-serve against nginx and dd"
  down=() up=()
  for _ in $(seq 1 "$runs"); do
    bash bench/files_serve.sh "$build" | tee "$out/files.txt"
    down+=("$(awk '/^download 64 MiB/ {print $NF}' "$out/files.txt")")
    up+=("$(awk '/^upload 64 MiB/ {for (i = 1; i <= NF; ++i) if ($i == "conv=fsync") {v = $(i+1); sub(/\(.*/, "", v); print v}}' "$out/files.txt")")
  done
  record "files-serve 64 MiB download vs nginx" 1 1 "${down[@]}"
  record "files-serve 64 MiB upload vs dd" 0.8 1 "${up[@]}"
else
  echo "== files-serve: skipped (needs root for a private network namespace)"
fi

if command -v gnuplot > /dev/null; then
  gnuplot -e "dat='$dat'; png='$out/ratios.png'" scripts/bench_chart.gp
  echo "chart: $out/ratios.png"
else
  echo "chart: skipped (gnuplot is not installed; scripts/setup.sh installs it)"
fi
