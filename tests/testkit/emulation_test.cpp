/*
 * Checks the emulation helpers against hand-made ELF headers, the running program and the built
 * agent. The fake programs are only header bytes written to a temporary folder, enough for the
 * architecture check but never started. Cases that depend on the emulator variable set it through
 * a scoped EnvGuard, so the value the whole run was started with is back for the tests that launch
 * real programs or probe the kernel.
 */
#include "tests/testkit/emulation.hpp"
#include "tests/testkit/built_paths.hpp"

#include <elf.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/testkit/env_guard.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane::testkit {
namespace {

// The ELF machine of this test program, read from its own header.
int ownMachine() {
  const std::string self = readFile("/proc/self/exe");
  // A file shorter than a full header yields EM_NONE, which the first test refuses with an
  // assertion before deriving other machine numbers from it.
  if (self.size() < sizeof(Elf64_Ehdr)) return EM_NONE;
  Elf64_Ehdr h;
  std::memcpy(&h, self.data(), sizeof h);
  return h.e_machine;
}

// The first bytes of an ELF file: magic, class, byte order, type, machine.
std::string elfHead(int machine, unsigned char order) {
  // EI_NIDENT + 4 bytes is exactly what builtForThisArchitecture reads, so one byte less would
  // count as cut short.
  std::string h(EI_NIDENT + 4, '\0');
  std::memcpy(h.data(), ELFMAG, SELFMAG);
  h[EI_CLASS] = ELFCLASS64;
  h[EI_DATA] = static_cast<char>(order);
  h[EI_VERSION] = EV_CURRENT;
  const unsigned m = static_cast<unsigned>(machine);
  const unsigned char lo = m & 0xff, hi = (m >> 8) & 0xff;
  h[EI_NIDENT] = ET_DYN;
  // The machine number is stored in the order the header declares: 183 (0x00b7) becomes b7 00 in
  // little-endian and 00 b7 in big-endian.
  h[EI_NIDENT + 2] = static_cast<char>(order == ELFDATA2MSB ? hi : lo);
  h[EI_NIDENT + 3] = static_cast<char>(order == ELFDATA2MSB ? lo : hi);
  // ET_DYN fits in one byte, written above at the little-endian position; big-endian needs it in
  // the second byte of the field.
  if (order == ELFDATA2MSB) std::swap(h[EI_NIDENT], h[EI_NIDENT + 1]);
  return h;
}

TEST(Emulation, RecognisesProgramsOfItsOwnArchitectureOnly) {
  const int own = ownMachine();
  ASSERT_NE(own, EM_NONE);
  const int other = own == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  // With x86-64 as own machine, 62 (0x003e) turns into 0x3e00, stored big-endian as 3e 00. A
  // reader that ignored the declared byte order would see 62 again and wrongly accept the file.
  const int swapped = ((own & 0xff) << 8) | ((own >> 8) & 0xff);
  TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    bool ours;
  } cases[] = {
      {"own, little-endian", elfHead(own, ELFDATA2LSB), true},
      {"own, big-endian", elfHead(own, ELFDATA2MSB), true},
      {"other machine", elfHead(other, ELFDATA2LSB), false},
      {"own number read in the wrong byte order", elfHead(swapped, ELFDATA2MSB), false},
      {"a script", "#!/bin/sh\nexit 0\n", false},
      {"cut short", elfHead(own, ELFDATA2LSB).substr(0, EI_NIDENT + 2), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const auto path = tmp / "program";
    writeFile(path, c.bytes);
    EXPECT_EQ(builtForThisArchitecture(path.string()), c.ours) << c.name;
  }
  EXPECT_FALSE(builtForThisArchitecture((tmp / "missing").string()));
  EXPECT_TRUE(builtForThisArchitecture("/proc/self/exe"));
  EXPECT_TRUE(builtForThisArchitecture(testkit::agentBin()));
}

TEST(Emulation, PutsTheEmulatorBeforeProgramsOfTheBuildOnly) {
  TempDir tmp;
  const auto ours = (tmp / "ours").string(), theirs = (tmp / "theirs").string();
  const int own = ownMachine();
  writeFile(ours, elfHead(own, ELFDATA2LSB));
  writeFile(theirs, elfHead(own == EM_AARCH64 ? EM_X86_64 : EM_AARCH64, ELFDATA2LSB));
  const std::vector<std::string> run = {ours, "version"}, other = {theirs, "-s"};
  {
    EnvGuard env;
    // A null value removes the variable, so this block covers the native case even when the suite
    // itself runs under an emulator.
    env.set(kEmulatorEnv, nullptr);
    EXPECT_FALSE(underEmulation());
    EXPECT_EQ(spawnArgv(run), run);
  }
  {
    EnvGuard env;
    env.set(kEmulatorEnv, "");
    EXPECT_FALSE(underEmulation());
    EXPECT_EQ(spawnArgv(run), run);
  }
  {
    EnvGuard env;
    env.set(kEmulatorEnv, "/usr/bin/qemu-test");
    EXPECT_TRUE(underEmulation());
    EXPECT_EQ(spawnArgv(run), (std::vector<std::string>{"/usr/bin/qemu-test", ours, "version"}));
    EXPECT_EQ(spawnArgv(other), other);
    // An empty command must come back before argv[0] is looked at, even with an emulator set.
    EXPECT_EQ(spawnArgv({}), std::vector<std::string>{});
  }
}

// The probe tells what a real confined open finds: natively the call
// works (the share root needs Linux 5.6); an emulator may lack it.
TEST(Emulation, Openat2ProbeAgreesWithARealCall) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  // Opening the current directory stays beneath the starting point, so RESOLVE_BENEATH gives no
  // reason to refuse it.
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  const bool works = fd >= 0;
  if (works) ::close(static_cast<int>(fd));
  EXPECT_EQ(openat2Implemented(), works);
  if (!underEmulation()) {
    EXPECT_TRUE(works) << "openat2 failed natively: " << std::strerror(errno);
  }
}

// The agent starts through the test kit natively and under emulation alike.
TEST(Emulation, StartsTheBuiltAgent) {
  const auto r = runProcess({testkit::agentBin(), "version"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Quorvane ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace quorvane::testkit
