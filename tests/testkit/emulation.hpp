// Running the tests of a cross build under user-mode emulation
// (qemu-aarch64-static on an x86-64 machine, for example). The run sets
// QUORVANE_TEST_EMULATOR to the emulator program; without it every helper
// here is a no-op and the tests run natively.
//
// An emulated process can start programs of the machine (curl, ip, unshare)
// as usual, but not programs of its own architecture: the kernel does not
// know their format unless binfmt_misc is set up for them. spawnArgv puts
// the emulator in front of such programs so that the test kit starts the
// built agent and stand-in the same way natively and under emulation.
//
// What user-mode emulation cannot do (it emulates one process's
// instructions and system calls, not a machine) is skipped with a reason:
// QUORVANE_SKIP_UNDER_EMULATION("why") in a test body or SetUp, and
// QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2() where the share root is
// used: emulators before QEMU 8 answer openat2(2) with ENOSYS. Natively
// neither skips.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::testkit {

inline constexpr const char* kEmulatorEnv = "QUORVANE_TEST_EMULATOR";

// The emulator program named by QUORVANE_TEST_EMULATOR; empty when the tests
// run natively (unset or empty variable).
std::string emulator();

// True when the tests run under user-mode emulation.
inline bool underEmulation() { return !emulator().empty(); }

// True when `path` is an ELF program built for the architecture of this
// test program.
bool builtForThisArchitecture(const std::string& path);

// True when openat2(2) is implemented by the kernel, or by the emulator
// the test runs under.
bool openat2Implemented();

// argv unchanged natively; under emulation, with the emulator in front when
// argv[0] is a program built for this test's architecture.
std::vector<std::string> spawnArgv(const std::vector<std::string>& argv);

}  // namespace quorvane::testkit

// Skips the current test under user-mode emulation, printing the reason.
#define QUORVANE_SKIP_UNDER_EMULATION(why)                                                    \
  do {                                                                                        \
    if (::quorvane::testkit::underEmulation())                                                \
      GTEST_SKIP() << "cannot run under user-mode emulation (" << ::quorvane::testkit::emulator() \
                   << "): " << (why);                                                         \
  } while (false)

// Skips the current test when it runs under an emulator that lacks
// openat2(2), which every access to a share root goes through.
#define QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2()                                       \
  do {                                                                                        \
    if (::quorvane::testkit::underEmulation() && !::quorvane::testkit::openat2Implemented())  \
      GTEST_SKIP() << "cannot run under user-mode emulation (" << ::quorvane::testkit::emulator() \
                   << "): it does not implement openat2, which confines the share root";      \
  } while (false)
