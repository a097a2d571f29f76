# Cross build for 64-bit ARM Linux (Debian arm64) on another Debian machine:
# Debian's cross compiler (crossbuild-essential-arm64) and the multiarch
# arm64 development packages (libssl-dev:arm64 and the rest), whose headers
# and libraries live beside the host's under /usr/include/aarch64-linux-gnu
# and /usr/lib/aarch64-linux-gnu. There is no separate sysroot.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Programs built here run on this machine under qemu-user-static; CTest and
# the test discovery start them through CMAKE_CROSSCOMPILING_EMULATOR. The
# arm64 dynamic loader and libraries come from the multiarch packages, so the
# emulator needs no library prefix: run-time loading of libcurl and
# libsystemd finds them in /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The Debian architecture of the package (packaging/package.cmake).
set(QUORVANE_DEB_ARCH arm64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Only the arm64 libraries and CMake packages: the host's x86_64 ones under
# /usr/lib/x86_64-linux-gnu must never be picked up.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(QUORVANE_QEMU qemu-aarch64-static)
if(QUORVANE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_QEMU})
endif()
# Tests are listed when CTest runs, under the emulator, not after each link.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
