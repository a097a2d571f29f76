#!/usr/bin/env bash
# Filled in by the stand-in work: enroll, approve, status, config.
set -euo pipefail
echo "demo not ready" >&2
exit 1
