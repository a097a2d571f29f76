#!/usr/bin/env bash
# The arm64 (aarch64) build of the agent, cross-compiled on this machine
# with Debian's cross toolchain and run under user-mode emulation
# (qemu-aarch64-static). One build folder serves the package and the tests,
# so the tests run the very code that is packaged; it is configured with
# Debian's hardening flags for arm64.
#
#   scripts/arm64.sh package BUILD_DIR       quorvane_<version>_arm64.deb, checked
#   scripts/arm64.sh test BUILD_DIR          every test under emulation
#   scripts/arm64.sh demo BUILD_DIR NATIVE_BUILD_DIR
#                                            the demo with the arm64 agent under
#                                            emulation and the native stand-in
#
# The packages come from `scripts/setup.sh arm64`. Builds run niced with
# JOBS parallel jobs (default 2).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
jobs=${JOBS:-2}
export DEB_HOST_ARCH=arm64

usage() {
  echo "usage: scripts/arm64.sh package|test BUILD_DIR, or scripts/arm64.sh demo BUILD_DIR NATIVE_BUILD_DIR" >&2
  exit 2
}
[ $# -ge 2 ] || usage
what=$1
build=$2

qemu=$(command -v qemu-aarch64-static || true)
if [ -z "$qemu" ]; then
  echo "arm64: qemu-aarch64-static is not installed; run scripts/setup.sh arm64" >&2
  exit 1
fi

# Configures the cross build with Debian's hardening flags for arm64
# (dpkg-buildflags reads DEB_HOST_ARCH), the same recipe as the amd64
# package's build.
configure() {
  local flags="DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get"
  (cd "$root" && nice -n 10 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DQUORVANE_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    "-DCMAKE_CXX_FLAGS=$(env $flags CPPFLAGS) $(env $flags CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(env $flags LDFLAGS)" >/dev/null)
}

compile() {
  nice -n 10 cmake --build "$build" -j "$jobs" --target "$@"
}

case $what in
  package)
    configure
    compile quorvane quorvane_package_files
    rm -f "$build"/quorvane_*_arm64.deb
    # dpkg-shlibdeps computes Depends from the arm64 libraries
    # (DEB_HOST_ARCH), and the binary is stripped with the cross strip.
    (cd "$build" && cpack -G DEB >/dev/null)
    bash "$root/packaging/check-deb.sh" "$build"/quorvane_*_arm64.deb arm64
    ls "$build"/quorvane_*_arm64.deb
    ;;
  test)
    configure
    # The agent first, then the stand-in and the test programs.
    compile quorvane
    compile all
    # CTest starts each test program through the emulator; the test kit
    # starts the built agent and stand-in through it too, and skips with a
    # reason what user-mode emulation cannot do.
    export QUORVANE_TEST_EMULATOR=$qemu
    (cd "$build" && nice -n 10 ctest --output-on-failure -j "$jobs")
    ;;
  demo)
    [ $# -eq 3 ] || usage
    native=$(cd "$3" && pwd)
    configure
    compile quorvane
    # demo.sh runs BUILD/quorvane and BUILD/quorvane-devplane: here the
    # first starts the arm64 agent under the emulator, the second is the
    # native stand-in.
    bin=$(mktemp -d)
    trap 'rm -rf "$bin"' EXIT
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$qemu" "$(cd "$build" && pwd)/quorvane" >"$bin/quorvane"
    chmod 0755 "$bin/quorvane"
    ln -s "$native/quorvane-devplane" "$bin/quorvane-devplane"
    echo "arm64: $("$bin/quorvane" version) ($(file -b "$build/quorvane" | cut -d, -f1-2)), under $qemu"
    bash "$here/demo.sh" "$bin"
    ;;
  *) usage ;;
esac
