#!/usr/bin/env bash
# Builds of our agent against each other through the anchor's Go gateway
# (../shared/anchors/tunnelbench, TUNNELBENCH to point elsewhere): one run
# of its run.sh per build in turn, ROUNDS times (default 3), so that the
# host's load moves every build alike. For the steps that bench/README.md
# gives as "alternating anchor runs".
#
#   bench/anchor_builds.sh BUILD-DIR BUILD-DIR...
#
# Each BUILD-DIR holds a `quorvane`; a build may also be an executable file
# run in its place (a wrapper that sets an environment variable, say, or
# build/floor_agent), and `go` names the anchor's own Go agent.
# Prints each run's figures, then per build the median and range of: CPU
# per small request (µs), CPU per 8 MiB answer (ms), MB/s of 8 MiB
# answers, req/s of small answers and peak RSS (MiB).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
anchor=${TUNNELBENCH:-$here/../shared/anchors/tunnelbench}
rounds=${ROUNDS:-3}
[ -f "$anchor/run.sh" ] || { echo "anchor_builds: no anchor at $anchor (set TUNNELBENCH)" >&2; exit 1; }
[ $# -ge 1 ] || { echo "usage: bench/anchor_builds.sh BUILD-DIR BUILD-DIR..." >&2; exit 2; }
# shellcheck source=bench/anchor_figures.sh
. "$here/bench/anchor_figures.sh"

names=("$@")
bins=()
for b in "$@"; do
  if [ "$b" = go ]; then bins+=(go); continue; fi
  if [ -d "$b" ]; then b=$b/quorvane; fi
  [ -x "$b" ] || { echo "anchor_builds: no agent at $b" >&2; exit 1; }
  bins+=("$(realpath "$b")")
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for r in $(seq 1 "$rounds"); do
  for k in "${!bins[@]}"; do
    f=$out/run.$k.$r.txt
    # The anchor picks free ports at random; a collision with a port still
    # in TIME_WAIT ends a run at once, so such a run is tried once more.
    # shellcheck disable=SC2016 # expanded by run.sh
    cmd="${bins[k]}"' tunnel -id $TUNNEL_ID -local $LOCAL -state $STATE'
    [ "${bins[k]}" = go ] && cmd=
    for attempt in 1 2; do
      if AGENT_CMD=$cmd bash "$anchor/run.sh" > "$f" 2>&1; then break; fi
      [ "$attempt" = 2 ] && { cat "$f" >&2; exit 1; }
    done
    figures "$f" > "$out/fig.$k.$r" || { echo "anchor_builds: no figures in $f" >&2; exit 1; }
    read -r rps _ _ mbs rss cs cb < "$out/fig.$k.$r"
    printf 'round %s  %-40s %7s us/req %6s ms/8MiB %5s MB/s %6s req/s %5s MiB  load %s\n' \
      "$r" "${names[k]}" "$cs" "$cb" "$mbs" "$rps" "$rss" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done

echo "medians (range) over $rounds rounds"
for k in "${!bins[@]}"; do
  cat "$out"/fig."$k".* | awk -v name="${names[k]}" "$awk_med"'
    {n++; cs[n] = $6; cb[n] = $7; mbs[n] = $4; rps[n] = $1; rss[n] = $5}
    END {
      mcs = med(cs, n); mcb = med(cb, n); mmbs = med(mbs, n); mrps = med(rps, n); mrss = med(rss, n)
      printf "%s\n  %.1f us/req (%.1f-%.1f)  %.2f ms/8MiB (%.2f-%.2f)  %d MB/s (%d-%d)  %d req/s (%d-%d)  %.1f MiB (%.1f-%.1f)\n", name,
        mcs, cs[1], cs[n], mcb, cb[1], cb[n], mmbs, mbs[1], mbs[n], mrps, rps[1], rps[n], mrss, rss[1], rss[n]
    }'
done
