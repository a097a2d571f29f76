// An in-memory ByteStream pair, the stand-in for a real connection in tests,
// fuzz targets and benchmarks. What one end writes, the other reads, in order. Each
// direction buffers at most `capacity` bytes, so a writer waits for the
// reader just as it would on a socket. Both ends live on one executor.
#pragma once

#include <memory>
#include <utility>

#include "internal/base/byte_stream.hpp"

namespace quorvane::testkit {

struct PipeShared;

class PipeStream final : public ByteStream {
 public:
  PipeStream(std::shared_ptr<PipeShared> shared, int side);
  ~PipeStream() override;

  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override;
  void close() override;
  void setReadDeadline(Clock::time_point t) override;
  void setWriteDeadline(Clock::time_point t) override;
  asio::any_io_executor executor() override;

  // Breaks the pipe in both directions at once, as a reset connection does:
  // pending and later operations on both ends fail.
  void reset();

 private:
  std::shared_ptr<PipeShared> shared_;
  int side_;
};

// Returns two connected ends.
std::pair<std::unique_ptr<PipeStream>, std::unique_ptr<PipeStream>> makePipe(
    asio::any_io_executor ex, std::size_t capacity = 65536);

}  // namespace quorvane::testkit
