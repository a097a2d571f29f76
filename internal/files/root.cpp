#include "internal/files/root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include "internal/base/sys_error.hpp"

namespace quorvane::files {

namespace {

// The folder part of a share path: "." for a name directly in the root.
std::string folderOf(std::string_view name) {
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(name.substr(0, slash));
}

// Set once openat2(2) has answered ENOSYS: a kernel older than 5.6, or a
// system-call filter that refuses it so that callers fall back to openat(2)
// (systemd's RestrictSUIDSGID= does, as it cannot inspect openat2's flags).
std::atomic<bool> noOpenat2{false};

// The most symbolic links one resolution follows, as the kernel's limit.
constexpr int kMaxLinks = 40;

// openBeneath without openat2: walks `name` one segment at a time with
// openat(O_PATH | O_NOFOLLOW) from `dirfd`, keeping the directories walked
// through, so ".." returns to the directory it came from and never above
// `dirfd` (EXDEV). Symbolic links are read and their targets walked the
// same way; an absolute target is EXDEV. The last segment is opened with
// O_NOFOLLOW, so a link swapped in after the check fails (ELOOP) instead
// of being followed.
int openBeneathByHand(int dirfd, const std::string& name, std::uint64_t flags) {
  std::deque<std::string> rest;
  auto push = [&rest](std::string_view path, bool front) {
    std::vector<std::string> segs;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      std::string_view seg = path.substr(start, slash - start);
      if (!seg.empty() && seg != ".") segs.emplace_back(seg);
      start = slash + 1;
    }
    rest.insert(front ? rest.begin() : rest.end(), segs.begin(), segs.end());
  };
  push(name, false);
  std::vector<Fd> walked;  // directories below dirfd, innermost last
  int links = 0;
  auto cur = [&] { return walked.empty() ? dirfd : walked.back().get(); };
  const bool wantPath = (flags & O_PATH) != 0;
  while (!rest.empty()) {
    std::string seg = std::move(rest.front());
    rest.pop_front();
    if (seg == "..") {
      if (walked.empty()) {
        errno = EXDEV;
        return -1;
      }
      walked.pop_back();
      continue;
    }
    Fd at(::openat(cur(), seg.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!at) return -1;
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      char target[4096];
      ssize_t n = ::readlinkat(at.get(), "", target, sizeof target);
      if (n < 0) return -1;
      if (n == 0 || static_cast<std::size_t>(n) == sizeof target) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
      }
      std::string_view link(target, static_cast<std::size_t>(n));
      if (link.front() == '/') {
        errno = EXDEV;
        return -1;
      }
      push(link, true);
      continue;
    }
    if (!rest.empty()) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      walked.push_back(std::move(at));
      continue;
    }
    // The last segment, already located and not a link.
    if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    if (wantPath) return at.release();
    return ::openat(cur(), seg.c_str(), static_cast<int>(flags) | O_NOFOLLOW);
  }
  // Nothing left to walk: the directory reached itself.
  return ::openat(cur(), ".", static_cast<int>(flags));
}

// Resolves `name` below `dirfd`. EXDEV (the path tried to leave the
// root) and ELOOP on a magic link are reported as a missing name.
int openBeneath(int dirfd, const std::string& name, std::uint64_t flags) {
  long fd = -1;
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // Bounded: EAGAIN comes from a rename racing the lookup (or a lease on
    // the file), and a flood of either must not hold a thread in a loop.
    int tries = 0;
    do {
      fd = syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 16);
    if (fd < 0 && errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
  }
  if (noOpenat2.load(std::memory_order_relaxed)) fd = openBeneathByHand(dirfd, name, flags);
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
