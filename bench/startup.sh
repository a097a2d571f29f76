#!/usr/bin/env bash
# Start-up cost of the agent: wall time (hyperfine) and peak resident set
# size (/usr/bin/time -v) of `quorvane version` and `quorvane status`, the
# latter against the local stand-in control plane, next to /bin/true.
#
#   bench/startup.sh [build-dir]      (default: build)
# With STARTUP_CSV set, hyperfine's figures also go to that CSV file.
set -euo pipefail

build=${1:-build}
bin=$(realpath "$build/quorvane")
plane=$(realpath "$build/quorvane-devplane")
work=$(mktemp -d)
trap 'kill "$plane_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

"$plane" -dir "$work/plane" > "$work/plane.out" 2>&1 &
plane_pid=$!
for _ in $(seq 1 300); do
  grep -qx ready "$work/plane.out" && break
  sleep 0.1
done
grep -qx ready "$work/plane.out" || { echo "the stand-in did not start" >&2; exit 1; }
api=$(awk '$1 == "api" {print $2}' "$work/plane.out")
admin=$(awk '$1 == "admin" {print $2}' "$work/plane.out")
ca=$(awk '$1 == "ca" {print $2}' "$work/plane.out")

export SSL_CERT_FILE=$ca XDG_CONFIG_HOME=$work/cfg
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY
# Enroll and approve one device so that `status` succeeds.
token=$(curl -sS -X POST "$admin/admin/tokens" | sed 's/.*"token":"\([^"]*\)".*/\1/')
printf '%s' "$token" | "$bin" enroll -server "$api" > /dev/null 2>&1
id=$(sed -n 's/^  "id": "\(.*\)",$/\1/p' "$work/cfg/quorvane/device.json")
curl -sS -X POST "$admin/admin/devices/$id/approve" > /dev/null
"$bin" status > /dev/null

# STARTUP_CSV, when set, receives hyperfine's table (median in column 4).
hyperfine -N --warmup 5 --runs 50 --style basic ${STARTUP_CSV:+--export-csv "$STARTUP_CSV"} \
  '/bin/true' "$bin version" "$bin status" 2>&1 | grep -v '^ *$'

echo
printf '%-18s %s\n' "command" "peak RSS (KiB)"
for label in true version status; do
  case $label in
    true) cmd=(/bin/true) ;;
    *) cmd=("$bin" "$label") ;;
  esac
  /usr/bin/time -v -o "$work/time.txt" "${cmd[@]}" > /dev/null 2>&1
  printf '%-18s %s\n' "$label" "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")"
done
