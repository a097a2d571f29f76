#include "internal/controlplane/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/controlplane/sys_error.hpp"
#include "internal/jsonx/encode.hpp"

namespace quorvane::controlplane {
namespace {

// Creates each missing directory from the root down to `dir` with 0700.
Result<void> makeDirectories(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    const std::string p = prefix.string();
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return sysError("mkdir", p, ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return sysError("mkdir", p, errno);
    if (::mkdir(p.c_str(), 0700) != 0) {
      const int err = errno;
      // Someone else may have made it in between; a directory is fine.
      if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return sysError("mkdir", p, err);
    }
  }
  return {};
}

}  // namespace

Secret identityText(const identity& id) { return jsonx::encodeRecord(id, jsonx::Layout::indented); }

Result<void> writeIdentity(const std::string& path, const identity& id) {
  const Secret text = identityText(id);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto made = makeDirectories(parent); !made) return made;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  const ssize_t n = ::write(fd, text.c_str(), text.size());
  const int err = errno;
  ::close(fd);  // a close failure changes nothing for the caller
  if (n < 0) return sysError("write", path, err);
  if (static_cast<std::size_t>(n) != text.size()) return sysError("write", path, ENOSPC);
  return {};
}

std::expected<identity, IdentityError> readIdentity(const std::string& path) {
  auto readFailure = [&](Error e) {
    return std::unexpected(IdentityError{IdentityError::Stage::read, std::move(e)});
  };
  // Non-blocking so that a FIFO or a device at the path cannot hold the
  // command; what it is gets decided from fstat before anything is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return readFailure(sysError("open", path, errno).error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return readFailure(sysError("read", path, errno).error());
  if (S_ISDIR(st.st_mode)) return readFailure(sysError("read", path, EISDIR).error());
  if (!S_ISREG(st.st_mode)) return readFailure(Error{"read " + path + ": not a regular file"});
  if (st.st_size > static_cast<off_t>(kIdentitySizeLimit)) return readFailure(sysError("read", path, EFBIG).error());
  // One buffer of the limit and a byte more, so a file that grew since
  // fstat is still caught.
  Secret text;
  text.resize(kIdentitySizeLimit + 1);
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return readFailure(sysError("read", path, errno).error());
    }
    used += static_cast<std::size_t>(n);
  }
  if (used > kIdentitySizeLimit) return readFailure(sysError("read", path, EFBIG).error());
  identity id;
  if (auto decoded = jsonx::decodeOne(text.view().substr(0, used), id); !decoded)
    return std::unexpected(IdentityError{IdentityError::Stage::decode, decoded.error()});
  return id;
}

}  // namespace quorvane::controlplane
