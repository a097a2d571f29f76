// Opening the connection: the handshake request and the checks of its
// answer, redirects, the CONNECT proxy, stalls, the certificate check.
#include "tests/wsconn/gateway_fixture.hpp"

namespace quorvane::wsconn {
namespace {

// GoogleTest wants one fixture class per suite, and each test file has
// its own copy of the fixture: the dial's tests are a suite of their own.
class WsDial : public WsGatewayFixture {};

// A gateway that reads the upgrade request and never answers.
asio::awaitable<void> readsTheRequestAndStaysSilent(ServerWs& ws, Request) {
  beast::flat_buffer b;
  co_await ws.next_layer().async_read_some(b.prepare(16), kTuple);
}

TEST_F(WsDial, HandshakeRequestCarriesExactlyTheseHeaders) {
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  serve(acc, log, [](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
  }, 2);
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto c = co_await open(url(portOf(acc)), settings());
      EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    }
  });
  ASSERT_EQ(log->requests.size(), 2u);
  const Request& r = log->requests[0];
  EXPECT_EQ(r.method(), http::verb::get);
  EXPECT_EQ(r.target(), "/api/agent/tunnel?id=a+b");
  EXPECT_EQ(r.version(), 11);
  std::set<std::string> names;
  for (const auto& f : r) {
    std::string n(f.name_string());
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    EXPECT_TRUE(names.insert(n).second) << "repeated header " << n;
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "connection", "upgrade",
                                          "sec-websocket-version", "sec-websocket-key",
                                          "authorization"}));
  EXPECT_EQ(r[http::field::host], "127.0.0.1:" + std::to_string(portOf(acc)));
  EXPECT_EQ(r[http::field::connection], "Upgrade");
  EXPECT_EQ(r[http::field::upgrade], "websocket");
  EXPECT_EQ(r[http::field::sec_websocket_version], "13");
  EXPECT_EQ(r[http::field::authorization], "Bearer sekrit");
  std::string key(r[http::field::sec_websocket_key]);
  unsigned char raw[64];
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24), 18)
      << "16 bytes plus two padding bytes";
  EXPECT_NE(key, std::string(log->requests[1][http::field::sec_websocket_key]));
}

TEST_F(WsDial, AnswerChecks) {
  struct Case {
    const char* name;
    std::function<std::string(const Request&)> answer;
    bool ok;
  } cases[] = {
      {"200", [](const Request&) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"; },
       false},
      {"401",
       [](const Request&) { return "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"; },
       false},
      {"bad accept",
       [](const Request& r) { return switchAnswer(r, "", testkit::webSocketAccept("AAAAAAAAAAAAAAAAAAAAAA==")); },
       false},
      {"no upgrade token",
       [](const Request& r) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"
                "Sec-WebSocket-Accept: " +
                testkit::webSocketAccept(std::string(r[http::field::sec_websocket_key])) + "\r\n\r\n";
       },
       false},
      {"subprotocol selected",
       [](const Request& r) { return switchAnswer(r, "Sec-WebSocket-Protocol: chat\r\n"); },
       false},
      {"extension selected",
       [](const Request& r) {
         return switchAnswer(r, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
       },
       false},
      {"garbage", [](const Request&) { return "garbage\r\n\r\n"; }, false},
      {"HTTP/1.0 101",
       [](const Request& r) {
         auto s = switchAnswer(r);
         return s.replace(0, 8, "HTTP/1.0");
       },
       false},
      {"tokens in other case, empty protocol and extension headers",
       [](const Request& r) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, UPGRADE\r\n"
                "Upgrade: WebSocket\r\nSec-WebSocket-Accept: " +
                testkit::webSocketAccept(std::string(r[http::field::sec_websocket_key])) +
                "\r\nSec-WebSocket-Protocol: \r\nSec-WebSocket-Extensions: ,\r\n\r\n";
       },
       true},
  };
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  int index = 0;
  serve(acc, log, [&](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await writeRaw(ws, cases[index].answer(req));
  }, static_cast<int>(std::size(cases)));
  run([&]() -> asio::awaitable<void> {
    for (index = 0; index < static_cast<int>(std::size(cases)); ++index) {
      auto c = co_await open(url(portOf(acc)), settings());
      EXPECT_EQ(c.has_value(), cases[index].ok)
          << cases[index].name << ": " << (c ? "connected" : c.error().message);
    }
  });
}

TEST_F(WsDial, FramesThatCameWithTheAnswerWaitInTheChannel) {
  // The 101 answer and the first frames in one write: the parser of the
  // answer must leave the frames to the channel's owner.
  auto& acc = listen();
  auto log = std::make_shared<Log>();
  serve(acc, log, [](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await writeRaw(ws, switchAnswer(req) + std::string("\x82\x05" "early" "\x89\x01" "p" "\x88\x02\x03\xe8", 14));
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  });
  run([&]() -> asio::awaitable<void> {
    auto c = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    if (!c) co_return;
    auto got = co_await receiveUntilEnd(**c);
    EXPECT_EQ(got.items, (std::vector<std::string>{"early", "ping:p", "close:1000"}));
  });
}

TEST_F(WsDial, RefusedAnswerBodyIsReadForAtMost1024BytesAnd3Seconds) {
  struct Case {
    const char* name;
    std::string head;
    std::size_t chunk;
    std::chrono::milliseconds every;
    bool slow;  // ends by the time limit, not by the byte limit
  } cases[] = {
      {"steady body of a stated length",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 5000000\r\n\r\n", 100, 20ms, false},
      {"trickle until the connection ends",
       "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n", 10, 300ms, true},
  };
  for (const auto& c : cases) {
    auto& acc = listen();
    auto log = std::make_shared<Log>();
    auto sent = std::make_shared<std::size_t>(0);
    serve(acc, log, [c, sent](ServerWs& ws, Request) -> asio::awaitable<void> {
      co_await writeRaw(ws, c.head);
      std::string piece(c.chunk, 'x');
      for (int i = 0; i < 200; ++i) {
        auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(piece), kTuple);
        if (ec) co_return;
        *sent += n;
        co_await sleepFor(c.every);
      }
    });
    run([&]() -> asio::awaitable<void> {
      auto start = Clock::now();
      auto r = co_await open(url(portOf(acc)), settings());
      auto took = Clock::now() - start;
      std::size_t sentAtFailure = *sent;
      EXPECT_FALSE(r.has_value()) << c.name;
      if (!r) {
        EXPECT_NE(r.error().message.find("401"), std::string::npos) << r.error().message;
      }
      EXPECT_LT(took, 6s) << c.name;
      if (c.slow) {
        EXPECT_GE(took, 2500ms) << c.name << ": the body was cut before its time";
      } else {
        EXPECT_GE(sentAtFailure, 1024u) << c.name;
        EXPECT_LE(sentAtFailure, 1024u + 3 * c.chunk) << c.name << ": read past 1024 body bytes";
      }
    });
    io_.restart();
  }
}

TEST_F(WsDial, Redirects) {
  struct Case {
    const char* name;
    std::string location;  // "{B}" is replaced by the second server's port
    bool ok;
    int finalRequestsOnB;
  } cases[] = {
      {"https on the same host, other port", "https://127.0.0.1:{B}/next", true, 1},
      {"wss on the same host", "wss://127.0.0.1:{B}/next?x=1", true, 1},
      {"relative", "/relative?y=2", true, 0},
      {"plain http", "http://127.0.0.1:{B}/next", false, 0},
      {"plain ws", "ws://127.0.0.1:{B}/next", false, 0},
      {"another host", "wss://localhost:{B}/next", false, 0},
  };
  for (const auto& c : cases) {
    auto& a = listen();
    auto& b = listen();
    std::string loc = c.location;
    if (auto at = loc.find("{B}"); at != std::string::npos) {
      loc.replace(at, 3, std::to_string(portOf(b)));
    }
    auto logA = std::make_shared<Log>();
    auto logB = std::make_shared<Log>();
    Handler upgradeOrRedirect = [loc](ServerWs& ws, Request req) -> asio::awaitable<void> {
      if (req.target().starts_with("/start")) {
        co_await writeRaw(ws, "HTTP/1.1 302 Found\r\nLocation: " + loc +
                                  "\r\nContent-Length: 0\r\n\r\n");
        co_return;
      }
      co_await ws.async_accept(req, kTuple);
      beast::flat_buffer fb;
      co_await ws.async_read(fb, kTuple);
    };
    serve(a, logA, upgradeOrRedirect, 2);
    serve(b, logB, upgradeOrRedirect);
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await open(url(portOf(a), "/start"), settings());
      EXPECT_EQ(conn.has_value(), c.ok) << c.name << ": " << (conn ? "" : conn.error().message);
    });
    EXPECT_EQ(static_cast<int>(logB->requests.size()), c.finalRequestsOnB) << c.name;
    if (c.ok) {
      const Request& last = c.finalRequestsOnB ? logB->requests.back() : logA->requests.back();
      EXPECT_EQ(last[http::field::authorization], "Bearer sekrit") << c.name;
      EXPECT_NE(std::string(last.target()), "/start") << c.name;
    }
    io_.restart();
  }
}

TEST_F(WsDial, RedirectsAreBoundedAndHostsComparedWithoutCase) {
  auto& a = listen();
  auto log = std::make_shared<Log>();
  std::string self = "wss://LocalHost:" + std::to_string(portOf(a)) + "/start";
  serve(a, log, [self](ServerWs& ws, Request) -> asio::awaitable<void> {
    co_await writeRaw(ws, "HTTP/1.1 307 Again\r\nLocation: " + self + "\r\nContent-Length: 0\r\n\r\n");
  }, 10);
  run([&]() -> asio::awaitable<void> {
    auto st = settings();
    st.maxRedirects = 2;
    auto conn = co_await open(url(portOf(a), "/start", "localhost"), st);
    EXPECT_FALSE(conn.has_value());
  });
  EXPECT_EQ(log->requests.size(), 3u) << "the first request and two redirects";
}

// A CONNECT proxy of the test's own: records the request head, answers with
// `answer` and, for a 2xx answer, splices the connection to the target.
struct ProxyLog {
  std::vector<http::request<http::empty_body>> requests;
};

asio::awaitable<void> splice(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

void runProxy(asio::io_context& io, tcp::acceptor& acc, std::shared_ptr<ProxyLog> log,
              std::string answer) {
  using namespace asio::experimental::awaitable_operators;
  asio::co_spawn(
      io,
      [&acc, log, answer]() -> asio::awaitable<void> {
        auto [aec, sock] = co_await acc.async_accept(kTuple);
        if (aec) co_return;
        beast::flat_buffer buf;
        http::request_parser<http::empty_body> p;
        auto [rec, rn] = co_await http::async_read_header(sock, buf, p, kTuple);
        if (rec) co_return;
        log->requests.push_back(p.get());
        co_await asio::async_write(sock, asio::buffer(answer), kTuple);
        if (!answer.starts_with("HTTP/1.1 200")) co_return;
        std::string target(p.get().target());
        auto colon = target.rfind(':');
        tcp::socket up(sock.get_executor());
        auto [cec] = co_await up.async_connect(
            tcp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                          static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))),
            kTuple);
        if (cec) co_return;
        co_await (splice(sock, up) && splice(up, sock));
      },
      asio::detached);
}

TEST_F(WsDial, ThroughAConnectProxy) {
  struct Case {
    const char* name;
    std::string answer;
    bool bypass;  // the gateway is listed in no_proxy
    bool ok;
  } cases[] = {
      {"tunnel", "HTTP/1.1 200 Connection established\r\n\r\n", false, true},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false, false},
      {"garbage", "SSH-2.0-nonsense\r\n\r\n", false, false},
      {"bypassed", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true, true},
  };
  for (const auto& c : cases) {
    auto& gw = listen();
    auto& px = listen();
    auto log = std::make_shared<Log>();
    auto proxyLog = std::make_shared<ProxyLog>();
    auto peer = std::make_shared<Peer>();
    serve(gw, log, [peer](ServerWs& ws, Request req) -> asio::awaitable<void> {
      co_await ws.async_accept(req, kTuple);
      co_await readUntilEnd(ws, peer);
    });
    runProxy(io_, px, proxyLog, c.answer);
    std::string proxyUrl = "http://us%3Aer:p%40ss@127.0.0.1:" + std::to_string(portOf(px));
    env_.set("HTTPS_PROXY", "http://127.0.0.1:1");  // the lower-case one wins
    env_.set("https_proxy", proxyUrl.c_str());
    env_.set("no_proxy", c.bypass ? "example.com, 127.0.0.1" : "example.com");
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await open(url(portOf(gw)), settings());
      EXPECT_EQ(conn.has_value(), c.ok) << c.name << ": " << (conn ? "" : conn.error().message);
      if (!conn) co_return;
      // The channel is the gateway's, end to end through the tunnel.
      const std::vector<std::string> message{"through"};
      EXPECT_TRUE((co_await sendMessages(**conn, message)).has_value()) << c.name;
      for (int i = 0; i < 250 && peer->messages.empty(); ++i) co_await sleepFor(20ms);
    });
    if (c.ok) {
      ASSERT_EQ(peer->messages.size(), 1u) << c.name;
      EXPECT_EQ(peer->messages[0], std::make_pair(true, std::string("through"))) << c.name;
    }
    if (c.bypass) {
      EXPECT_TRUE(proxyLog->requests.empty());
    } else {
      ASSERT_EQ(proxyLog->requests.size(), 1u) << c.name;
      const auto& r = proxyLog->requests[0];
      std::string authority = "127.0.0.1:" + std::to_string(portOf(gw));
      EXPECT_EQ(r.method(), http::verb::connect);
      EXPECT_EQ(r.target(), authority);
      EXPECT_EQ(r[http::field::host], authority);
      EXPECT_EQ(r[http::field::proxy_authorization], "Basic " + base64(
          reinterpret_cast<const unsigned char*>("us:er:p@ss"), 10));
      EXPECT_EQ(r.count(http::field::authorization), 0u) << "the bearer credential stays inside TLS";
    }
    if (c.ok) {
      ASSERT_EQ(log->requests.size(), 1u) << c.name;
      EXPECT_EQ(log->requests[0][http::field::authorization], "Bearer sekrit");
    }
    io_.restart();
  }
}

TEST_F(WsDial, StallsAndCancellation) {
  // A server that accepts TCP and then never speaks TLS: the TLS limit.
  {
    auto& acc = listen();
    tcp::socket held(io_);
    acc.async_accept(held, [](boost::system::error_code) {});
    run([&]() -> asio::awaitable<void> {
      auto st = settings();
      st.tlsTimeout = 300ms;
      auto start = Clock::now();
      auto c = co_await open(url(portOf(acc)), st);
      EXPECT_FALSE(c.has_value());
      if (!c) {
        EXPECT_EQ(c.error().kind, ErrorKind::timeout) << c.error().message;
      }
      EXPECT_LT(Clock::now() - start, 5s);
    });
    io_.restart();
  }
  // A server that reads the upgrade request and never answers: only the
  // context ends the wait.
  {
    auto& acc = listen();
    auto log = std::make_shared<Log>();
    serve(acc, log, readsTheRequestAndStaysSilent);
    run([&]() -> asio::awaitable<void> {
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            co_await sleepFor(1500ms);
            ctx_.cancel();
          },
          asio::detached);
      auto start = Clock::now();
      auto c = co_await open(url(portOf(acc)), settings());
      auto took = Clock::now() - start;
      EXPECT_FALSE(c.has_value());
      if (!c) {
        EXPECT_EQ(c.error().kind, ErrorKind::canceled) << c.error().message;
      }
      EXPECT_GE(took, 1400ms) << "no limit of its own on the answer";
      EXPECT_LT(took, 5s);
    });
    EXPECT_EQ(log->requests.size(), 1u);
    io_.restart();
  }
  // The same silent server with a short limit on the upgrade answer: the
  // dial fails as any dial error does, without the context's help.
  {
    auto& acc = listen();
    auto log = std::make_shared<Log>();
    serve(acc, log, readsTheRequestAndStaysSilent);
    run([&]() -> asio::awaitable<void> {
      auto st = settings();
      st.upgradeTimeout = 300ms;
      auto start = Clock::now();
      Context ctx;  // the fixture's has ended above
      auto c = co_await dialChannel(ctx, url(portOf(acc)), HeaderList(), st);
      auto took = Clock::now() - start;
      EXPECT_FALSE(c.has_value());
      if (!c) {
        EXPECT_EQ(c.error().kind, ErrorKind::timeout) << c.error().message;
      }
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 5s);
    }, 20s);
    EXPECT_EQ(log->requests.size(), 1u);
    io_.restart();
  }
}

TEST_F(WsDial, CertificateMustBeTrustedAndMatchTheHost) {
  auto ca = devplane::CertificateAuthority::create();
  ASSERT_TRUE(ca);
  auto elsewhere = ca->issueServer({"10.9.9.9"}, {"gw.invalid"});
  ASSERT_TRUE(elsewhere);
  ssl::context wrongName(ssl::context::tls_server);
  wrongName.use_certificate_chain(asio::buffer(elsewhere->certificate));
  wrongName.use_private_key(asio::buffer(elsewhere->privateKey), ssl::context::pem);
  testkit::writeFile(dir_ / "other.pem", ca->certificatePem());

  auto& acc = listen();
  auto& misnamed = listen();
  auto log = std::make_shared<Log>();
  Handler accept = [](ServerWs& ws, Request req) -> asio::awaitable<void> {
    co_await ws.async_accept(req, kTuple);
  };
  serve(acc, log, accept, 3);
  serve(misnamed, log, accept, 1, &wrongName);
  run([&]() -> asio::awaitable<void> {
    auto st = settings();
    st.trustFile = (dir_ / "other.pem").string();
    auto untrusted = co_await open(url(portOf(acc)), st);
    EXPECT_FALSE(untrusted.has_value()) << "a certificate from a CA not in the trust store";
    auto mismatch = co_await open(url(portOf(misnamed)), st);
    EXPECT_FALSE(mismatch.has_value()) << "a trusted certificate for another host";
    auto byName = co_await open(url(portOf(acc), "/", "localhost"), settings());
    EXPECT_TRUE(byName.has_value()) << (byName ? "" : byName.error().message);
    auto byAddress = co_await open(url(portOf(acc)), settings());
    EXPECT_TRUE(byAddress.has_value()) << (byAddress ? "" : byAddress.error().message);
  });
  EXPECT_EQ(log->requests.size(), 2u) << "no request went out over an unverified connection";
}

TEST_F(WsDial, DialRefusesOtherSchemesAndEndedContexts) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE((co_await open("ws://127.0.0.1:1/", settings())).has_value());
    EXPECT_FALSE((co_await open("http://127.0.0.1:1/", settings())).has_value());
    EXPECT_FALSE((co_await open("not a url", settings())).has_value());
    ctx_.cancel();
    auto c = co_await open("wss://127.0.0.1:1/", settings());
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_EQ(c.error().kind, ErrorKind::canceled);
    }
  });
}

}  // namespace
}  // namespace quorvane::wsconn
