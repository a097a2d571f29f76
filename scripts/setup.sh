#!/usr/bin/env bash
# Installs the Debian packages that the named groups need, when any is
# missing. As root it installs them with apt-get; otherwise it prints the
# exact command to run and stops.
#
#   scripts/setup.sh GROUP...
#
# Every group includes `build`, since each step starts by building. The
# Makefile's targets each name only the groups they use, so that `make demo`
# installs no test, fuzzing, benchmark or packaging tool.
set -euo pipefail

declare -A groups
# Compiling the agent and the stand-in, and running the demo with them
# (curl, wg and wg-quick, nginx as the local web application). JSON and URL
# are compiled from the headers of libboost1.81-dev.
groups[build]="g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libsystemd-dev ca-certificates
  curl wireguard-tools nginx-light"
# The test programs and what they run: openssl, ip and unshare for the
# files-serve network namespace, ps and kill for child processes.
groups[test]="libgtest-dev libgmock-dev openssl iproute2 util-linux procps"
# The libFuzzer targets.
groups[fuzz]="clang-19 libclang-rt-19-dev"
# The benchmarks, their load generators and chart, the Go anchor, and
# callgrind for counting instructions through it.
groups[bench]="wrk hyperfine gnuplot-nox golang-go valgrind
  golang-github-hashicorp-yamux-dev golang-github-gorilla-websocket-dev"
# The Debian package and its checks.
groups[package]="dpkg-dev file"
# The package's systemd units booted in a container (make test-units).
groups[units]="dpkg-dev file systemd-container mmdebstrap util-linux iproute2"
# The arm64 package cross-built and its tests under user-mode emulation
# (make package-arm64, make test-arm64): Debian's cross toolchain, the
# emulator and the arm64 development packages the build links (their
# run-time libraries come with them); the native test tools come from
# `test`. Packages named NAME:arm64 make this script add the architecture.
groups[arm64]="dpkg-dev file lintian mandoc crossbuild-essential-arm64 qemu-user-static
  libboost1.81-dev:arm64 libssl-dev:arm64 libcurl4-openssl-dev:arm64 libsystemd-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libgtest-dev libgmock-dev openssl iproute2 util-linux procps"

if [ $# -eq 0 ]; then
  echo "usage: scripts/setup.sh GROUP... (groups: ${!groups[*]})" >&2
  exit 2
fi
# shellcheck disable=SC2206 # the lists are words
packages=(${groups[build]})
for g in "$@"; do
  if [ -z "${groups[$g]+set}" ]; then
    echo "setup: unknown group $g (groups: ${!groups[*]})" >&2
    exit 2
  fi
  # shellcheck disable=SC2206 # the lists are words
  packages+=(${groups[$g]})
done
# Each package once, in order of first mention: `build` leads every list
# and may be named again, and some groups share tools.
declare -A seen
unique=()
for p in "${packages[@]}"; do
  [ -n "${seen[$p]+set}" ] && continue
  seen[$p]=1
  unique+=("$p")
done
packages=("${unique[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

cmd="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
case " ${missing[*]}" in *:arm64*) cmd="dpkg --add-architecture arm64 && $cmd" ;; esac
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo sh -c '$cmd'" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
case " ${missing[*]}" in
  *:arm64*) dpkg --add-architecture arm64 ;;
esac
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
