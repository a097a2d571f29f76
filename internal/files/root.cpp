#include "internal/files/root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/sys_error.hpp"

namespace quorvane::files {

namespace {

// The folder part of a share path: "." for a name directly in the root.
std::string folderOf(std::string_view name) {
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(name.substr(0, slash));
}

// Resolves `name` below `dirfd`. EXDEV (the path tried to leave the
// root) and ELOOP on a magic link are reported as a missing name.
int openBeneath(int dirfd, const std::string& name, std::uint64_t flags) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // Bounded: EAGAIN comes from a rename racing the lookup (or a lease on
  // the file), and a flood of either must not hold a thread in a loop.
  int tries = 0;
  do {
    fd = syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 16);
  if (fd < 0 && errno == EXDEV) errno = ENOENT;
  return static_cast<int>(fd);
}

}  // namespace

Result<Root> Root::open(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return sysError("open", dir, errno);
  return Root(std::move(fd));
}

Result<Fd> Root::openRead(std::string_view name) const {
  // Locating with O_PATH opens nothing: the type is decided before any
  // real open can have an effect.
  Fd located(openBeneath(fd_.get(), std::string(name), O_PATH | O_CLOEXEC));
  if (!located) return sysError("open", name, errno);
  struct stat st {};
  if (::fstat(located.get(), &st) != 0) return located;  // the caller's fstat reports it
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return located;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
  // Reopening through /proc reaches exactly the file located, whatever has
  // happened to its name since.
  std::string self = "/proc/self/fd/" + std::to_string(located.get());
  Fd fd(::open(self.c_str(), flags));
  if (fd) return fd;
  if (errno != ENOENT) return sysError("open", name, errno);
  // No /proc: open the name again, and accept it only when it is still
  // the file located.
  fd = Fd(openBeneath(fd_.get(), std::string(name), flags));
  if (!fd) return sysError("open", name, errno);
  struct stat again {};
  if (::fstat(fd.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    return sysError("open", name, ENOENT);
  }
  return fd;
}

Result<std::pair<Fd, std::string>> Root::parentOf(std::string_view name) const {
  std::size_t slash = name.rfind('/');
  std::string dir = folderOf(name);
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  Fd fd(openBeneath(fd_.get(), dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sysError("open", dir, errno);
  return std::pair{std::move(fd), std::move(base)};
}

Result<Fd> Root::createExclusive(std::string_view name, mode_t mode) const {
  if (name.find('/') != std::string_view::npos) return sysError("create", name, EINVAL);
  Fd fd(::openat(fd_.get(), std::string(name).c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) return sysError("create", name, errno);
  return fd;
}

Result<struct stat> Root::lstat(std::string_view name) const {
  auto parent = parentOf(name);
  if (!parent) return std::unexpected(parent.error());
  struct stat st {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return sysError("lstat", name, errno);
  }
  return st;
}

Result<void> Root::mkdir(std::string_view name, mode_t mode) const {
  auto parent = parentOf(name);
  if (!parent) return std::unexpected(parent.error());
  if (::mkdirat(parent->first.get(), parent->second.c_str(), mode) != 0) {
    return sysError("mkdir", name, errno);
  }
  return {};
}

Result<void> Root::link(std::string_view from, std::string_view to) const {
  auto a = parentOf(from);
  if (!a) return std::unexpected(a.error());
  auto b = parentOf(to);
  if (!b) return std::unexpected(b.error());
  if (::linkat(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str(), 0) != 0) {
    return sysError("link", to, errno);
  }
  step("link", to);
  return {};
}

Result<void> Root::remove(std::string_view name) const {
  auto parent = parentOf(name);
  if (!parent) return std::unexpected(parent.error());
  int dfd = parent->first.get();
  if (::unlinkat(dfd, parent->second.c_str(), 0) == 0) {
    step("remove", name);
    return {};
  }
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(dfd, parent->second.c_str(), AT_REMOVEDIR) == 0) {
      step("remove", name);
      return {};
    }
    if (errno != ENOTDIR) err = errno;
  }
  return sysError("remove", name, err);
}

Result<void> Root::syncFolderOf(std::string_view name) const {
  std::string dir = folderOf(name);
  // fsync needs a real descriptor: the O_PATH handles of parentOf() refuse it.
  Fd fd(openBeneath(fd_.get(), dir, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  if (!fd) return sysError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return sysError("sync", dir, errno);
  step("sync", dir);
  return {};
}

}  // namespace quorvane::files
