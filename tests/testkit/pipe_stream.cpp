/*
 * Moves bytes between two in-memory ends through two bounded queues, one for each direction, in a
 * state that both ends own. Reads and writes loop over that state and park on a timer when they
 * cannot go on; a change that may let them proceed cancels the timer, and they check everything
 * again. The state has no lock, so both ends must stay on one executor that runs one handler at a
 * time.
 */
#include "tests/testkit/pipe_stream.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

#include <boost/asio/steady_timer.hpp>

#include "internal/base/waiter.hpp"

namespace quorvane::testkit {

namespace {

// One direction of the pipe. A waiting party parks on its timer, armed to
// its deadline; the other side cancels the timer to wake it, and the waiter
// then looks at the state again.
struct Direction {
  explicit Direction(asio::any_io_executor ex) : readerWake(ex), writerWake(ex) {}
  std::deque<std::byte> data;
  bool writerClosed = false;  // end-of-data after the buffered bytes
  bool readerGone = false;    // the reading end closed: writes fail
  asio::steady_timer readerWake;
  asio::steady_timer writerWake;
  Clock::time_point readDeadline = kNoDeadline;
  Clock::time_point writeDeadline = kNoDeadline;
};

}  // namespace

struct PipeShared {
  PipeShared(asio::any_io_executor ex, std::size_t cap)
      : executor(ex), capacity(cap), dir{Direction(ex), Direction(ex)} {}
  asio::any_io_executor executor;
  std::size_t capacity;
  bool broken = false;
  Direction dir[2];  // dir[i] carries bytes written by side i
};

PipeStream::PipeStream(std::shared_ptr<PipeShared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}

PipeStream::~PipeStream() { close(); }

asio::awaitable<Result<std::size_t>> PipeStream::readSome(std::span<std::byte> buf) {
  auto shared = shared_;  // keeps the state alive while parked
  Direction& in = shared->dir[1 - side_];
  for (;;) {
    if (shared->broken) co_return fail("connection reset");
    if (in.readerGone) co_return fail("stream closed");
    // Tested before writerClosed, so bytes written before the other end closed are still delivered
    // ahead of the end-of-data zero.
    if (!in.data.empty()) {
      std::size_t n = std::min(buf.size(), in.data.size());
      std::copy_n(in.data.begin(), n, buf.begin());
      in.data.erase(in.data.begin(), in.data.begin() + static_cast<std::ptrdiff_t>(n));
      in.writerWake.cancel();
      co_return n;
    }
    if (in.writerClosed) co_return std::size_t{0};
    // An empty buffer gets zero at once instead of waiting, so zero means end-of-data only for a
    // buffer with room.
    if (buf.empty()) co_return std::size_t{0};
    if (!co_await park(in.readerWake, in.readDeadline)) {
      // The deadline is read afresh because setReadDeadline() may have moved it during the wait;
      // if it is still ahead, the loop parks again.
      if (in.readDeadline <= Clock::now()) co_return fail("i/o deadline reached", ErrorKind::timeout);
    }
  }
}

asio::awaitable<Result<void>> PipeStream::write(std::span<const std::byte> data) {
  auto shared = shared_;
  Direction& out = shared->dir[side_];
  // With capacity 4 and a reader that empties the queue each time, 11 bytes go in as 4, 4 and 3.
  // On failure, earlier parts may already have been read. The caller's bytes must stay valid until
  // the write ends, and empty data succeeds even on a closed stream.
  while (!data.empty()) {
    if (shared->broken) co_return fail("connection reset");
    if (out.writerClosed) co_return fail("stream closed");
    if (out.readerGone) co_return fail("broken pipe");
    std::size_t room = shared->capacity > out.data.size() ? shared->capacity - out.data.size() : 0;
    if (room > 0) {
      std::size_t n = std::min(room, data.size());
      out.data.insert(out.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      out.readerWake.cancel();
      continue;
    }
    if (!co_await park(out.writerWake, out.writeDeadline)) {
      if (out.writeDeadline <= Clock::now()) co_return fail("i/o deadline reached", ErrorKind::timeout);
    }
  }
  co_return Result<void>{};
}

// Bytes already written stay readable for the other end, while unread incoming ones are dropped.
// All four timers are cancelled because operations may be parked on both ends. Calling it twice
// does no harm.
void PipeStream::close() {
  if (!shared_) return;
  Direction& out = shared_->dir[side_];
  Direction& in = shared_->dir[1 - side_];
  out.writerClosed = true;
  in.readerGone = true;
  in.data.clear();
  out.readerWake.cancel();
  out.writerWake.cancel();
  in.readerWake.cancel();
  in.writerWake.cancel();
}

void PipeStream::reset() {
  shared_->broken = true;
  for (auto& d : shared_->dir) {
    d.readerWake.cancel();
    d.writerWake.cancel();
  }
}

// A deadline in the past fails only a read that would have to wait; buffered bytes are still
// returned.
void PipeStream::setReadDeadline(Clock::time_point t) {
  Direction& in = shared_->dir[1 - side_];
  in.readDeadline = t;
  in.readerWake.cancel();
}

void PipeStream::setWriteDeadline(Clock::time_point t) {
  Direction& out = shared_->dir[side_];
  out.writeDeadline = t;
  out.writerWake.cancel();
}

asio::any_io_executor PipeStream::executor() { return shared_->executor; }

std::pair<std::unique_ptr<PipeStream>, std::unique_ptr<PipeStream>> makePipe(
    asio::any_io_executor ex, std::size_t capacity) {
  auto shared = std::make_shared<PipeShared>(ex, capacity);
  return {std::make_unique<PipeStream>(shared, 0), std::make_unique<PipeStream>(shared, 1)};
}

}  // namespace quorvane::testkit
