#include "internal/tunnel/tunnel_stream.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/httpx/message_writer.hpp"
#include "internal/httpx/request_target.hpp"
#include "internal/tunnel/hop_headers.hpp"

namespace quorvane::tunnel {

namespace http = boost::beast::http;

namespace {

// Feeds a Beast parser from the stream through the read limit: past
// kStreamReadLimit bytes the stream reads as ended.
class StreamFeeder {
 public:
  explicit StreamFeeder(ByteStream& s) : stream_(s), buffer_(kStreamReadLimit) {}

  // Runs the parser until done() holds. On success returns nothing; on
  // failure (malformed bytes, stream ended or failed, limit reached) returns
  // an error.
  template <class Parser, class Done>
  asio::awaitable<Result<void>> run(Parser& p, Done done) {
    for (;;) {
      if (buffer_.size() > 0) {
        boost::system::error_code ec;
        std::size_t used = p.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more) co_return fail("malformed request");
        if (done()) co_return Result<void>{};
        if (!ec && used > 0) continue;
      }
      std::size_t room = std::min(kStreamReadBuffer, kStreamReadLimit - total_);
      std::size_t n = 0;
      if (room > 0 && buffer_.size() < buffer_.max_size()) {
        room = std::min(room, buffer_.max_size() - buffer_.size());
        auto dst = buffer_.prepare(room);
        auto got = co_await stream_.readSome(
            std::span<std::byte>(static_cast<std::byte*>(dst.data()), dst.size()));
        if (!got) co_return std::unexpected(got.error());
        n = *got;
      }
      if (n == 0) {
        boost::system::error_code ec;
        p.put_eof(ec);
        if (ec || !done()) co_return fail("the request ended early", ErrorKind::endOfData);
        co_return Result<void>{};
      }
      total_ += n;
      buffer_.commit(n);
    }
  }

 private:
  ByteStream& stream_;
  boost::beast::flat_buffer buffer_;
  std::size_t total_ = 0;
};

bool chunkedOnly(const httpx::HeaderSet::Values& values) {
  if (values.size() != 1) return false;
  std::string v = httpx::cleanHeaderValue(values.front());
  std::ranges::transform(v, v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "chunked";
}

// What happens to the stream after the request was looked at.
enum class Outcome { silent, failure, answered };

asio::awaitable<Outcome> serve(Clock::time_point contextDeadline, ByteStream& stream,
                               const LocalTarget& target, httpx::LocalTransport& transport) {
  StreamFeeder feeder(stream);

  // The head. Anything wrong with it ends the stream without an answer.
  http::request_parser<http::empty_body> head;
  head.header_limit(static_cast<std::uint32_t>(kStreamReadLimit));
  head.body_limit(boost::none);
  head.eager(false);
  if (!co_await feeder.run(head, [&] { return head.is_header_done(); })) co_return Outcome::silent;
  const auto& h = head.get();
  if (h.version() != 10 && h.version() != 11) co_return Outcome::silent;

  httpx::Request fwd;
  fwd.method = std::string(h.method_string());
  httpx::HeaderSet incoming;
  for (const auto& f : h) {
    incoming.add(std::string_view(f.name_string().data(), f.name_string().size()),
                 std::string(f.value()));
  }
  // Beast refuses Content-Length with Transfer-Encoding and differing
  // lengths; a transfer coding other than plain "chunked" would leave the
  // body's framing to guesswork, so such a head is refused as well.
  if (auto* te = incoming.values("Transfer-Encoding"); te && !chunkedOnly(*te)) {
    co_return Outcome::silent;
  }
  incoming.del("Host");
  incoming.del("Transfer-Encoding");
  incoming.del("Trailer");

  if (fwd.method == "CONNECT") co_return Outcome::failure;
  auto forwardTarget = httpx::forwardTarget(std::string_view(h.target().data(), h.target().size()));
  if (!forwardTarget) co_return Outcome::silent;
  if (!incoming.first("Upgrade").empty()) co_return Outcome::failure;
  if (incoming.size() > kRequestHeaderSizeLimit) co_return Outcome::failure;
  if (auto len = head.content_length(); len && *len > kRequestBodyLimit) {
    co_return Outcome::failure;  // could never be read within the limit
  }

  // The body, whole, within its limit and the stream's read limit.
  if (!head.is_done()) {
    http::request_parser<http::string_body> body(std::move(head));
    body.body_limit(kRequestBodyLimit);
    if (!co_await feeder.run(body, [&] { return body.is_done(); })) co_return Outcome::failure;
    fwd.body = std::move(body.get().body());
  }

  fwd.target = std::move(*forwardTarget);
  fwd.host = target.host;
  fwd.headers = std::move(incoming);
  tunnel::stripHop(&fwd.headers);
  fwd.headers.del("Expect");
  auto answer = co_await transport.roundTrip(fwd, contextDeadline, kAnswerBodyLimit);
  if (!answer) co_return Outcome::failure;
  tunnel::stripHop(&answer->headers);
  if (answer->reason.empty()) answer->reason = std::string(httpx::defaultReason(answer->status));
  (void)co_await httpx::writeAnswer(stream, *answer, fwd.method);
  co_return Outcome::answered;
}

}  // namespace

asio::awaitable<void> tunnelStream(Clock::time_point contextDeadline, ByteStream& stream,
                                   const LocalTarget& target, httpx::LocalTransport& transport,
                                   std::chrono::milliseconds streamTimeout) {
  // An interrupt cancels the exchange in progress; the failure answer and
  // the close below must still happen, so cancellation is not rethrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  stream.setDeadline(Clock::now() + streamTimeout);
  Outcome outcome = Outcome::silent;
  try {
    outcome = co_await serve(contextDeadline, stream, target, transport);
  } catch (const std::exception&) {
    // Allocation failure or a library error: the request still gets the
    // failure answer rather than a crash.
    outcome = Outcome::failure;
  }
  if (outcome == Outcome::failure) (void)co_await httpx::writeFailureAnswer(stream);
  stream.close();
}

}  // namespace quorvane::tunnel
