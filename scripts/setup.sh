#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# when any is missing. As root it installs them with apt-get; otherwise it
# prints the exact command to run and stops.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates libsystemd-dev
  dpkg-dev file
  libgtest-dev libgmock-dev libbenchmark-dev
  wireguard-tools curl iproute2 util-linux procps
  nginx-light wrk hyperfine gnuplot-nox
  clang-19 libclang-rt-19-dev
)

# --- group: units (make test-units) ---
# The container test of the package's systemd units needs only these.
if [ "${1:-}" = units ]; then
  packages=(systemd-container mmdebstrap util-linux iproute2 dpkg-dev)
fi
# --- end of group units ---

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

cmd="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo sh -c '$cmd'" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
