#include "internal/files/transaction.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "internal/base/fd.hpp"
#include "internal/base/sys_error.hpp"

namespace quorvane::files {

namespace {

// Writeback is started for each completed step of this many bytes.
constexpr std::int64_t kWritebackStep = 8 << 20;
constexpr std::size_t kCopyBuffer = 256 * 1024;

}  // namespace

FileSink::FileSink(int fd) : fd_(fd), base_(::lseek(fd, 0, SEEK_CUR)) {}

Result<void> FileSink::write(std::span<const char> data) {
  if (auto written = writeAll(fd_, data); !written) return sysError("write", "", written.error());
  count_ += static_cast<std::int64_t>(data.size());
  if (base_ >= 0 && count_ - started_ >= kWritebackStep) {
    // A hint only: the final fsync makes the file durable whatever happens
    // here (the call fails on file systems without it, e.g. some FUSE ones).
    std::int64_t upTo = count_ - count_ % kWritebackStep;
    (void)::sync_file_range(fd_, base_ + started_, upTo - started_, SYNC_FILE_RANGE_WRITE);
    started_ = upTo;
  }
  return {};
}

asio::awaitable<Result<std::int64_t>> Transaction::copyBodyTo(int fd, std::int64_t limit) {
  FileSink sink(fd);
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  // Bounded: every round stores at least one byte, and more than `limit`
  // bytes end the copy as a failure.
  while (true) {
    auto n = co_await readBody(std::span<char>(buf.get(), kCopyBuffer));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return sink.count();
    if (sink.count() + static_cast<std::int64_t>(*n) > limit) co_return fail("The body is longer than allowed.");
    if (auto w = sink.write(std::span<const char>(buf.get(), *n)); !w) co_return std::unexpected(w.error());
  }
}

}  // namespace quorvane::files
