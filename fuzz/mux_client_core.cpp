// Fuzz target: the multiplexer's client role without I/O (mux::ClientCore).
//
// The first input byte chooses the owner's habits (bits 0-5, below), turns
// keep-alive off (bit 6) and the maximum window up to 1 MiB (bit 7); the
// second the piece size (bits 0-3), the clock step (bits 4-6) and whether
// data payloads are made up by the target (bit 7: the input then holds
// only headers, so that a short input can fill windows and earn credit);
// the rest is raw frame bytes from the peer, fed in pieces with a tick of a
// made-up clock after each piece and after the input's end, so keep-alive
// and close timers fire too.
// The owner acts from inside the events: it answers streams as they open,
// consumes data at once or at the next tick, finishes streams the peer
// finished, releases or resets some, and sends when a window grows.
//
// Checked: no crash or leak; the core tracks exactly the streams the owner
// was told of and did not see go; data comes only for streams the owner
// holds and has not seen finish; every frame sent is well formed, data
// frames never pass the send window; the peer is never granted credit for
// more than the owner consumed (granted − received + held ≤ the maximum
// window); the streams tracked never outnumber the frames fed; once
// ended, the core sends and reports nothing more and keeps failing.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "internal/mux/client_core.hpp"
#include "internal/mux/config.hpp"
#include "fuzz/check.hpp"

namespace {

namespace mux = quorvane::mux;
using quorvane::Clock;
using quorvane::Result;

struct Held {
  bool finishedByPeer = false;  // finished() came
  bool finishedByOwner = false;
  bool released = false;
  std::int64_t granted = mux::kInitialStreamWindow;  // credit given to the peer, in total
  std::int64_t received = 0;
  std::int64_t held = 0;       // reported, not yet consumed
  std::int64_t sendWindow = mux::kInitialStreamWindow;
};

struct Owner : mux::ClientEvents, mux::FrameSink {
  mux::ClientCore* core = nullptr;
  std::uint8_t habits = 0;
  std::uint32_t maxWindow = 0;
  std::map<std::uint32_t, Held> streams;
  bool ended = false;
  std::size_t framesOut = 0;
  // The acknowledgement goes out just before opened(): its credit.
  std::uint32_t ackId = 0;
  std::int64_t ackCredit = 0;

  bool habit(int bit) const { return (habits >> bit) & 1; }

  void checkCredit(const Held& h) const {
    FUZZ_CHECK(h.received <= h.granted);
    FUZZ_CHECK(h.granted - h.received + h.held <= maxWindow);
  }

  void ownerFinish(std::uint32_t id) {
    auto it = streams.find(id);
    if (it == streams.end() || it->second.finishedByOwner) return;
    it->second.finishedByOwner = true;
    const bool gone = it->second.finishedByPeer;
    core->finish(id);
    if (gone) streams.erase(id);
    FUZZ_CHECK(core->sendWindow(id) == 0);
  }
  void ownerReset(std::uint32_t id) {
    streams.erase(id);
    core->reset(id);
    FUZZ_CHECK(core->sendWindow(id) == 0);
  }
  void ownerSend(std::uint32_t id, std::size_t n) {
    static const std::array<std::byte, 64> kBytes{};
    auto it = streams.find(id);
    if (it == streams.end()) return;
    const std::uint32_t window = core->sendWindow(id);
    FUZZ_CHECK(window == (it->second.finishedByOwner ? 0 : it->second.sendWindow));
    n = std::min<std::size_t>({n, window, kBytes.size()});
    FUZZ_CHECK(core->send(id, std::span(kBytes).first(n)) == n);
  }
  void consumeAll(std::uint32_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    const std::int64_t n = it->second.held;
    it->second.held = 0;
    core->consumed(id, static_cast<std::size_t>(n));
  }

  void opened(std::uint32_t id) override {
    FUZZ_CHECK(!ended);
    FUZZ_CHECK(!streams.contains(id));
    Held& h = streams[id];
    if (ackId == id) h.granted += ackCredit;
    ackCredit = 0;
    if (habit(0)) ownerSend(id, 2);
  }
  void data(std::uint32_t id, std::span<const std::byte> bytes) override {
    FUZZ_CHECK(!ended);
    FUZZ_CHECK(!bytes.empty());
    auto it = streams.find(id);
    FUZZ_CHECK(it != streams.end());
    Held& h = it->second;
    FUZZ_CHECK(!h.released && !h.finishedByPeer);
    h.received += static_cast<std::int64_t>(bytes.size());
    h.held += static_cast<std::int64_t>(bytes.size());
    checkCredit(h);
    if (habit(1)) consumeAll(id);
    if (habit(2) && id % 3 == 0) {
      h.released = true;
      h.held = 0;
      core->release(id);
    }
    if (habit(3) && id % 5 == 0) ownerReset(id);
  }
  void finished(std::uint32_t id) override {
    FUZZ_CHECK(!ended);
    auto it = streams.find(id);
    FUZZ_CHECK(it != streams.end() && !it->second.finishedByPeer);
    it->second.finishedByPeer = true;
    if (it->second.finishedByOwner) {
      streams.erase(it);
      return;
    }
    if (habit(4)) ownerFinish(id);
  }
  void reset(std::uint32_t id) override {
    FUZZ_CHECK(!ended);
    FUZZ_CHECK(streams.erase(id) == 1);
  }
  void writable(std::uint32_t id) override {
    FUZZ_CHECK(!ended);
    auto it = streams.find(id);
    FUZZ_CHECK(it != streams.end() && !it->second.finishedByOwner);
    const std::int64_t grown = core->sendWindow(id);
    FUZZ_CHECK(grown > it->second.sendWindow || grown == UINT32_MAX);
    it->second.sendWindow = grown;
    ownerSend(id, 64);
  }

  void frame(std::span<const std::byte> header, std::span<const std::byte> payload) override {
    FUZZ_CHECK(header.size() == mux::kHeaderSize);
    ++framesOut;
    const mux::FrameHeader f = mux::decodeHeader(header);
    FUZZ_CHECK(f.version == mux::kProtocolVersion && f.type <= mux::kMaxFrameType);
    if (f.type == static_cast<std::uint8_t>(mux::FrameType::goAway)) {
      FUZZ_CHECK(f.length == mux::kGoAwayProtocolError && payload.empty());
      return;
    }
    FUZZ_CHECK(!ended);
    if (f.type == static_cast<std::uint8_t>(mux::FrameType::ping)) {
      FUZZ_CHECK(f.streamId == 0 && payload.empty());
      return;
    }
    auto it = streams.find(f.streamId);
    if (f.type == static_cast<std::uint8_t>(mux::FrameType::data)) {
      FUZZ_CHECK(payload.size() == f.length && f.length > 0);
      FUZZ_CHECK(it != streams.end() && f.length <= it->second.sendWindow);
      it->second.sendWindow -= f.length;
      return;
    }
    FUZZ_CHECK(payload.empty());
    if (f.flags & mux::kFlagAck) {
      FUZZ_CHECK(it == streams.end() && f.flags == mux::kFlagAck);
      ackId = f.streamId;
      ackCredit = f.length;
      return;
    }
    if (it != streams.end() && (f.flags & (mux::kFlagFin | mux::kFlagRst)) == 0) {
      it->second.granted += f.length;
      checkCredit(it->second);
    }
  }
};

// The input's frame headers, each data header followed by `length` made-up
// payload bytes; at most kMadeUpLimit bytes in all (a longer payload is cut
// off, and the stream of bytes ends there).
std::vector<std::byte> withPayloads(std::span<const std::byte> headers) {
  constexpr std::size_t kMadeUpLimit = 1 << 19;
  std::vector<std::byte> out;
  while (headers.size() >= mux::kHeaderSize) {
    const mux::FrameHeader h = mux::decodeHeader(headers);
    out.insert(out.end(), headers.begin(), headers.begin() + mux::kHeaderSize);
    headers = headers.subspan(mux::kHeaderSize);
    if (h.type != static_cast<std::uint8_t>(mux::FrameType::data)) continue;
    const std::size_t n = std::min<std::size_t>(h.length, kMadeUpLimit - std::min(kMadeUpLimit, out.size()));
    out.resize(out.size() + n, std::byte{0x5a});
    if (n < h.length) return out;
  }
  out.insert(out.end(), headers.begin(), headers.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return 0;
  const std::uint8_t habits = data[0];
  std::span<const std::byte> in = std::as_bytes(std::span(data + 2, size - 2));
  static constexpr std::size_t kPieces[] = {1,  2,   3,    5,    7,     11,    12,     13,
                                            24, 100, 1000, 4096, 16384, 65536, 262144, 1 << 20};
  const std::size_t piece = kPieces[data[1] & 0x0f];
  const auto step = std::chrono::milliseconds(250) * (((data[1] >> 4) & 7) + 1);
  std::vector<std::byte> made;
  if (data[1] & 0x80) {
    made = withPayloads(in);
    in = made;
  }

  mux::Config config = mux::agentConfig();
  if (habits & 0x40) config.enableKeepAlive = false;
  if (habits & 0x80) config.maxStreamWindowSize = 1 << 20;
  Owner owner;
  owner.habits = habits;
  owner.maxWindow = config.maxStreamWindowSize;
  Clock::time_point now{};
  mux::ClientCore core(config, owner, owner, now);
  owner.core = &core;

  // One loop turn after bytes came (or none did): the clock moves on, data
  // not consumed at once is consumed now, and due timers run.
  auto turn = [&](Result<void> fed) {
    if (fed) {
      now += step;
      for (auto& [id, h] : owner.streams) {
        if (h.held > 0) {
          h.held = 0;  // (the map is not changed by consumed())
          core.consumed(id, SIZE_MAX);
        }
      }
      if (owner.habit(5)) {
        for (auto& [id, h] : owner.streams) owner.ownerSend(id, 64);
      }
      if (core.nextDeadline() <= now) fed = core.tick(now);
    }
    if (!fed) {
      FUZZ_CHECK(!fed.error().message.empty());
      owner.ended = true;
    }
    FUZZ_CHECK(core.streamCount() == (owner.ended ? 0 : owner.streams.size()));
    FUZZ_CHECK(core.streamCount() <= in.size() / mux::kHeaderSize);
  };
  std::span<const std::byte> rest = in;
  while (!rest.empty() && !owner.ended) {
    const std::size_t k = std::min(piece, rest.size());
    auto fed = core.feed(rest.first(k));
    rest = rest.subspan(k);
    turn(std::move(fed));
  }
  // The peer falls silent: close timers and the keep-alive run out.
  for (int i = 0; i < 200 && !owner.ended && core.nextDeadline() != quorvane::kNoDeadline; ++i) {
    turn(Result<void>{});
  }
  if (owner.ended) {
    const std::size_t before = owner.framesOut;
    FUZZ_CHECK(!core.feed(in.first(std::min<std::size_t>(in.size(), 12))).has_value());
    FUZZ_CHECK(!core.tick(now + std::chrono::hours(1)).has_value());
    FUZZ_CHECK(core.nextDeadline() == quorvane::kNoDeadline);
    for (auto& [id, h] : owner.streams) {
      core.finish(id);
      core.reset(id);
    }
    FUZZ_CHECK(owner.framesOut == before);
  }
  return 0;
}
