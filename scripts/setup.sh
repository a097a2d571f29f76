#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# when any is missing (`setup.sh arm64`: those of the arm64 cross build).
# As root it installs them with apt-get; otherwise it
# prints the exact command to run and stops.
set -euo pipefail

# ---- group arm64: the cross build of the arm64 package and its tests under
# emulation (make package-arm64, make test-arm64). Adds the arm64
# architecture to dpkg, then installs Debian's cross toolchain, the
# emulator and the arm64 development packages the build links; the
# run-time libraries (libcurl4, libsystemd0, libssl3) come with them. The
# native packages above are for the tools the tests run (curl, ip, unshare).
if [ "${1:-}" = arm64 ]; then
  arm64_packages=(
    crossbuild-essential-arm64 qemu-user-static
    libboost1.81-dev:arm64 libboost-json1.81-dev:arm64 libboost-url1.81-dev:arm64
    libssl-dev:arm64 libcurl4-openssl-dev:arm64 libsystemd-dev:arm64
    libgtest-dev:arm64 libgmock-dev:arm64
    lintian mandoc
  )
  arm64_missing=()
  for p in "${arm64_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      arm64_missing+=("$p")
    fi
  done
  [ ${#arm64_missing[@]} -eq 0 ] && exit 0
  cmd="dpkg --add-architecture arm64 && apt-get update && apt-get install -y --no-install-recommends ${arm64_packages[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages for the arm64 build. Install them with:" >&2
    echo "  sudo sh -c '$cmd'" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture arm64
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${arm64_packages[@]}"
  exit 0
fi
# ---- end of group arm64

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
