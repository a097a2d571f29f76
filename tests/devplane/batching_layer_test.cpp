// The batching layer under the WebSocket stream: which writes it holds back,
// and that the layer below receives exactly the bytes written, in order.
#include "devplane/batching_layer.hpp"

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quorvane::devplane {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Records every write it is given, whole, and completes it later.
struct Recorder {
  using executor_type = asio::any_io_executor;
  // Completions are posted through this executor, so it has to belong to the io_context that the
  // test runs.
  asio::any_io_executor ex;
  // Not owned. It points at the test's own vector, which must outlive the layer and can still be
  // read after the Recorder has moved into it.
  std::vector<std::string>* writes;

  executor_type get_executor() { return ex; }

  // One call adds exactly one entry, so the number of entries is the number of writes that got
  // past the batching layer.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // Sums the whole buffer sequence: two messages gathered into one write become one
          // string, not two.
          std::string s(asio::buffer_size(b), '\0');
          asio::buffer_copy(asio::buffer(s), b);
          writes->push_back(s);
          // Posted, not called here, because an Asio handler must not run inside the function that
          // starts its operation. The full size is reported, so a composed write above never has
          // to resume after a short one.
          asio::post(ex, [h = std::move(handler), n = s.size()]() mutable { std::move(h)(error_code{}, n); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers&, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler) {
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error::eof, 0); });
        },
        token);
  }
};

struct Write {
  std::string bytes;
  bool hold;  // holdNextMessage() right before it
};

// For example, binary('a') is the three bytes 0x82 0x01 'a'. From n = 126 on, the length byte
// would no longer be a plain length.
std::string binary(char c, std::size_t n = 1) {
  // FIN + binary, payload length below 126: a single-frame binary message.
  return std::string("\x82", 1) + static_cast<char>(n) + std::string(n, c);
}

// The 0x7e (126) announces a two-byte length, high byte first. For n = 40000 (0x9c40) these are
// 0x9c and 0x40, and the whole message is 40004 bytes.
std::string big(char c, std::size_t n) {
  // FIN + binary with a 16-bit length.
  std::string s("\x82\x7e", 2);
  s += static_cast<char>(n >> 8);
  s += static_cast<char>(n & 0xff);
  return s + std::string(n, c);
}

TEST(BatchingLayer, HoldsOnlyRequestedBinaryMessagesAndKeepsTheOrder) {
  // The lengths are given explicitly because the ping contains a zero byte, which would end a
  // plain C string. The close frame's payload 0x03e8 is code 1000.
  const std::string ping("\x89\x00", 2), close("\x88\x02\x03\xe8", 4);
  const std::string fragment = std::string("\x02\x01", 2) + "f";  // binary, no FIN
  // One of these (40004 bytes) stays below 64 KiB, both together (80008) do not.
  const std::string half = big('h', 40000), other = big('o', 40000);
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::vector<std::string> expect;  // the writes the layer below sees
    // Past 64 KiB a write reaches the layer below in pieces (Asio's
    // limit per call): then only the bytes and the last write are compared.
    bool bytesOnly = false;
  };
  const Case cases[] = {
      {"a held message leaves with the next one",
       {{binary('a'), true}, {binary('b'), false}},
       {binary('a') + binary('b')}},
      {"several held messages leave together",
       {{binary('a'), true}, {binary('b'), true}, {binary('c'), false}},
       {binary('a') + binary('b') + binary('c')}},
      {"without a request nothing is held", {{binary('a'), false}, {binary('b'), false}},
       {binary('a'), binary('b')}},
      {"a request is used once", {{binary('a'), true}, {binary('b'), false}, {binary('c'), false}},
       {binary('a') + binary('b'), binary('c')}},
      {"a control frame is never held", {{ping, true}, {binary('b'), false}}, {ping, binary('b')}},
      {"a close frame carries held messages out", {{binary('a'), true}, {close, true}},
       {binary('a') + close}},
      {"a fragment is never held", {{fragment, true}, {binary('b'), false}}, {fragment, binary('b')}},
      {"what does not fit the limit goes out with the held bytes",
       {{half, true}, {other, true}, {binary('c'), false}},
       {half + other, binary('c')},
       true},
  };
  // Each case gets its own context, recorder and layer, so no held bytes or open request carry
  // over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::vector<std::string> seen;
    BatchingLayer<Recorder> layer(Recorder{io.get_executor(), &seen});
    std::vector<std::size_t> reported;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (const auto& w : c.writes) {
        if (w.hold) layer.holdNextMessage();
        // Each write is awaited before the next starts, so a held write must complete too, or the
        // loop stops here and done stays false.
        auto [ec, n] = co_await layer.async_write_some(asio::buffer(w.bytes),
                                                      asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
        reported.push_back(n);
      }
      done = true;
    }, asio::detached);
    // The time limit turns a write that never completes into a failed check instead of a hung
    // test.
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(done);
    if (c.bytesOnly) {
      std::string all, want;
      for (const auto& w : seen) all += w;
      for (const auto& w : c.expect) want += w;
      EXPECT_TRUE(all == want);
      ASSERT_FALSE(seen.empty());
      // The last message arriving alone shows that the held bytes had already left before it.
      EXPECT_EQ(seen.back(), c.expect.back());
    } else {
      EXPECT_EQ(seen, c.expect);
    }
    EXPECT_EQ(layer.held(), 0u);
    ASSERT_EQ(reported.size(), c.writes.size());
    // Each write reports its own size, not that of the batch: for 'a' held and 'b', the layer
    // below sees 6 bytes once, the caller sees 3 and 3.
    for (std::size_t i = 0; i < reported.size(); ++i) {
      EXPECT_EQ(reported[i], c.writes[i].bytes.size()) << "write " << i;
    }
  }
}

}  // namespace
}  // namespace quorvane::devplane
