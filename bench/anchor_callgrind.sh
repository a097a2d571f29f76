#!/usr/bin/env bash
# Instructions per small request of one agent through the anchor's Go
# gateway (../shared/anchors/tunnelbench, TUNNELBENCH to point elsewhere),
# counted by callgrind over the whole small-answer phase (wrk -c4, 5 s),
# in total and per library. Instruction counts do not move with the host's
# load, so two builds can be compared on a busy machine; the agent runs
# about 30 times slower under callgrind, so fewer requests fall in the
# phase and more of them share a wake-up than in the timed runs.
#
#   bench/anchor_callgrind.sh AGENT
#
# AGENT is an agent binary taking the agent's command line: build/quorvane,
# build/floor_agent.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
anchor=${TUNNELBENCH:-$here/../shared/anchors/tunnelbench}
[ -f "$anchor/run.sh" ] || { echo "anchor_callgrind: no anchor at $anchor (set TUNNELBENCH)" >&2; exit 1; }
if [ $# -ne 1 ] || [ ! -x "$1" ]; then echo "usage: bench/anchor_callgrind.sh AGENT" >&2; exit 2; fi
command -v valgrind >/dev/null || { echo "anchor_callgrind: valgrind is missing (bash scripts/setup.sh bench)" >&2; exit 1; }
agent=$(realpath "$1")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export PUB_PORT=${PUB_PORT:-$((40000 + RANDOM % 20000))} DURATION=5s
# Instrumentation on while wrk runs the small phase through the tunnel.
(
  w=
  for _ in $(seq 3000); do
    w=$(pgrep -f "wrk .*-d5s.*:$PUB_PORT/small.txt" | head -1) || true
    [ -n "$w" ] && break
    sleep 0.05
  done
  [ -n "$w" ] || exit 0
  v=$(pgrep -f "callgrind-out-file=$out/cg" | head -1)
  callgrind_control -i on "$v" >/dev/null 2>&1
  while kill -0 "$w" 2>/dev/null; do sleep 0.05; done
  callgrind_control -i off "$v" >/dev/null 2>&1
  callgrind_control -d "$v" >/dev/null 2>&1
) &
# The anchor expands $TUNNEL_ID, $LOCAL and $STATE itself.
# shellcheck disable=SC2016
AGENT_CMD="valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$out/cg $agent"' tunnel -id $TUNNEL_ID -local $LOCAL -state $STATE' \
  timeout 600 bash "$anchor/run.sh" >"$out/run.txt" 2>&1 || { cat "$out/run.txt" >&2; exit 1; }
wait
rate=$(awk '/^13 B file req\/s/{print $NF == "" ? 0 : $(NF-1)}' "$out/run.txt")
dumps=("$out"/cg.*)
dump=${dumps[0]}
callgrind_annotate --threshold=100 "$dump" 2>/dev/null | awk -v rate="$rate" -v name="$1" '
  /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1; next }
  total && /\[[^]]*\]$/ {
    match($0, /\[[^]]*\]$/); lib = substr($0, RSTART + 1, RLENGTH - 2)
    # A bracket without a path names a clone of a function, not its library.
    if (lib !~ /\//) lib = "(library not named)"
    n = $1; gsub(",", "", n); sub(/.*\//, "", lib); by[lib] += n
  }
  END {
    reqs = rate * 5
    printf "%s: %.0f req/s under callgrind, about %d requests\n", name, rate, reqs
    printf "instructions per small request: %.0f\n", total / reqs
    for (l in by) if (by[l] / reqs >= 500) printf "  %-28s %8.0f\n", l, by[l] / reqs
  }'
