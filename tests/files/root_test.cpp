// The share root where openat2(2) answers ENOSYS, as it does under
// systemd's RestrictSUIDSGID= (its filter refuses openat2 so that callers
// fall back to openat) and on kernels before 5.6: names still resolve
// inside the root and never outside it.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "internal/files/root.hpp"
#include "tests/testkit/emulation.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;

// The audit architecture of this program's system calls: the filter below
// matches call numbers only for it, since another architecture numbers its
// calls differently.
constexpr std::uint32_t kOwnAuditArch =
#if defined(__aarch64__)
    AUDIT_ARCH_AARCH64;
#elif defined(__x86_64__)
    AUDIT_ARCH_X86_64;
#else
#error "the seccomp filter of this test needs the audit architecture of this machine"
#endif

// Makes openat2 fail with ENOSYS in this process from now on.
bool refuseOpenat2() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOwnAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog {};
  prog.len = sizeof code / sizeof code[0];
  prog.filter = code;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Runs the checks in a child (the filter cannot be removed again) and
// returns its exit status: 0 when all held, else the number of the first
// check that failed. Without `filter` openat2 must already be missing.
int checksWithoutOpenat2(const fs::path& share, bool filter) {
  if (filter && !refuseOpenat2()) return 100;
  errno = 0;
  if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS) return 101;
  auto root = Root::open(share.string());
  if (!root) return 1;
  auto top = root->openRead(".");
  struct stat st {};
  if (!top || ::fstat(top->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return 2;
  auto file = root->openRead("a/b.txt");
  if (!file || readAll(file->get()) != "inside") return 3;
  auto viaLink = root->openRead("link");  // -> a/b.txt
  if (!viaLink || readAll(viaLink->get()) != "inside") return 4;
  auto viaDirLink = root->openRead("dirlink/b.txt");  // dirlink -> a/../a
  if (!viaDirLink || readAll(viaDirLink->get()) != "inside") return 5;
  for (const char* out : {"up", "abs", "up/secret.txt", "a/up2", "loop"}) {
    if (root->openRead(out)) return 6;
  }
  if (!root->mkdir("a/new", 0700) || !fs::is_directory(share / "a" / "new")) return 7;
  if (root->mkdir("up/new", 0700)) return 8;
  if (!root->lstat("link") || !S_ISLNK(root->lstat("link")->st_mode)) return 9;
  if (!root->syncFolderOf("a/b.txt")) return 10;
  return 0;
}

TEST(RootWithoutOpenat2, ResolvesInsideAndNeverOutside) {
  // A user-mode emulator keeps seccomp filters to itself (they would see its
  // own system calls); one without openat2 needs no filter to test the
  // fallback.
  const bool filter = !testkit::underEmulation() || testkit::openat2Implemented();
  if (filter) QUORVANE_SKIP_UNDER_EMULATION("it does not install seccomp filters, which make openat2 fail here");
  testkit::TempDir dir;
  const fs::path base = dir.path();
  const fs::path share = base / "share";
  fs::create_directories(share / "a");
  testkit::writeFile(base / "secret.txt", "outside");
  testkit::writeFile(share / "a" / "b.txt", "inside");
  fs::create_symlink("a/b.txt", share / "link");
  fs::create_symlink("a/../a", share / "dirlink");
  fs::create_symlink("..", share / "up");
  fs::create_symlink(base / "secret.txt", share / "abs");
  fs::create_symlink("../../secret.txt", share / "a" / "up2");
  fs::create_symlink("loop", share / "loop");

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(checksWithoutOpenat2(share, filter));
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && (done = ::waitpid(child, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not finish within 10 s";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
}

}  // namespace
}  // namespace quorvane::files
