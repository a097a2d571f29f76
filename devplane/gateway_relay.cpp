// The public port of the gateway: one HTTP/1.1 request per connection,
// relayed as raw bytes down a new stream of the newest live session.
#include "devplane/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>
#include <vector>

#include "internal/mux/session.hpp"

namespace quorvane::devplane {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint32_t kHeaderLimit = 64 * 1024;          // public request head
constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;      // public request body
constexpr auto kRequestTimeout = std::chrono::seconds(30);  // to read the public request
constexpr auto kAnswerTimeout = std::chrono::seconds(60);   // for the agent's whole answer
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kDrainTimeout = std::chrono::seconds(2);

// Ends a public connection without losing what was written: shut down the
// sending side, read (and drop) what the client still sends for a moment,
// so that closing does not reset the connection under the answer.
asio::awaitable<void> finish(beast::tcp_stream& client) {
  boost::system::error_code ec;
  client.socket().shutdown(tcp::socket::shutdown_send, ec);
  client.expires_after(kDrainTimeout);
  std::array<char, 4096> sink{};
  for (int i = 0; i < 1024; ++i) {
    auto [rec, n] = co_await client.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
  }
  client.close();
}

asio::awaitable<void> answer(beast::tcp_stream& client, http::status status, std::string text) {
  http::response<http::string_body> res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(text);
  res.prepare_payload();
  client.expires_after(kWriteTimeout);
  co_await http::async_write(client, res, kTuple);
}

}  // namespace

asio::awaitable<void> Gateway::relay(tcp::socket sock) {
  beast::tcp_stream client(std::move(sock));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  client.expires_after(kRequestTimeout);
  auto [rec, nread] = co_await http::async_read(client, buffer, parser, kTuple);
  if (rec) {
    if (rec != http::error::end_of_stream && rec != beast::error::timeout)
      co_await answer(client, http::status::bad_request, "bad request\n");
    co_await finish(client);
    co_return;
  }
  Request req = parser.release();

  std::shared_ptr<mux::Session> session;
  if (!live_.empty()) session = live_.back()->session;
  if (!session || session->isClosed()) {
    co_await answer(client, http::status::bad_gateway, "no tunnel session is connected\n");
    co_await finish(client);
    co_return;
  }
  auto opened = co_await session->open();
  if (!opened) {
    co_await answer(client, http::status::bad_gateway, "the agent did not accept a stream\n");
    co_await finish(client);
    co_return;
  }
  ++state_.gateway.streams;
  std::shared_ptr<mux::Stream> stream = *opened;

  std::ostringstream raw;
  raw << req;
  const std::string bytes = std::move(raw).str();
  bool clientGone = false;
  if (co_await stream->write(std::as_bytes(std::span(bytes)))) {
    stream->setReadDeadline(Clock::now() + kAnswerTimeout);
    // Large reads: fewer system calls toward the client for big answers.
    std::vector<std::byte> chunk(65536);
    for (;;) {
      auto n = co_await stream->readSome(chunk);
      if (!n || *n == 0) break;
      client.expires_after(kWriteTimeout);
      auto [wec, nw] = co_await asio::async_write(client, asio::buffer(chunk.data(), *n), kTuple);
      if (wec) {
        clientGone = true;
        break;
      }
    }
  }
  // Nobody takes the rest of an answer whose client has gone: the agent
  // learns it at once instead of at its deadline.
  if (clientGone) {
    stream->reset();
  } else {
    stream->close();
  }
  co_await finish(client);
}

}  // namespace quorvane::devplane
