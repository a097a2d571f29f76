// Test helpers shared by the transport and tunnel tests: a scripted local
// application on 127.0.0.1 that records the exact bytes of every request it
// receives and answers with exact bytes, a runner for coroutine tests, and a
// throw-away certificate authority with a leaf for IP 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "tests/testkit/process.hpp"

namespace quorvane::testapp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the application does with one request.
struct Reply {
  std::string bytes;                         // written as they are
  std::chrono::milliseconds delay{0};        // wait before writing
  bool closeAfter = false;                   // close the connection after writing
  std::string extra{};                       // written by a second write (a TLS record of its own)
  std::chrono::milliseconds extraDelay{0};   // wait between the two writes
};

// Runs co on a fresh io_context until it completes (bounded by limit).
// Returns false when it did not complete in time.
template <class MakeCoroutine>
bool runIo(asio::io_context& io, MakeCoroutine make,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await make();
    done = true;
    io.stop();
  }, asio::detached);
  io.run_for(limit);
  io.restart();
  return done;
}

// An HTTP application on 127.0.0.1 with an ephemeral port, optionally over
// TLS. Every request is read with Beast's parser (whole body) and its raw
// bytes are recorded; handler(raw) decides the answer.
class App {
 public:
  using Handler = std::function<Reply(const std::string& raw)>;

  App(asio::io_context& io, Handler handler, asio::ssl::context* tls = nullptr)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(handler)),
        tls_(tls),
        alive_(std::make_shared<bool>(true)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  ~App() {
    *alive_ = false;
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string dial() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::vector<std::string>& requests() const { return requests_; }
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> acceptLoop() {
    auto alive = alive_;
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec || !*alive) co_return;
      ++connections_;
      if (tls_) {
        asio::co_spawn(acceptor_.get_executor(), serveTls(std::move(sock)), asio::detached);
      } else {
        asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serveTls(tcp::socket sock) {
    auto alive = alive_;
    asio::ssl::stream<tcp::socket> s(std::move(sock), *tls_);
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await connection(s, alive);
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto alive = alive_;
    co_await connection(sock, alive);
  }

  template <class Stream>
  asio::awaitable<void> connection(Stream& s, std::shared_ptr<bool> alive) {
    std::string raw;
    for (int served = 0; served < 1000; ++served) {
      boost::beast::http::request_parser<boost::beast::http::string_body> p;
      p.header_limit(1 << 20);
      p.body_limit(64 << 20);
      std::size_t fed = 0;
      while (!p.is_done()) {
        if (fed < raw.size()) {
          boost::system::error_code pec;
          fed += p.put(asio::buffer(raw.data() + fed, raw.size() - fed), pec);
          if (pec && pec != boost::beast::http::error::need_more) co_return;
          if (p.is_done()) break;
          if (!pec) continue;
        }
        char tmp[65536];
        auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTuple);
        if (ec || !*alive) co_return;
        raw.append(tmp, n);
      }
      std::string request = raw.substr(0, fed);
      raw.erase(0, fed);
      requests_.push_back(request);
      Reply r = handler_(request);
      if (r.delay.count() > 0) {
        asio::steady_timer t(acceptor_.get_executor(), r.delay);
        co_await t.async_wait(kTuple);
        if (!*alive) co_return;
      }
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(r.bytes), kTuple);
      if (wec || !*alive) co_return;
      if (!r.extra.empty()) {
        if (r.extraDelay.count() > 0) {
          asio::steady_timer t(acceptor_.get_executor(), r.extraDelay);
          co_await t.async_wait(kTuple);
          if (!*alive) co_return;
        }
        auto [xec, xn] = co_await asio::async_write(s, asio::buffer(r.extra), kTuple);
        if (xec || !*alive) co_return;
      }
      if (r.closeAfter) co_return;
    }
  }

  tcp::acceptor acceptor_;
  Handler handler_;
  asio::ssl::context* tls_;
  std::shared_ptr<bool> alive_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};

// A certificate authority made for one test, and a leaf it signed whose
// subjectAltName is `san` (for example "IP:127.0.0.1"). Files: ca.pem,
// local.pem, local-key.pem in dir.
inline bool makeTestCertificates(const std::filesystem::path& dir, const std::string& san) {
  auto run = [](std::vector<std::string> argv) {
    auto r = testkit::runProcess(argv, {}, {}, std::chrono::seconds(30));
    if (r.exitCode != 0) ADD_FAILURE() << "openssl failed: " << r.err;
    return r.exitCode == 0;
  };
  std::string d = dir.string();
  testkit::writeFile(dir / "ext.cnf", "subjectAltName=" + san +
                                          "\nbasicConstraints=critical,CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n");
  return run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca-key.pem", "-out",
              d + "/ca.pem", "-subj", "/CN=quorvane test authority", "-days", "2", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) &&
         run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/local-key.pem", "-out",
              d + "/local.csr", "-subj", "/CN=local application"}) &&
         run({"/usr/bin/openssl", "x509", "-req", "-in", d + "/local.csr", "-CA", d + "/ca.pem",
              "-CAkey", d + "/ca-key.pem", "-CAcreateserial", "-out", d + "/local.pem", "-days",
              "2", "-extfile", d + "/ext.cnf"});
}

// A server-side TLS context presenting dir/local.pem.
inline std::unique_ptr<asio::ssl::context> serverTls(const std::filesystem::path& dir) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file((dir / "local.pem").string());
  ctx->use_private_key_file((dir / "local-key.pem").string(), asio::ssl::context::pem);
  return ctx;
}

// "HTTP/1.1 200 OK" with a body and its length.
inline std::string okAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace quorvane::testapp
