# shellcheck shell=bash
# Sourced by bench/tunnel_anchor.sh and bench/anchor_builds.sh.
#
# figures FILE: "rps p50 p99 mbs rss cpu_small cpu_big" from the table of
# one run of the anchor's run.sh; fails when the table is incomplete.
figures() {
  awk '
    /^13 B file req\/s/   {rps = $(NF-1)}
    /^13 B file p50 ms/   {p50 = $(NF-1)}
    /^13 B file p99 ms/   {p99 = $(NF-1)}
    /^8 MiB file MB\/s/   {mbs = $(NF-1)}
    /^agent peak RSS MiB/ {rss = $NF}
    /^agent CPU us\/req/  {cs = $NF}
    /^agent CPU ms\/req/  {cb = $NF}
    END {if (rps == "" || cs == "") exit 1; print rps, p50, p99, mbs, rss, cs, cb}' "$1"
}
