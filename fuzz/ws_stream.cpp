// Fuzz target: the WebSocket carriage's byte stream, fed arbitrary frames.
//
// The agent opens a WebSocket to a loopback gateway (upgrade request, 101
// answer checked by the carriage); the gateway then sends the input's bytes,
// after a first byte of settings, as raw frame bytes and ends its sending
// side. The agent reads through the ByteStream interface until it ends; the
// gateway reads everything the agent sends until the agent closes the
// connection.
//
// The first byte picks the per-message read limit (1 MiB as the tunnel sets
// it, or small ones so that fragmented messages can exceed it; bits 0-1),
// the size of the agent's read buffer (bits 2-3), how the gateway cuts its
// writes (bits 4-5), and whether the frames travel with the 101 answer
// (bit 6). When its high four bits are all set, the agent dials with the
// real dial() over TLS; otherwise (15 inputs in 16) it runs the same
// upgrade and connection code over plain TCP (upgradeOverTcp), because a
// TLS handshake per input costs ten times the rest.
//
// An independent model of the frames (RFC 6455 with the carriage's rules)
// says what must happen. Checked: no crash, undefined behaviour or leak;
// both sides finish within a few seconds; the reads deliver exactly the
// payload bytes of the binary messages before the first frame that ends the
// connection; the agent answers every ping before that point with a pong of
// the same payload and sends nothing but masked pongs and at most one close
// frame, last; that close frame carries 1003 for a text message, 1009 for a
// message over the limit, 1002 for a protocol violation, the gateway's own
// code for its close frame, and does not exist when the input simply ends;
// the stream reports its end (0) only after a close with 1000 or 1001.
//
// When bit 7 of the first byte is set (every TLS input), the agent also
// writes messages right after the upgrade, some through one writev() and
// the rest through write() calls in the same loop turn, so they share the
// flush with each other and with pongs and close frames. Their sizes come
// from the input's bytes (empty, small, 16-bit and 64-bit lengths, sizes
// that end next to a 16 KiB record boundary); the gateway must receive
// exactly the non-empty ones, in order, each as one masked binary frame in
// the shortest length form, before any close frame.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/context.hpp"
#include "internal/base/utf8.hpp"
#include "internal/wsconn/plain.hpp"
#include "internal/wsconn/ws_conn.hpp"
#include "tests/testkit/ws_gateway.hpp"
#include "fuzz/check.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using quorvane::Context;
namespace wsconn = quorvane::wsconn;
namespace testkit = quorvane::testkit;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxInput = 65536;

// ---------------------------------------------------------------------------
// The model: what the agent must do with the gateway's bytes.

enum class End {
  none,       // the input ran out first: the read fails, no close frame
  text,       // a text message: close 1003, the read fails
  violation,  // a protocol violation or a message over the limit
  peerClose,  // the gateway's close frame: echoed
};

struct Expectation {
  std::string delivered;           // binary payload bytes before the end
  std::vector<std::string> pings;  // pong payloads expected, in order
  End end = End::none;
  bool protocolError = false;  // violation: 1002 allowed
  bool tooBig = false;         // violation: 1009 allowed
  std::optional<std::uint16_t> peerCode;  // peerClose: nullopt for an empty payload
  bool codeDisputed = false;   // peerClose: a code some readings call invalid
};

std::uint64_t bigEndian(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Close codes a gateway may send (RFC 6455 section 7.4): 1000-1003,
// 1007-1011, 3000-4999. 1012-1014 were registered later and codes from 5000
// are undefined: either reading is accepted for them.
enum class CodeKind { valid, invalid, disputed };
CodeKind closeCodeKind(std::uint16_t code) {
  if (code < 1000) return CodeKind::invalid;
  if (code <= 1003 || (code >= 1007 && code <= 1011)) return CodeKind::valid;
  if (code >= 1012 && code <= 1014) return CodeKind::disputed;
  if (code < 3000) return CodeKind::invalid;
  if (code <= 4999) return CodeKind::valid;
  return CodeKind::disputed;
}

Expectation model(std::string_view in, std::uint64_t limit) {
  Expectation e;
  std::size_t pos = 0;
  bool inMessage = false, textMessage = false;
  std::uint64_t messageSize = 0;
  for (;;) {
    const std::size_t avail = in.size() - pos;
    if (avail < 2) return e;
    const auto b0 = static_cast<unsigned char>(in[pos]);
    const auto b1 = static_cast<unsigned char>(in[pos + 1]);
    const bool fin = b0 & 0x80, rsv = b0 & 0x70, masked = b1 & 0x80;
    const unsigned op = b0 & 0x0F, len7 = b1 & 0x7F;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t head = 2 + extra + (masked ? 4 : 0);
    if (avail < head) return e;  // a frame is judged once its head is complete
    const std::uint64_t len = extra ? bigEndian(in.substr(pos + 2, extra)) : len7;
    const bool control = op >= 8;

    bool bad = masked;  // the agent is the client: frames to it are unmasked
    if (op == 1 || op == 2) {
      bad |= inMessage || rsv;
    } else if (op == 0) {
      bad |= !inMessage || rsv;
    } else if (op >= 8 && op <= 10) {
      bad |= !fin || len7 > 125 || rsv;
    } else {
      bad = true;  // reserved opcode
    }
    // Lengths in the shortest form; a 64-bit length has its top bit clear.
    if (len7 == 126 && len < 126) bad = true;
    if (len7 == 127 && (len < 65536 || (len >> 63) != 0)) bad = true;
    bool big = false;
    if (!control) big = (op == 0 ? messageSize : 0) + std::min<std::uint64_t>(len, 1ull << 62) > limit;
    if (bad || big) {
      e.end = End::violation;
      e.protocolError = bad;
      e.tooBig = big;
      return e;
    }

    if (control) {
      if (avail < head + len) return e;  // control frames are read whole
      std::string_view payload = in.substr(pos + head, len);
      pos += head + len;
      if (op == 9) {
        e.pings.emplace_back(payload);
      } else if (op == 8) {
        if (payload.empty()) {
          e.end = End::peerClose;
          return e;
        }
        if (payload.size() == 1) {
          e.end = End::violation;
          e.protocolError = true;
          return e;
        }
        const auto code = static_cast<std::uint16_t>(bigEndian(payload.substr(0, 2)));
        const CodeKind kind = closeCodeKind(code);
        if (kind == CodeKind::invalid || !quorvane::utf8::valid(payload.substr(2))) {
          e.end = End::violation;
          e.protocolError = true;
          return e;
        }
        e.end = End::peerClose;
        e.peerCode = code;
        e.codeDisputed = kind == CodeKind::disputed;
        return e;
      }
      continue;  // a pong is ignored
    }

    // A data frame.
    if (op != 0) {
      textMessage = op == 1;
      messageSize = 0;
    }
    const std::size_t here = std::min<std::uint64_t>(len, avail - head);
    if (textMessage) {
      // Empty non-final frames say nothing yet; otherwise the message is
      // known to be text once its first payload byte (or its end) is there.
      if (len == 0 && !fin) {
        inMessage = true;
        pos += head;
        continue;
      }
      if (len == 0 || here > 0) e.end = End::text;
      return e;
    }
    e.delivered.append(in.substr(pos + head, here));
    if (here < len) return e;
    messageSize += len;
    inMessage = !fin;
    pos += head + len;
  }
}

// ---------------------------------------------------------------------------
// What the agent sent, split into frames.

struct AgentFrame {
  unsigned op = 0;
  std::string payload;
};

// Client frames: FIN, no reserved bits, masked. Returns nullopt if the
// bytes are not a whole number of such frames.
std::optional<std::vector<AgentFrame>> agentFrames(std::string_view in) {
  std::vector<AgentFrame> out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    if (in.size() - pos < 2) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(in[pos]);
    const auto b1 = static_cast<unsigned char>(in[pos + 1]);
    if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) == 0) return std::nullopt;
    const unsigned len7 = b1 & 0x7F;
    const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (in.size() - pos < 2 + extra + 4) return std::nullopt;
    const std::uint64_t len = extra ? bigEndian(in.substr(pos + 2, extra)) : len7;
    if ((len7 == 126 && len < 126) || (len7 == 127 && len < 65536)) return std::nullopt;
    const std::size_t head = 2 + extra + 4;
    if (in.size() - pos - head < len) return std::nullopt;
    AgentFrame f;
    f.op = b0 & 0x0F;
    f.payload.assign(in.substr(pos + head, len));
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= in[pos + 2 + extra + (i & 3)];
    out.push_back(std::move(f));
    pos += head + len;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The loopback gateway's TLS identity, made once per process (the first
// TLS input); plain-TCP inputs need none.

std::shared_ptr<testkit::GatewayTls> gatewayTls() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/quorvane-fuzz-ws.XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return std::filesystem::path(tmpl);
  }();
  static const auto tls = std::make_shared<testkit::GatewayTls>(dir);
  return tls;
}

struct Run {
  std::string input;
  std::vector<std::string> writes;  // messages the agent writes (may be empty)
  std::size_t writevCount = 0;      // how many of them go through one writev
  std::size_t writeChunk = kMaxInput;
  bool withAnswer = false;
  // Gateway side.
  bool gatewayDone = false;
  std::string fromAgent;
  // Agent side.
  bool agentDone = false;
  bool dialed = false;
  std::string delivered;
  enum class Outcome { none, end, error } outcome = Outcome::none;
};

// The gateway's side of the connection, once the upgrade request is read.
asio::awaitable<void> serveGateway(std::shared_ptr<testkit::gw::RawConn> s, testkit::gw::Request req, Run& run) {
  std::string head = testkit::switchAnswer(req);
  std::size_t sent = 0;
  if (run.withAnswer) {
    sent = std::min(run.input.size(), run.writeChunk);
    head.append(run.input, 0, sent);
  }
  if (co_await s->writeAll(asio::buffer(head))) sent = run.input.size();  // nothing more goes out; the agent's bytes are still read
  // The rest of the input, in pieces, while the agent's bytes are read.
  asio::co_spawn(s->executor(), [s, &run, sent]() mutable -> asio::awaitable<void> {
    while (sent < run.input.size()) {
      std::size_t n = std::min(run.input.size() - sent, run.writeChunk);
      if (co_await s->writeAll(asio::buffer(run.input.data() + sent, n))) break;
      sent += n;
    }
    // The gateway ends its data the way a broken connection does.
    s->shutdownSend();
  }, asio::detached);
  std::array<char, 16384> in;
  for (int i = 0; i < 100000; ++i) {
    auto [ec, n] = co_await s->readSome(asio::buffer(in));
    run.fromAgent.append(in.data(), n);
    if (ec) break;
  }
  run.gatewayDone = true;
}

// The agent's side: dial() over TLS, or the same upgrade over plain TCP.
asio::awaitable<void> runAgent(std::uint16_t port, bool tls, std::uint64_t limit, std::size_t readSize,
                               Run& run) {
  Context ctx;
  wsconn::DialSettings settings;
  settings.closeWriteTimeout = std::chrono::seconds(1);
  settings.closeWaitTimeout = std::chrono::seconds(1);
  const std::string resource = "/api/agent/tunnel?id=f";
  wsconn::HeaderList headers{{"Authorization", "Bearer fuzz"}};
  quorvane::Result<std::unique_ptr<wsconn::Connection>> c;
  if (tls) {
    settings.trustFile = gatewayTls()->trustFile();
    c = co_await wsconn::dial(ctx, "wss://127.0.0.1:" + std::to_string(port) + resource, headers, settings);
  } else {
    tcp::socket sock(co_await asio::this_coro::executor);
    auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
    FUZZ_CHECK(!cec);
    c = co_await wsconn::upgradeOverTcp(ctx, std::move(sock), "127.0.0.1:" + std::to_string(port), resource,
                                        headers, settings);
  }
  if (c) {
    run.dialed = true;
    (*c)->setReadLimit(limit);
    if (!run.writes.empty()) {
      std::vector<std::span<const std::byte>> pieces;
      for (std::size_t i = 0; i < run.writevCount; ++i) pieces.push_back(std::as_bytes(std::span(run.writes[i])));
      // A write fails only once the connection is ending (the frames that
      // came with the answer may end it first); what was accepted must
      // arrive.
      std::size_t accepted = 0;
      if ((co_await (*c)->writev(pieces)).has_value()) {
        accepted = run.writevCount;
        for (std::size_t i = run.writevCount; i < run.writes.size(); ++i) {
          if (!(co_await (*c)->write(std::as_bytes(std::span(run.writes[i])))).has_value()) break;
          accepted = i + 1;
        }
      }
      run.writes.resize(accepted);
    }
    static std::array<std::byte, 65536> space;  // not zeroed per input
    const std::span<std::byte> buf(space.data(), readSize);
    for (std::size_t i = 0; i < 2 * kMaxInput + 10; ++i) {
      auto n = co_await (*c)->readSome(buf);
      if (!n) {
        run.outcome = Run::Outcome::error;
        break;
      }
      if (*n == 0) {
        run.outcome = Run::Outcome::end;
        break;
      }
      FUZZ_CHECK(*n <= buf.size());
      run.delivered.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  if (c) c->reset();
  run.agentDone = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput + 1) return 0;
  static constexpr std::uint64_t kLimits[] = {wsconn::kReadLimit, 1000, 70000, wsconn::kReadLimit};
  static constexpr std::size_t kReadSizes[] = {65536, 1, 7, 4096};
  static constexpr std::size_t kChunks[] = {kMaxInput, 1, 5, 1024};
  const std::uint64_t limit = kLimits[data[0] & 3];
  const std::size_t readSize = kReadSizes[(data[0] >> 2) & 3];
  Run run;
  run.writeChunk = kChunks[(data[0] >> 4) & 3];
  run.withAnswer = (data[0] & 0x40) != 0;
  const bool tls = (data[0] & 0xF0) == 0xF0;
  run.input.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  // Small pieces only for the first bytes: thousands of TLS records per
  // input would cost more than they find.
  if (run.writeChunk < 64 && run.input.size() > 512) run.writeChunk = 64;
  if (data[0] & 0x80) {
    static constexpr std::size_t kSizes[] = {0, 1, 125, 126, 16370, 16384 - 8, 65535, 65536};
    const std::size_t count = 1 + run.input.size() % 6;
    for (std::size_t i = 0; i < count; ++i) {
      const auto b = i < run.input.size() ? static_cast<unsigned char>(run.input[i]) : 0u;
      std::string m(kSizes[b % 8] + (b >> 3) % 3, '\0');
      for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<char>(j * 31 + i + b);
      run.writes.push_back(std::move(m));
    }
    run.writevCount = count / 2 + 1;
  }

  {
    asio::io_context io;
    testkit::WsGateway gateway(io, tls ? gatewayTls() : nullptr);
    tcp::acceptor& acc = gateway.listen();
    const std::uint16_t port = testkit::WsGateway::portOf(acc);
    gateway.serveRaw(
        acc, nullptr,
        [&run](std::shared_ptr<testkit::gw::RawConn> s, testkit::gw::Request req) {
          return serveGateway(std::move(s), std::move(req), run);
        },
        tls);
    asio::co_spawn(io, runAgent(port, tls, limit, readSize, run), asio::detached);
    // A hang is a finding; a process starved of CPU on a busy machine is
    // not. An input finishes in well under a second alone, so the bound is
    // generous, and below the runner's 25-second timeout per input. A
    // connection the gateway drops before the upgrade request never
    // reaches its handler: the agent's failed dial ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto finished = [&run] { return run.agentDone && (run.gatewayDone || !run.dialed); };
    while (!finished() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(100));
    }
    if (!finished()) {
      std::fprintf(stderr, "agent done %d, gateway done %d, dialed %d, delivered %zu bytes\n",
                   run.agentDone, run.gatewayDone, run.dialed, run.delivered.size());
    }
    FUZZ_CHECK(finished());
    FUZZ_CHECK(run.dialed);
    FUZZ_CHECK(run.gatewayDone);
    // Let handlers that were already due finish before the context goes.
    io.poll();
  }

  const Expectation e = model(run.input, limit);
  if (run.delivered != e.delivered) {
    std::fprintf(stderr, "delivered %zu bytes, expected %zu\n", run.delivered.size(), e.delivered.size());
  }
  FUZZ_CHECK(run.delivered == e.delivered);

  auto frames = agentFrames(run.fromAgent);
  FUZZ_CHECK(frames.has_value());
  std::vector<std::string> pongs, messages;
  std::optional<AgentFrame> close;
  for (auto& f : *frames) {
    FUZZ_CHECK(!close.has_value());  // nothing after the close frame
    FUZZ_CHECK(f.op == 0xA || f.op == 0x8 || f.op == 0x2);
    if (f.op == 0xA) pongs.push_back(std::move(f.payload));
    else if (f.op == 0x2) messages.push_back(std::move(f.payload));
    else close = std::move(f);
  }
  FUZZ_CHECK(pongs == e.pings);
  std::vector<std::string> written;
  for (const auto& m : run.writes) {
    if (!m.empty()) written.push_back(m);
  }
  FUZZ_CHECK(messages == written);
  std::optional<unsigned> sentCode;
  if (close) {
    FUZZ_CHECK(close->payload.size() != 1);
    if (close->payload.size() >= 2) sentCode = static_cast<unsigned>(bigEndian(close->payload.substr(0, 2)));
  }

  switch (e.end) {
    case End::none:
      FUZZ_CHECK(!close.has_value());
      FUZZ_CHECK(run.outcome == Run::Outcome::error);
      break;
    case End::text:
      FUZZ_CHECK(sentCode == 1003u);
      FUZZ_CHECK(run.outcome == Run::Outcome::error);
      break;
    case End::violation:
      FUZZ_CHECK((e.protocolError && sentCode == 1002u) || (e.tooBig && sentCode == 1009u));
      FUZZ_CHECK(run.outcome == Run::Outcome::error);
      break;
    case End::peerClose: {
      if (e.codeDisputed && sentCode == 1002u) {
        FUZZ_CHECK(run.outcome == Run::Outcome::error);
        break;
      }
      if (e.peerCode) {
        FUZZ_CHECK(sentCode == *e.peerCode);
      } else {
        FUZZ_CHECK(close.has_value() && (!sentCode || *sentCode == 1000u));
      }
      const bool normal = e.peerCode == 1000 || e.peerCode == 1001;
      FUZZ_CHECK(run.outcome == (normal ? Run::Outcome::end : Run::Outcome::error));
      break;
    }
  }
  return 0;
}
