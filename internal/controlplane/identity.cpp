#include "internal/controlplane/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/fd.hpp"
#include "internal/base/sys_error.hpp"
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

Secret identityText(const Identity& id) { return jsonx::encodeRecord(id, jsonx::Layout::indented); }

Result<void> writeIdentity(const std::string& path, const Identity& id) {
  const Secret text = identityText(id);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto made = makeDirectories(parent); !made) return made;
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return sysError("open", path, errno);
  if (auto written = writeAll(fd.get(), text.view()); !written) return sysError("write", path, written.error());
  // A close failure changes nothing for the caller: the descriptor closes
  // with its owner.
  return {};
}

std::expected<Identity, IdentityError> readIdentity(const std::string& path) {
  auto readFailure = [&](Error e) {
    return std::unexpected(IdentityError{IdentityError::Stage::read, std::move(e)});
  };
  // Non-blocking so that a FIFO or a device at the path cannot hold the
  // command; what it is gets decided from fstat before anything is read.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return readFailure(sysError("open", path, errno).error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return readFailure(sysError("read", path, errno).error());
  if (S_ISDIR(st.st_mode)) return readFailure(sysError("read", path, EISDIR).error());
  if (!S_ISREG(st.st_mode)) return readFailure(sysError("read", path, "Not a regular file").error());
  if (st.st_size > static_cast<off_t>(kIdentitySizeLimit)) return readFailure(sysError("read", path, EFBIG).error());
  // One buffer of the limit and a byte more, so a file that grew since
  // fstat is still caught.
  Secret text;
  text.resize(kIdentitySizeLimit + 1);
  auto read = readAll(fd.get(), std::span<char>(text.data(), text.size()));
  if (!read) return readFailure(sysError("read", path, read.error()).error());
  const std::size_t used = *read;
  if (used > kIdentitySizeLimit) return readFailure(sysError("read", path, EFBIG).error());
  Identity id;
  if (auto decoded = jsonx::decodeOne(text.view().substr(0, used), id); !decoded)
    return std::unexpected(IdentityError{IdentityError::Stage::decode, decoded.error()});
  return id;
}

}  // namespace quorvane::controlplane
