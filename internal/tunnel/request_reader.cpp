/*
 * Turns the pushed bytes of one stream into a judged HTTP request. feed() copies bytes into
 * buffer_ and run() drives the Beast parser over them; once the header is complete, judgeHead()
 * decides whether the body is read at all. end() and abandon() settle what is still undecided.
 * outcome_ ties them together: once it leaves needMore it stays fixed, and take() then hands over
 * a ready request.
 */
#include "internal/tunnel/request_reader.hpp"

#include <algorithm>
#include <cstring>

#include "internal/base/ascii.hpp"
#include "internal/httpx/request_target.hpp"
#include "internal/tunnel/hop_headers.hpp"

namespace quorvane::tunnel {

namespace http = boost::beast::http;

namespace {

// Two header lines, or one such as "gzip, chunked", fail; letter case does not matter.
bool chunkedOnly(const httpx::HeaderSet::Values& values) {
  return values.size() == 1 && equalsNoCase(httpx::cleanHeaderValue(values.front()), "chunked");
}

}  // namespace

RequestReader::RequestReader() : buffer_(kStreamReadLimit) {
  parser_.header_limit(static_cast<std::uint32_t>(kStreamReadLimit));
  // With a limit set now, Beast would report an oversized Content-Length as a parse error, which
  // run() turns into silent before judgeHead() can answer failure. With eager off, put() stops
  // after the header, so the head is judged before body bytes are parsed.
  parser_.body_limit(boost::none);
  parser_.eager(false);
}

RequestReader::Outcome RequestReader::feed(std::span<const std::byte> bytes, std::size_t& used) {
  used = 0;
  if (outcome_ != Outcome::needMore) return outcome_;
  // total_ never exceeds the limit, so the subtraction cannot wrap. A body of 2097152 bytes leaves
  // 65536 for the head and any chunk framing.
  const std::size_t n = std::min(bytes.size(), kStreamReadLimit - total_);
  if (n > 0) {
    auto dst = buffer_.prepare(n);
    std::memcpy(dst.data(), bytes.data(), n);
    buffer_.commit(n);
    total_ += n;
    used = n;
  }
  outcome_ = run();
  // Past the read limit the stream reads as ended.
  if (outcome_ == Outcome::needMore && total_ == kStreamReadLimit) return end();
  return outcome_;
}

RequestReader::Outcome RequestReader::end() {
  if (outcome_ != Outcome::needMore) return outcome_;
  boost::system::error_code ec;
  parser_.put_eof(ec);
  if (inBody_) return outcome_ = ec || !parser_.is_done() ? Outcome::failure : Outcome::ready;
  if (ec || !parser_.is_header_done()) return outcome_ = Outcome::silent;
  outcome_ = judgeHead();
  if (outcome_ == Outcome::needMore) outcome_ = parser_.is_done() ? Outcome::ready : Outcome::failure;
  return outcome_;
}

RequestReader::Outcome RequestReader::abandon() {
  if (outcome_ == Outcome::needMore) outcome_ = inBody_ ? Outcome::failure : Outcome::silent;
  return outcome_;
}

RequestReader::Outcome RequestReader::run() {
  for (;;) {
    if (buffer_.size() == 0) return Outcome::needMore;
    boost::system::error_code ec;
    const std::size_t used = parser_.put(buffer_.data(), ec);
    // Only parsed bytes go; an incomplete piece stays in buffer_ for the next feed().
    buffer_.consume(used);
    if (ec && ec != http::error::need_more) return inBody_ ? Outcome::failure : Outcome::silent;
    if (!inBody_ && parser_.is_header_done()) {
      if (Outcome o = judgeHead(); o != Outcome::needMore) return o;
      if (parser_.is_done()) return Outcome::ready;
      // The body, whole, within its limit and the stream's read limit.
      inBody_ = true;
      parser_.body_limit(kRequestBodyLimit);
      parser_.eager(true);
      continue;
    }
    if (inBody_ && parser_.is_done()) return Outcome::ready;
    if (!ec && used > 0) continue;
    return Outcome::needMore;
  }
}

// needMore from here means the head is accepted, not that bytes are missing.
RequestReader::Outcome RequestReader::judgeHead() {
  if (parser_.version() != 10 && parser_.version() != 11) return Outcome::silent;
  request_.method = std::string(parser_.method());
  httpx::HeaderSet& incoming = request_.headers;
  incoming.addAll(parser_.fields());
  // Beast refuses Content-Length with Transfer-Encoding and differing
  // lengths; a transfer coding other than plain "chunked" would leave the
  // body's framing to guesswork, so such a head is refused as well.
  if (auto* te = incoming.values("Transfer-Encoding"); te && !chunkedOnly(*te)) return Outcome::silent;
  // These three go before the size check below, so they do not count towards
  // kRequestHeaderSizeLimit.
  incoming.del("Host");
  incoming.del("Transfer-Encoding");
  incoming.del("Trailer");

  // Tested before the target, whose refusal would end the stream silently instead.
  if (request_.method == "CONNECT") return Outcome::failure;
  auto target = httpx::forwardTarget(parser_.target());
  if (!target) return Outcome::silent;
  request_.target = std::move(*target);
  if (!incoming.first("Upgrade").empty()) return Outcome::failure;
  if (incoming.size() > kRequestHeaderSizeLimit) return Outcome::failure;
  // A chunked body has no length here; the parser limit set in run() bounds it.
  if (auto len = parser_.content_length(); len && *len > kRequestBodyLimit) {
    return Outcome::failure;  // could never be read within the limit
  }
  return Outcome::needMore;
}

httpx::Request RequestReader::take(const LocalTarget& target) {
  httpx::Request fwd = std::move(request_);
  fwd.body = std::move(parser_.body());
  fwd.host = target.host;
  stripHop(&fwd.headers);
  fwd.headers.del("Expect");
  return fwd;
}

}  // namespace quorvane::tunnel
