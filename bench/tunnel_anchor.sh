#!/usr/bin/env bash
# The tunnel agent against an independent agent written in Go, through the
# same independent Go gateway, in the same run: the anchor at
# ../shared/anchors/tunnelbench (TUNNELBENCH to point elsewhere), which runs
# wrk against nginx directly and through gateway -> WebSocket/TLS ->
# multiplexer -> agent -> nginx.
#
#   bench/tunnel_anchor.sh [build-dir] [runs]     (default: build, 3)
#
# Each run measures the Go agent and then ours, back to back. Prints each
# agent's figures per run (CPU per small request and per 8 MiB answer,
# req/s, p50 and p99 of small answers, MB/s of 8 MiB answers, peak memory),
# then the median and range of each figure and of the ratio ours / Go.
# With RATIOS set, the ratios' medians, ranges and aims are appended to
# that file (the format of scripts/bench.sh).
# Needs golang-go, golang-github-hashicorp-yamux-dev,
# golang-github-gorilla-websocket-dev, wrk, nginx-light and curl
# (scripts/setup.sh bench).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-build}")
runs=${2:-3}
anchor=${TUNNELBENCH:-$here/../shared/anchors/tunnelbench}
[ -f "$anchor/run.sh" ] || { echo "tunnel_anchor: no anchor at $anchor (set TUNNELBENCH)" >&2; exit 1; }
out=$build/bench/anchor
mkdir -p "$out"
rm -f "$out"/*.txt

# shellcheck source=bench/anchor_figures.sh
. "$here/bench/anchor_figures.sh"

for i in $(seq 1 "$runs"); do
  for agent in go ours; do
    f=$out/$agent.$i.txt
    if [ "$agent" = go ]; then
      bash "$anchor/run.sh" > "$f" 2>&1 || { cat "$f" >&2; exit 1; }
    else
      AGENT_CMD="$build/quorvane"' tunnel -id $TUNNEL_ID -local $LOCAL -state $STATE' \
        bash "$anchor/run.sh" > "$f" 2>&1 || { cat "$f" >&2; exit 1; }
    fi
    echo "-- run $i, $agent agent"
    grep -v '^tunnelbench: files kept' "$f"
    figures "$f" > "$out/$agent.$i.fig" || { echo "tunnel_anchor: no figures in $f" >&2; exit 1; }
  done
done

# The summary: per figure, each agent's median (range) and ours / Go.
awk -v runs="$runs" -v ratios="${RATIOS:-}" "$awk_med"'
  function lo(a, n,    i, m) {m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m}
  function hi(a, n,    i, m) {m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m}
  {
    split(FILENAME, p, "/"); split(p[length(p)], q, "."); who = q[1]; run = q[2]
    for (k = 1; k <= NF; k++) v[who, run, k] = $k
  }
  END {
    split("req/s small|p50 ms small|p99 ms small|MB/s 8 MiB|peak RSS MiB|CPU us per small request|CPU ms per 8 MiB answer", name, "|")
    split("0 0 0 1.3 0 0.3 0", aim, " ")
    split("1 -1 -1 1 -1 -1 -1", better, " ")
    printf "%-26s %22s %22s %22s\n", "tunnel agents, " runs " runs", "Go agent", "quorvane", "quorvane / Go"
    for (k = 1; k <= 7; k++) {
      for (r = 1; r <= runs; r++) {g[r] = v["go", r, k]; o[r] = v["ours", r, k]; x[r] = g[r] ? o[r] / g[r] : 0}
      gm = med(g, runs); gl = lo(g, runs); gh = hi(g, runs)
      om = med(o, runs); ol = lo(o, runs); oh = hi(o, runs)
      xm = med(x, runs); xl = lo(x, runs); xh = hi(x, runs)
      printf "%-26s %8.4g (%5.4g-%-5.4g) %8.4g (%5.4g-%-5.4g) %8.3f (%.3f-%.3f)\n", name[k], gm, gl, gh, om, ol, oh, xm, xl, xh
      if (ratios != "") printf "\"tunnel vs Go agent: %s\" %.3g %.3g %.3g %s %s\n", name[k], xm, xl, xh, aim[k], better[k] >> ratios
    }
  }' $(for i in $(seq 1 "$runs"); do echo "$out/go.$i.fig" "$out/ours.$i.fig"; done)
