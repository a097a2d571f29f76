// A stream's writev() puts exactly the frames of one write() per piece on
// the wire, whether it can hand them over together or not.
#include "tests/mux/wire_peer.hpp"

namespace quorvane::mux {
namespace {

enum class Mode { writePerPiece, writev };

// Everything the session sends for the stream after its acknowledgement:
// the data frames and the FIN of close(). When the data spends the initial
// window, the peer grants `credit` more.
Bytes framesOf(const std::vector<Bytes>& pieces, std::uint32_t credit, Mode mode) {
  Rig rig(quietConfig());
  Bytes out;
  rig.run([&]() -> asio::awaitable<void> {
    co_await rig.peer.put(frame(tWindow, fSyn, 2, 0));
    auto st = co_await rig.session->accept();
    if (!st) co_return;
    EXPECT_EQ(co_await rig.peer.next(), frame(tWindow, fAck, 2, 0));
    asio::co_spawn(rig.io, [&, s = *st]() -> asio::awaitable<void> {
      if (mode == Mode::writev) {
        std::vector<std::span<const std::byte>> spans;
        for (const auto& p : pieces) spans.push_back(asSpan(p));
        EXPECT_TRUE((co_await s->writev(spans)).has_value());
      } else {
        for (const auto& p : pieces) EXPECT_TRUE((co_await s->write(asSpan(p))).has_value());
      }
      s->close();
    }, asio::detached);
    const Bytes fin = frame(tWindow, fFin, 2, 0);
    std::size_t data = 0;
    bool granted = false;
    for (int i = 0; i < 100; ++i) {
      auto f = co_await rig.peer.next();
      if (!f) break;
      out.insert(out.end(), f->begin(), f->end());
      if (*f == fin) break;
      data += f->size() - 12;
      if (!granted && credit > 0 && data == kInitialStreamWindow) {
        granted = true;
        co_await rig.peer.put(frame(tWindow, 0, 2, credit));
      }
    }
  });
  return out;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(StreamWritev, SendsTheFramesOfOneWritePerPiece) {
  const Bytes head = bytesOf("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  const Bytes body = pattern(1000, 1);
  const Bytes fin = frame(tWindow, fFin, 2, 0);
  std::vector<Bytes> nine;
  for (std::uint32_t i = 0; i < 9; ++i) nine.push_back(pattern(100 + i, i));
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    std::uint32_t credit;
    Bytes expect;  // when empty: only the same as write() per piece
  };
  const Case cases[] = {
      {"head and body: two frames", {head, body}, 0,
       cat({dataFrame(0, 2, head), dataFrame(0, 2, body), fin})},
      {"empty pieces send nothing", {{}, head, {}, body, {}}, 0,
       cat({dataFrame(0, 2, head), dataFrame(0, 2, body), fin})},
      {"one piece", {body}, 0, cat({dataFrame(0, 2, body), fin})},
      {"more than the window: cut as writes cut it",
       {pattern(200000, 2), pattern(100000, 3)}, 100000, {}},
      {"more pieces than are gathered at once", nine, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes one = framesOf(c.pieces, c.credit, Mode::writePerPiece);
    Bytes gathered = framesOf(c.pieces, c.credit, Mode::writev);
    EXPECT_FALSE(one.empty());
    EXPECT_TRUE(gathered == one) << "writev sent " << gathered.size() << " bytes, writes "
                                 << one.size();
    if (!c.expect.empty()) { EXPECT_TRUE(one == c.expect); }
  }
}

}  // namespace
}  // namespace quorvane::mux
