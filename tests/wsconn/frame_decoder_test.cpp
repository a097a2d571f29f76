// The frame decoder on its own: byte sequences in, items out, each input
// fed whole, byte by byte and in 3-byte pieces, which must give the same
// items (data pieces joined up to their message's end).
#include "internal/wsconn/frame_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::wsconn {
namespace {

using Kind = FrameDecoder::Item::Kind;

// Raw bytes.
std::string raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// One frame: first byte b0, the payload length in its shortest form (or
// with `extra` length bytes, 2 or 8, when given), a masking key of zeros
// when masked, the payload.
std::string frame(unsigned b0, std::string_view payload, int extra = -1, bool masked = false) {
  const std::uint64_t n = payload.size();
  if (extra < 0) extra = n < 126 ? 0 : n < 65536 ? 2 : 8;
  std::string s(1, static_cast<char>(b0));
  const unsigned m = masked ? 0x80 : 0;
  if (extra == 0) {
    s.push_back(static_cast<char>(m | n));
  } else {
    s.push_back(static_cast<char>(m | (extra == 2 ? 126 : 127)));
    for (int i = extra - 1; i >= 0; --i) s.push_back(static_cast<char>(n >> (8 * i)));
  }
  if (masked) s.append(4, '\0');
  s.append(payload);
  return s;
}

std::string closeFrame(unsigned code, std::string_view reason) {
  std::string p = raw({static_cast<int>(code >> 8), static_cast<int>(code & 0xFF)});
  p.append(reason);
  return frame(0x88, p);
}

constexpr const char* kProtocol = "violation 1002: the gateway broke the WebSocket protocol";
constexpr const char* kTooLarge = "violation 1009: the gateway sent a message larger than the read limit";
constexpr const char* kText =
    "violation 1003: the gateway sent a text message where binary data was expected "
    "(expected binary message, got text)";
constexpr const char* kMalformedClose = "violation 1002: the gateway sent a malformed close frame";
constexpr const char* kInvalidClose = "violation 1002: the gateway sent an invalid close frame";

enum class Closing { never, atStart, afterPing };

struct Outcome {
  // "data:<bytes>" (joined; "$" marks a message's end), "ping:<bytes>",
  // "close:<code or ->:<reason>", "violation <code>: <message> (<reason>)".
  std::vector<std::string> items;
  std::size_t left = 0;  // bytes not used at the end
};

// Feeds `input` in pieces of `piece` bytes (all at once when 0), calling
// next() until it needs more after each piece, as the connection does.
Outcome feed(std::string_view input, std::size_t piece, std::optional<std::size_t> limit, Closing closing) {
  FrameDecoder d;
  if (limit) d.setReadLimit(*limit);
  if (closing == Closing::atStart) d.closing();
  Outcome out;
  std::string pending, run;
  bool inRun = false;
  auto endRun = [&] {
    if (inRun) out.items.push_back("data:" + run);
    run.clear();
    inRun = false;
  };
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t take = piece == 0 ? input.size() : std::min(piece, input.size() - pos);
    pending.append(input.substr(pos, take));
    pos += take;
    // Every item but a violation uses bytes, and a violation comes once:
    // a bounded loop.
    for (int guard = 0;; ++guard) {
      if (guard > 1000) {
        ADD_FAILURE() << "no progress";
        return out;
      }
      std::size_t used = 12345;
      const FrameDecoder::Item item = d.next(pending.data(), pending.size(), used);
      EXPECT_LE(used, pending.size());
      if (item.kind != Kind::needMore && item.kind != Kind::violation) {
        EXPECT_GT(used, 0u);
      }
      if (!item.bytes.empty()) {
        // Views point into what was used.
        EXPECT_GE(item.bytes.data(), pending.data());
        EXPECT_LE(item.bytes.data() + item.bytes.size(), pending.data() + used);
      }
      switch (item.kind) {
        case Kind::needMore:
          break;
        case Kind::data:
          run.append(item.bytes);
          inRun = true;
          if (item.messageEnd) {
            run += "$";
            endRun();
          }
          break;
        case Kind::ping:
          endRun();
          out.items.push_back("ping:" + std::string(item.bytes));
          if (closing == Closing::afterPing) d.closing();
          break;
        case Kind::close:
          endRun();
          out.items.push_back("close:" + (item.code ? std::to_string(*item.code) : std::string("-")) + ":" +
                              std::string(item.bytes));
          break;
        case Kind::violation: {
          endRun();
          std::string v = "violation " + std::to_string(item.code.value_or(0)) + ": " + item.message;
          if (!item.reason.empty()) v += " (" + std::string(item.reason) + ")";
          out.items.push_back(v);
          EXPECT_TRUE(d.isClosing());
          break;
        }
      }
      pending.erase(0, used);
      if (item.kind == Kind::needMore) break;
    }
  }
  endRun();
  out.left = pending.size();
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> items;
  std::size_t left = 0;
  std::optional<std::size_t> limit = std::nullopt;
  Closing closing = Closing::never;
};

void check(const Case& c) {
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(std::string(c.name) + ", pieces of " + (piece ? std::to_string(piece) : "all") + " bytes");
    const Outcome got = feed(c.input, piece, c.limit, c.closing);
    EXPECT_EQ(got.items, c.items);
    EXPECT_EQ(got.left, c.left);
  }
}

TEST(FrameDecoder, BinaryMessagesAndControlFrames) {
  const std::string x126(126, 'x'), y65536(65536, 'y');
  const Case cases[] = {
      {"fragments, an empty final fragment, an empty message",
       frame(0x02, "abc") + frame(0x00, "de") + frame(0x80, "") + frame(0x82, ""),
       {"data:abcde$", "data:$"}},
      {"16- and 64-bit lengths", frame(0x82, x126) + frame(0x82, y65536), {"data:" + x126 + "$", "data:" + y65536 + "$"}},
      {"empty fragments inside a message", frame(0x02, "") + frame(0x00, "") + frame(0x80, "z"), {"data:z$"}},
      {"a ping between fragments is answered; a pong is used up silently",
       frame(0x02, "a") + frame(0x89, "xyz") + frame(0x8A, "pp") + frame(0x80, "b"),
       {"data:a", "ping:xyz", "data:b$"}},
      {"a control frame waits for its whole payload", frame(0x82, "ok") + frame(0x89, "hello").substr(0, 5),
       {"data:ok$"}, 5},
      {"a data frame is delivered as it comes", frame(0x82, "abcdef").substr(0, 5), {"data:abc"}},
      {"the read limit counts a message over its fragments; a new message starts at zero",
       frame(0x82, "wxyz") + frame(0x02, "ab") + frame(0x00, "cd") + frame(0x80, "e") + frame(0x88, ""),
       {"data:wxyz$", "data:abcd", kTooLarge, "close:-:"}, 0, 4},
  };
  for (const Case& c : cases) check(c);
}

TEST(FrameDecoder, ReadLimit) {
  // The default limit: a message of exactly 1 MiB passes, one byte more is
  // refused at its frame's head, in one frame or in fragments that pass
  // the limit only with the last.
  const std::string full(std::size_t{1} << 20, 'a');
  const std::string over = full + "b";
  const std::string half = over.substr(0, full.size() / 2);
  const Case cases[] = {
      {"one frame at the limit, then one over it", frame(0x82, full) + frame(0x82, over),
       {"data:" + full + "$", kTooLarge}},
      {"fragments at the limit, then fragments over it",
       frame(0x02, half) + frame(0x80, full.substr(half.size())) + frame(0x02, half) +
           frame(0x80, over.substr(half.size())),
       {"data:" + full + "$", "data:" + half, kTooLarge}},
      {"one frame over a lower limit", frame(0x82, "abcde") + closeFrame(1000, ""), {kTooLarge, "close:1000:"}, 0, 4},
  };
  for (const Case& c : cases) check(c);
}

TEST(FrameDecoder, ProtocolViolationsThenOnlyTheCloseFrame) {
  // After a violation the offending frame and every later one are skipped
  // by their lengths, and the close frame is reported as it stands.
  const std::string close1000 = closeFrame(1000, "");
  const std::string after = frame(0x82, "b") + frame(0x89, "p") + close1000;
  const Case cases[] = {
      {"masked frame", frame(0x82, "a", -1, true) + after, {kProtocol, "close:1000:"}},
      {"reserved bit", frame(0xC2, "a") + after, {kProtocol, "close:1000:"}},
      {"reserved opcode", frame(0x83, "") + after, {kProtocol, "close:1000:"}},
      {"reserved control opcode", frame(0x8B, "") + after, {kProtocol, "close:1000:"}},
      {"continuation outside a message", frame(0x80, "a") + after, {kProtocol, "close:1000:"}},
      {"a new message inside a message", frame(0x02, "a") + frame(0x82, "b") + after,
       {"data:a", kProtocol, "close:1000:"}},
      {"control frame longer than 125 bytes", frame(0x89, std::string(126, 'p')) + after, {kProtocol, "close:1000:"}},
      {"fragmented control frame", frame(0x09, "p") + after, {kProtocol, "close:1000:"}},
      {"16-bit length for a short payload", frame(0x82, "hello", 2) + after, {kProtocol, "close:1000:"}},
      {"64-bit length for a 16-bit payload", frame(0x82, std::string(300, 'q'), 8) + after,
       {kProtocol, "close:1000:"}},
      // Judged on its head: the 2^63 bytes it announces are skipped.
      {"64-bit length with the top bit", raw({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}) + after, {kProtocol}},
      {"close frame of one byte, then taken as the close", frame(0x88, "x") + after,
       {kMalformedClose, "close:-:"}, after.size()},
  };
  for (const Case& c : cases) check(c);
}

TEST(FrameDecoder, TextMessages) {
  const Case cases[] = {
      {"text with payload", frame(0x81, "abc") + closeFrame(1000, ""), {kText, "close:1000:"}},
      // Any text is refused as text (1003), also one that is no UTF-8 (not 1007).
      {"text that is no UTF-8", frame(0x81, "\xFF\xFE"), {kText}},
      {"empty text message", frame(0x81, ""), {kText}},
      {"empty first fragment, known by the next one's byte", frame(0x01, "") + frame(0x80, "a"), {kText}},
      // A head alone does not tell: nothing happens until a payload byte.
      {"text head without its payload yet", frame(0x81, "abc").substr(0, 2), {}, 2},
      {"the read limit is checked first", frame(0x81, "hello"), {kTooLarge}, 0, 2},
  };
  for (const Case& c : cases) check(c);
}

TEST(FrameDecoder, CloseFrames) {
  const std::string trailing = frame(0x82, "late");
  const Case cases[] = {
      {"empty, then nothing more is decoded", frame(0x88, "") + trailing, {"close:-:"}, trailing.size()},
      {"code and UTF-8 reason", closeFrame(1001, "bye \xC3\xA9"), {"close:1001:bye \xC3\xA9"}},
      {"code that may not be echoed", closeFrame(1005, "") + trailing, {kInvalidClose, "close:1005:"},
       trailing.size()},
      {"reason that is not UTF-8", closeFrame(1000, "\xC3\x28"), {kInvalidClose, "close:1000:\xC3\x28"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(FrameDecoder, EchoableCloseCodes) {
  const std::pair<unsigned, bool> codes[] = {
      {0, false},    {999, false},  {1000, true}, {1003, true},  {1004, false}, {1006, false}, {1007, true},
      {1014, true},  {1015, false}, {2999, false}, {3000, true}, {4999, true},  {5000, false}, {65535, false},
  };
  for (auto [code, ok] : codes) {
    FrameDecoder d;
    const std::string f = closeFrame(code, "");
    std::size_t used = 0;
    const auto item = d.next(f.data(), f.size(), used);
    EXPECT_EQ(item.kind, ok ? Kind::close : Kind::violation) << code;
    EXPECT_EQ(item.code, ok ? std::optional<unsigned>(code) : std::optional<unsigned>(1002)) << code;
  }
}

TEST(FrameDecoder, ClosingModeSkipsAllButTheCloseFrame) {
  const Case cases[] = {
      {"after our close: data, pings and text are skipped",
       frame(0x82, "ab") + frame(0x89, "p") + frame(0x81, "t") + frame(0x88, "", -1, true), {"close:-:"}, 0,
       std::nullopt, Closing::atStart},
      // The message under way is dropped; the close frame is not judged.
      {"from the middle of a message", frame(0x02, "a") + frame(0x89, "") + frame(0x80, "b") + frame(0x88, "x"),
       {"data:a", "ping:", "close:-:"}, 0, std::nullopt, Closing::afterPing},
      // Unjudged but still read whole: its announced length must not wrap.
      {"a close frame announcing 2^64 - 1 bytes", raw({0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       {}, 10, std::nullopt, Closing::atStart},
      {"a skipped frame larger than the read limit", frame(0x82, std::string(300, 'q')) + closeFrame(4000, "r"),
       {"close:4000:r"}, 0, 10, Closing::atStart},
  };
  for (const Case& c : cases) check(c);
}

TEST(FrameDecoder, ClosingDropsTheRestOfTheCurrentFrame) {
  FrameDecoder d;
  const std::string input = frame(0x82, "abcdef") + frame(0x88, "");
  std::size_t used = 0;
  auto item = d.next(input.data(), 5, used);
  ASSERT_EQ(item.kind, Kind::data);
  EXPECT_EQ(item.bytes, "abc");
  ASSERT_EQ(used, 5u);
  d.closing();
  item = d.next(input.data() + 5, input.size() - 5, used);
  EXPECT_EQ(item.kind, Kind::close);
  EXPECT_EQ(used, input.size() - 5);
}

TEST(FrameDecoder, ReadLimitLoweredUnderAMessage) {
  // The limit may change between frames; what came before counts.
  FrameDecoder d;
  const std::string input = frame(0x02, "abcdef") + frame(0x80, "g");
  std::size_t used = 0;
  auto item = d.next(input.data(), input.size(), used);
  ASSERT_EQ(item.kind, Kind::data);
  d.setReadLimit(3);
  item = d.next(input.data() + used, input.size() - used, used);
  EXPECT_EQ(item.kind, Kind::violation);
  EXPECT_EQ(item.code, 1009u);
}

}  // namespace
}  // namespace quorvane::wsconn
