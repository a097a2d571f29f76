// Fuzz target: the WebSocket frame decoder (wsconn::FrameDecoder) on its
// own, fed arbitrary bytes in arbitrary pieces.
//
// The first byte picks the read limit (bits 0-1: 1 MiB, 0, 5 or 200
// bytes), when the owner calls closing() (bits 2-3: never, before the
// first byte, after the first ping, after the first message's end) and the
// seed of the random cuts (bits 4-7). The rest is fed three times: whole,
// byte by byte, and in pieces of random sizes; the owner's loop calls
// next() until it needs more after each piece and drops the bytes used.
//
// Checked on every call: `used` is at most what was given; an item other
// than needMore or the (single) violation uses bytes; after needMore, the
// same bytes again give needMore using nothing; views lie in what was
// used and end where it ends; no data or ping after closing() or a
// violation, and nothing after the close item. Over the whole input: every
// data byte lies inside the payload a frame head announced (frame bounds
// are walked independently here), each at most once and in order; a
// message's data stays within the read limit; the three feedings give the
// same items (data joined up to message ends) and leave the same bytes
// unused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wsconn/frame_decoder.hpp"
#include "fuzz/check.hpp"

namespace {

namespace wsconn = quorvane::wsconn;
using Kind = wsconn::FrameDecoder::Item::Kind;

constexpr std::size_t kMaxInput = 65536;

// Payload bounds of every frame, walked by head lengths alone: whatever
// the decoder judges, frames follow each other at these offsets.
struct Payload {
  std::uint64_t begin, end;
};

std::vector<Payload> payloads(std::string_view in) {
  std::vector<Payload> out;
  std::uint64_t pos = 0;
  while (in.size() - pos >= 2) {
    const auto b1 = static_cast<unsigned char>(in[pos + 1]);
    const unsigned len7 = b1 & 0x7F;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t head = 2 + extra + ((b1 & 0x80) ? 4 : 0);
    if (in.size() - pos < head) break;
    std::uint64_t len = len7;
    if (extra) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<unsigned char>(in[pos + 2 + i]);
    }
    const std::uint64_t begin = pos + head;
    const std::uint64_t end = len > in.size() - begin ? in.size() : begin + len;
    out.push_back({begin, end});
    pos = end;
  }
  return out;
}

enum class Closing { never, atStart, afterPing, afterMessage };

struct Outcome {
  std::vector<std::string> items;
  std::size_t left = 0;
  bool operator==(const Outcome&) const = default;
};

struct Settings {
  std::size_t limit;
  Closing closing;
};

// Cuts: 0 whole, 1 byte by byte, else the seed of random piece sizes.
Outcome feed(std::string_view in, const Settings& set, unsigned cuts, const std::vector<Payload>& frames) {
  wsconn::FrameDecoder d;
  d.setReadLimit(set.limit);
  bool closing = false;
  if (set.closing == Closing::atStart) {
    d.closing();
    closing = true;
  }
  Outcome out;
  std::string pending;
  std::uint64_t dropped = 0;  // input offset of pending[0]
  std::string run;
  bool inRun = false, ended = false;
  int violations = 0;
  std::uint64_t messageSize = 0, lastEnd = 0;
  std::size_t frame = 0;  // index into frames, advancing with the data
  std::uint32_t rng = cuts * 2654435761u + static_cast<std::uint32_t>(in.size());
  auto endRun = [&] {
    if (inRun) out.items.push_back("d" + run);
    run.clear();
    inRun = false;
  };

  for (std::size_t pos = 0; pos < in.size();) {
    std::size_t take = in.size() - pos;
    if (cuts == 1) {
      take = 1;
    } else if (cuts > 1) {
      rng = rng * 1103515245u + 12345u;
      const std::uint32_t r = rng >> 16;
      take = std::min<std::size_t>(take, (r & 7) == 0 ? 1 + r % 4096 : 1 + r % 24);
    }
    pending.append(in.substr(pos, take));
    pos += take;
    for (;;) {
      std::size_t used = 0;
      const auto item = d.next(pending.data(), pending.size(), used);
      FUZZ_CHECK(used <= pending.size());
      const char* usedEnd = pending.data() + used;
      if (item.kind == Kind::needMore) {
        std::size_t again = 1;
        const auto second = d.next(usedEnd, pending.size() - used, again);
        FUZZ_CHECK(second.kind == Kind::needMore && again == 0);
      } else {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(used > 0 || item.kind == Kind::violation);
        if (item.kind != Kind::violation) {
          FUZZ_CHECK(item.bytes.data() >= pending.data() && item.bytes.data() + item.bytes.size() == usedEnd);
        }
      }
      switch (item.kind) {
        case Kind::needMore:
          break;
        case Kind::data: {
          FUZZ_CHECK(!closing);
          if (!item.bytes.empty()) {
            const std::uint64_t b = dropped + static_cast<std::uint64_t>(item.bytes.data() - pending.data());
            const std::uint64_t e = b + item.bytes.size();
            FUZZ_CHECK(b >= lastEnd);
            lastEnd = e;
            while (frame < frames.size() && frames[frame].end < e) ++frame;
            FUZZ_CHECK(frame < frames.size() && frames[frame].begin <= b && e <= frames[frame].end);
          }
          messageSize += item.bytes.size();
          FUZZ_CHECK(messageSize <= set.limit);
          run.append(item.bytes);
          inRun = true;
          if (item.messageEnd) {
            messageSize = 0;
            run += "$";
            endRun();
            if (set.closing == Closing::afterMessage && !closing) {
              d.closing();
              closing = true;
            }
          }
          break;
        }
        case Kind::ping:
          FUZZ_CHECK(!closing && item.bytes.size() <= 125);
          endRun();
          out.items.push_back("p" + std::string(item.bytes));
          if (set.closing == Closing::afterPing && !closing) {
            d.closing();
            closing = true;
          }
          break;
        case Kind::close:
          endRun();
          ended = true;
          out.items.push_back("c" + (item.code ? std::to_string(*item.code) : std::string("-")) + ":" +
                              std::string(item.bytes));
          break;
        case Kind::violation:
          FUZZ_CHECK(!closing && ++violations == 1);
          FUZZ_CHECK(item.code == 1002u || item.code == 1003u || item.code == 1009u);
          FUZZ_CHECK(*item.message != '\0');
          FUZZ_CHECK(d.isClosing());
          closing = true;
          endRun();
          out.items.push_back("v" + std::to_string(*item.code) + item.message);
          break;
      }
      pending.erase(0, used);
      dropped += used;
      if (item.kind == Kind::needMore) break;
    }
  }
  endRun();
  out.left = pending.size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  constexpr std::size_t kLimits[] = {1048576, 0, 5, 200};
  const Settings set{kLimits[data[0] & 3], static_cast<Closing>((data[0] >> 2) & 3)};
  const unsigned seed = data[0] >> 4;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<Payload> frames = payloads(in);
  const Outcome whole = feed(in, set, 0, frames);
  FUZZ_CHECK(feed(in, set, 1, frames) == whole);
  FUZZ_CHECK(feed(in, set, 2 + seed, frames) == whole);
  return 0;
}
