#!/usr/bin/env bash
# Builds and runs every benchmark in bench/ and prints their figures.
#   scripts/bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
ninja -C "$build" call_reuse mux_throughput tunnel_forward
echo "== control-plane calls: connection reuse"
"$build/call_reuse"
echo "== start-up time and memory"
bash bench/startup.sh "$build"
echo "== multiplexer throughput"
"$build/mux_throughput"
echo "== tunnel forwarding against direct access"
"$build/tunnel_forward"
echo "== the tunnel end to end (gateway stand-in, wrk) against direct access"
bash bench/tunnel_e2e.sh "$build" 3
if [ "$(id -u)" -eq 0 ]; then
  echo "== files-serve against nginx and dd"
  bash bench/files_serve.sh "$build"
else
  echo "== files-serve: skipped (needs root for a private network namespace)"
fi
