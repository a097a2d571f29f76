/*
 * Runs a file server inside the test process on a loopback port, with two threads on one
 * io_context, and talks to it over blocking sockets. The constructor opens the handler, listens
 * and queues the serve coroutine before it starts the threads. A call to request builds the text
 * and hands it to send, which parses one answer; exchange returns the raw bytes. The stop method
 * needs the threads still running, so the destructor calls it before it stops the io_context and
 * joins them.
 */
#include "tests/files/harness.hpp"

#include <poll.h>
#include <signal.h>

#include <array>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quorvane::files {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

TestServer::TestServer(std::optional<Authorize> authorize, ServerConfig config,
                       std::filesystem::path shareRoot) {
  root_ = shareRoot.empty() ? tmp_ / "share" : shareRoot;
  outside_ = tmp_ / "outside";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directory(outside_);
  Authorize a = authorize ? *authorize : Authorize([](const Transaction&) -> asio::awaitable<Admission> { co_return Admission::admitted; });
  auto h = Handler::open(root_.string(), std::move(a));
  if (!h) throw std::runtime_error(h.error().message);
  handler_ = std::move(*h);
  // A server's process ignores SIGPIPE, as the files-serve command does
  // (see server.hpp): downloads to clients that went away fail, not kill.
  ::signal(SIGPIPE, SIG_IGN);
  server_ = std::make_unique<Server>(ioc_.get_executor(), *handler_, config);
  // Port 0 lets the system pick a free one, which is known only after listening.
  auto l = server_->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!l) throw std::runtime_error(l.error().message);
  port_ = server_->localEndpoint().port();
  asio::co_spawn(server_->strand(), server_->serve(), asio::detached);
  // Started last: run() returns at once if there is no work, and an exception leaving the
  // constructor with a joinable std::thread member would end the process.
  thread_ = std::thread([this] { ioc_.run(); });
  thread2_ = std::thread([this] { ioc_.run(); });
}

void TestServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The coroutine runs on the background threads; the wait is bounded so that a stuck shutdown
  // cannot hold it forever.
  auto done = asio::co_spawn(ioc_, server_->shutdown(), asio::use_future);
  done.wait_for(std::chrono::seconds(15));
}

TestServer::~TestServer() {
  stop();
  ioc_.stop();
  thread_.join();
  thread2_.join();
  (void)handler_->close();
}

Reply readReply(tcp::socket& s) {
  Reply r;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // Beast's default limit for a response body is 8 MiB, too little for the 64 MiB download test.
  p.body_limit(256u << 20);
  p.skip(false);
  boost::system::error_code ec;
  http::read(s, buf, p, ec);
  // Without a complete header the status stays 0; a later error keeps the status and the body read
  // so far.
  if (ec && !p.is_header_done()) return r;
  const auto& m = p.get();
  r.status = m.result_int();
  for (const auto& f : m) {
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A repeated header keeps its last value.
    r.headers[name] = std::string(f.value());
  }
  r.body = m.body();
  return r;
}

Reply TestServer::send(const std::string& raw) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(s, asio::buffer(raw));
  return readReply(s);
}

std::string readUntilClose(tcp::socket& s, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Bounded by the deadline: every round waits at most until it.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.native_handle(), POLLIN, 0};
    // Timeout and poll failure both end the read with what has arrived.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::array<char, 65536> buf;
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
    if (ec) break;
  }
  return got;
}

std::string TestServer::exchange(const std::string& raw, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(s, asio::buffer(raw));
  return readUntilClose(s, limit);
}

Reply TestServer::request(const std::string& method, const std::string& target, const std::string& extra,
                          const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\nX-Quorvane-Protocol: 1\r\n";
  raw += "Connection: close\r\n" + extra;
  // A PUT states its length even when empty; a GET without a body sends none.
  if (!body.empty() || method == "PUT") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return send(raw);
}

}  // namespace quorvane::files
