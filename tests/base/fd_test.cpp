#include "internal/base/fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "internal/base/sys_error.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
};

TEST(Fd, ClosesOnceAndHandsOver) {
  Pipe p;
  const int r = p.read.get();
  {
    Fd moved(std::move(p.read));
    EXPECT_FALSE(p.read);
    EXPECT_EQ(moved.get(), r);
    EXPECT_TRUE(isOpen(r));
    Fd other;
    other = std::move(moved);
    EXPECT_TRUE(isOpen(r));
  }
  EXPECT_FALSE(isOpen(r));  // closed by the last owner only

  const int w = p.write.get();
  {
    Fd owner(std::move(p.write));
    EXPECT_EQ(owner.release(), w);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(isOpen(w));  // released: not closed
  Fd again(w);
  EXPECT_TRUE(again.close().has_value());
  EXPECT_FALSE(isOpen(w));
  EXPECT_TRUE(again.close().has_value());  // nothing left to close
}

TEST(Fd, AssigningClosesTheOldDescriptor) {
  Pipe p;
  const int r = p.read.get();
  p.read = std::move(p.write);
  EXPECT_FALSE(isOpen(r));
  EXPECT_TRUE(isOpen(p.read.get()));
}

TEST(Fd, CloseReportsTheSentence) {
  Fd bogus(1 << 20);  // far above any open descriptor
  auto r = bogus.close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "close: Bad file descriptor");
  EXPECT_FALSE(bogus);
}

TEST(ReadAll, CollectsPiecesUpToTheEndOrTheBound) {
  for (std::size_t bound : {std::size_t{0}, std::size_t{5}, std::size_t{13}, std::size_t{64}}) {
    Pipe p;
    std::thread writer([fd = p.write.release()] {
      // Several writes, so that the reader sees several short reads.
      for (const char* piece : {"hello", ", ", "pipe", "!", "!"}) {
        EXPECT_TRUE(writeAll(fd, std::string_view(piece)).has_value());
        ::usleep(2000);
      }
      ::close(fd);
    });
    std::string buf(bound, '\0');
    auto n = readAll(p.read.get(), buf);
    writer.join();
    ASSERT_TRUE(n.has_value()) << bound;
    EXPECT_EQ(buf.substr(0, *n), std::string("hello, pipe!!").substr(0, bound)) << bound;
  }
}

TEST(ReadAll, ReportsTheErrno) {
  Pipe p;
  char buf[4];
  auto n = readAll(p.write.get(), buf);  // the write end cannot be read
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), EBADF);
}

TEST(WriteAll, ContinuesAfterAShortWriteAndReportsTheFailure) {
  // A file size limit makes the kernel write only what fits, then refuse
  // the rest: the caller learns the errno of the refusal, and every byte
  // that fits is in the file. In a child, so the limit stays there.
  testkit::TempDir tmp;
  const std::string path = (tmp / "limited").string();
  auto got = testkit::inChild([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!writeAll(fd.get(), std::string(60, 'a'))) return "the first write failed";
    auto r = writeAll(fd.get(), std::string(60, 'b'));
    return r ? "the second write succeeded" : sysReason(r.error());
  });
  EXPECT_EQ(got, sysReason(EFBIG));
  EXPECT_EQ(testkit::readFile(path), std::string(60, 'a') + std::string(40, 'b'));
}

TEST(SysError, NamesOperationSubjectAndTheSystemsReason) {
  EXPECT_EQ(sysError("open", "/x/device.json", ENOENT).error().message,
            "open /x/device.json: No such file or directory");
  EXPECT_EQ(sysError("write", "", ENOSPC).error().message, "write: No space left on device");
  EXPECT_EQ(sysError("read", "/dev/zero", "Not a regular file").error().message,
            "read /dev/zero: Not a regular file");
  EXPECT_EQ(sysError("listen tcp", "10.203.0.1:8090",
                     boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category()))
                .error()
                .message,
            "listen tcp 10.203.0.1:8090: Cannot assign requested address");
}

}  // namespace
}  // namespace quorvane
