#!/usr/bin/env bash
# Runs every fuzz target of BUILD (fuzz_<name>, built from fuzz/<name>.cpp)
# over its seed corpus fuzz/corpus/<name>/ and then for SECONDS more, one
# target at a time. New inputs go to a temporary directory, never into the
# repository; a crash keeps its input and log in the temporary directory
# (named in the output) and fails.
# Usage: scripts/fuzz.sh BUILD [SECONDS]
set -uo pipefail
build=${1:?usage: scripts/fuzz.sh BUILD [SECONDS]}
seconds=${2:-20}
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d /tmp/quorvane-fuzz.XXXXXX)"
passed=0
failed=0
for src in "$root"/fuzz/*.cpp; do
  name="$(basename "$src" .cpp)"
  bin="$build/fuzz_$name"
  seeds="$root/fuzz/corpus/$name"
  mkdir -p "$work/$name/new"
  # -timeout: one input may take at most 25 s (the targets bound their own
  # waits well below that); -rss_limit_mb bounds memory.
  if "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/$name/" "$work/$name/new" "$seeds" >"$work/$name.log" 2>&1; then
    runs="$(grep -a 'stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}')"
    echo "fuzz $name: ok, ${runs:-?} inputs"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED (log: $work/$name.log)"
    tail -n 40 "$work/$name.log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
if [ "$failed" -eq 0 ]; then
  rm -rf "$work"
  exit 0
fi
exit 1
