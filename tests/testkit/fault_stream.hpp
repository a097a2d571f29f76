// A ByteStream wrapper that injects faults at chosen byte offsets, for
// tests of the code above a connection (the multiplexer, the tunnel's
// streams): short reads and writes, an error, a stall. Offsets count the
// bytes that passed through the wrapper in that direction since it was
// made.
//
// - Short reads: each readSome asks the wrapped stream for at most
//   maxRead bytes. Short writes: each write reaches the wrapped stream as
//   writes of at most maxWrite bytes each (a writev as one write per
//   piece, as the interface's default does).
// - An error at byte N: bytes before N pass; the read or write that would
//   move past N passes only the bytes up to N, and every later call in
//   that direction fails with `error`.
// - A stall at byte N: bytes before N pass; the call that reaches N waits
//   without passing anything until its deadline (fails with kind timeout)
//   or until the stream is closed (fails: "stream closed").
//
// Deadlines, close and abort are passed on to the wrapped stream. Not
// thread-safe; the rules of ByteStream apply. Needs no test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "internal/base/byte_stream.hpp"

namespace quorvane::testkit {

// What to inject; the defaults inject nothing.
struct Faults {
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  std::size_t maxRead = std::numeric_limits<std::size_t>::max();   // at least 1
  std::size_t maxWrite = std::numeric_limits<std::size_t>::max();  // at least 1
  std::uint64_t readErrorAt = kNever, writeErrorAt = kNever;       // byte offsets
  std::uint64_t readStallAt = kNever, writeStallAt = kNever;       // byte offsets
  Error error{"connection reset by an injected fault"};            // what an error fails with
};

class FaultStream final : public ByteStream {
 public:
  FaultStream(std::unique_ptr<ByteStream> inner, Faults faults);

  asio::awaitable<Result<std::size_t>> readSome(std::span<std::byte> buf) override;
  asio::awaitable<Result<void>> write(std::span<const std::byte> data) override;
  void close() override;
  void abort() override;
  void setReadDeadline(Clock::time_point t) override;
  void setWriteDeadline(Clock::time_point t) override;
  asio::any_io_executor executor() override { return inner_->executor(); }

  // Bytes that passed in each direction so far.
  std::uint64_t bytesRead() const { return read_; }
  std::uint64_t bytesWritten() const { return written_; }

 private:
  // Waits at a stall until the deadline passes or the stream is closed.
  asio::awaitable<Error> stall(asio::steady_timer& timer, const Clock::time_point& deadline);

  std::unique_ptr<ByteStream> inner_;
  Faults faults_;
  std::uint64_t read_ = 0, written_ = 0;
  bool closed_ = false;
  Clock::time_point readDeadline_ = kNoDeadline, writeDeadline_ = kNoDeadline;
  asio::steady_timer readWake_, writeWake_;
};

}  // namespace quorvane::testkit
