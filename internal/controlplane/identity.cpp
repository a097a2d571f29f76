#include "internal/controlplane/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/controlplane/sys_error.hpp"
#include "internal/controlplane/wipe.hpp"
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

std::string identityText(const identity& id) { return jsonx::encodeRecord(id, jsonx::Layout::indented); }

Result<void> writeIdentity(const std::string& path, const identity& id) {
  std::string text = identityText(id);
  WipeOnExit wiper(text);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto made = makeDirectories(parent); !made) return made;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);  // a close failure changes nothing for the caller
  if (n < 0) return sysError("write", path, err);
  if (static_cast<std::size_t>(n) != text.size()) return sysError("write", path, ENOSPC);
  return {};
}

std::expected<identity, IdentityError> readIdentity(const std::string& path) {
  auto readFailure = [&](const char* op, int err) {
    return std::unexpected(IdentityError{IdentityError::Stage::read, sysError(op, path, err).error()});
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return readFailure("open", errno);
  // Read straight into one growing buffer so the secret exists in one
  // place only, and wipe it whatever happens.
  std::string text;
  WipeOnExit wiper(text);
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      std::string bigger;
      bigger.resize(std::max<std::size_t>(4096, 2 * text.size()));
      std::copy(text.begin(), text.end(), bigger.begin());
      wipe(text);
      text.swap(bigger);
    }
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return readFailure("read", err);
    }
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  identity id;
  if (auto decoded = jsonx::decodeOne(std::string_view(text).substr(0, used), id); !decoded)
    return std::unexpected(IdentityError{IdentityError::Stage::decode, decoded.error()});
  return id;
}

}  // namespace quorvane::controlplane
