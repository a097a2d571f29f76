#include "tests/testkit/emulation.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvane::testkit {

namespace {

// The ELF machine this program was compiled for.
constexpr int kOwnMachine =
#if defined(__aarch64__)
    EM_AARCH64;
#elif defined(__x86_64__)
    EM_X86_64;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
    EM_RISCV;
#else
    EM_NONE;
#endif

}  // namespace

std::string emulator() {
  const char* e = std::getenv(kEmulatorEnv);
  return e == nullptr ? std::string() : std::string(e);
}

bool builtForThisArchitecture(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // e_ident, e_type and e_machine sit at the same offsets in 32- and
  // 64-bit headers; e_machine is in the file's own byte order.
  unsigned char head[EI_NIDENT + 4] = {};
  const bool whole = ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  if (!whole || std::memcmp(head, ELFMAG, SELFMAG) != 0) return false;
  const unsigned lo = head[EI_NIDENT + 2], hi = head[EI_NIDENT + 3];
  const int machine = static_cast<int>(head[EI_DATA] == ELFDATA2MSB ? (lo << 8) | hi : (hi << 8) | lo);
  return kOwnMachine != EM_NONE && machine == kOwnMachine;
}

bool openat2Implemented() {
  // A call that cannot succeed (no path, no settings): a kernel that knows
  // the call refuses the arguments (EFAULT, EINVAL), one that does not
  // answers ENOSYS.
  const long r = ::syscall(SYS_openat2, AT_FDCWD, nullptr, nullptr, 0);
  return !(r < 0 && errno == ENOSYS);
}

std::vector<std::string> spawnArgv(const std::vector<std::string>& argv) {
  const std::string emu = emulator();
  if (emu.empty() || argv.empty() || !builtForThisArchitecture(argv[0])) return argv;
  std::vector<std::string> out;
  out.reserve(argv.size() + 1);
  out.push_back(emu);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace quorvane::testkit
