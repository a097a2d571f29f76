# shellcheck shell=bash
# Sourced by bench/tunnel_anchor.sh and bench/anchor_builds.sh: the anchor's
# figures of one run, and the median both summaries take.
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

# The awk function med(a, n): the median of a[1..n], which it sorts in
# place (a[1] and a[n] are then the range). For the summaries' awk programs.
# shellcheck disable=SC2034 # used by the scripts that source this file
awk_med='
  function med(a, n,    i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) {t = a[i]; a[i] = a[j]; a[j] = t}
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }'
