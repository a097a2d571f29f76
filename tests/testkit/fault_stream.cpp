/*
 * Keeps a count of passed bytes for each direction and compares it with that direction's error and
 * stall offsets. A request is trimmed to end at the nearer offset, so the fault fires on the next
 * check, once the count has reached it. Stalled calls wait on their direction's timer, which
 * close, abort and the deadline setters cancel after updating the state the wait looks at.
 */
#include "tests/testkit/fault_stream.hpp"

#include <algorithm>
#include <utility>

#include "internal/base/waiter.hpp"

namespace quorvane::testkit {

namespace {

// How many of `want` bytes may pass when `done` bytes have passed and the
// next fault sits at byte `at`.
std::size_t before(std::uint64_t done, std::uint64_t at, std::size_t want) {
  // Also keeps the unsigned subtraction below from wrapping. With 10 bytes done, a fault at 12 and
  // 5 wanted, 2 may pass.
  if (at <= done) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(want, at - done));
}

}  // namespace

FaultStream::FaultStream(std::unique_ptr<ByteStream> inner, Faults faults)
    : inner_(std::move(inner)),
      faults_(std::move(faults)),
      readWake_(inner_->executor()),
      writeWake_(inner_->executor()) {
  // A cap of zero would leave write() looping without progress and make reads ask for nothing.
  faults_.maxRead = std::max<std::size_t>(faults_.maxRead, 1);
  faults_.maxWrite = std::max<std::size_t>(faults_.maxWrite, 1);
}

asio::awaitable<Error> FaultStream::stall(asio::steady_timer& timer, const Clock::time_point& deadline) {
  // Bounded by the deadline, or by close(); a deadline changed while
  // waiting wakes the wait, and the new one applies.
  for (int i = 0; i < 1000000 && !closed_; ++i) {
    // The deadline is a reference to the member, so the next round sees a value set meanwhile.
    if (!co_await park(timer, deadline)) break;
  }
  if (closed_) co_return Error{"stream closed"};
  co_return Error{"i/o deadline reached", ErrorKind::timeout};
}

asio::awaitable<Result<std::size_t>> FaultStream::readSome(std::span<std::byte> buf) {
  if (buf.empty()) co_return co_await inner_->readSome(buf);
  // Tested before the stall, so the error wins when both sit at the same offset.
  if (read_ >= faults_.readErrorAt) co_return std::unexpected(faults_.error);
  if (read_ >= faults_.readStallAt) co_return std::unexpected(co_await stall(readWake_, readDeadline_));
  std::size_t n = std::min(buf.size(), faults_.maxRead);
  n = before(read_, faults_.readErrorAt, n);
  n = before(read_, faults_.readStallAt, n);
  auto r = co_await inner_->readSome(buf.first(n));
  // Counts what arrived, which may be less than n.
  if (r) read_ += *r;
  co_return r;
}

asio::awaitable<Result<void>> FaultStream::write(std::span<const std::byte> data) {
  // With maxWrite 4 and an error at 6, a 10-byte write passes 4 bytes, then 2, then fails.
  while (!data.empty()) {
    if (written_ >= faults_.writeErrorAt) co_return std::unexpected(faults_.error);
    if (written_ >= faults_.writeStallAt) co_return std::unexpected(co_await stall(writeWake_, writeDeadline_));
    std::size_t n = std::min(data.size(), faults_.maxWrite);
    n = before(written_, faults_.writeErrorAt, n);
    n = before(written_, faults_.writeStallAt, n);
    if (auto r = co_await inner_->write(data.first(n)); !r) co_return r;
    written_ += n;
    data = data.subspan(n);
  }
  co_return Result<void>{};
}

void FaultStream::close() {
  closed_ = true;
  readWake_.cancel();
  writeWake_.cancel();
  inner_->close();
}

void FaultStream::abort() {
  closed_ = true;
  readWake_.cancel();
  writeWake_.cancel();
  inner_->abort();
}

void FaultStream::setReadDeadline(Clock::time_point t) {
  readDeadline_ = t;
  readWake_.cancel();
  inner_->setReadDeadline(t);
}

void FaultStream::setWriteDeadline(Clock::time_point t) {
  writeDeadline_ = t;
  writeWake_.cancel();
  inner_->setWriteDeadline(t);
}

}  // namespace quorvane::testkit
