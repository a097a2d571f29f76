/*
 * Builds the head text of outgoing requests and answers, and writes the answers to a stream. Both
 * kinds of answer go through responseHead; writeResponse then pairs that head with the body and
 * hands them to the stream in one writev. requestHead returns text only, which the caller sends
 * ahead of the request's body. The fixed failure answer takes the same path without a length, from
 * constants built on first use.
 */
#include "internal/httpx/message_writer.hpp"

#include <array>
#include <cstddef>
#include <span>

#include <boost/beast/http/status.hpp>

namespace quorvane::httpx {

namespace {

bool framedElsewhere(std::string_view name) {
  return name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  appendCleanHeaderValue(out, value);
  out.append("\r\n");
}

// Header lines of set in ascending name order, one per value, skipping the
// names in `skip` and the framing headers the writers produce themselves.
template <class Skip>
void appendHeaders(std::string& out, const HeaderSet& set, Skip skip) {
  for (const auto& [name, values] : set.entries()) {
    // An invalid name loses all its lines, while a value is kept and cleaned in appendLine.
    if (framedElsewhere(name) || skip(name) || !validHeaderName(name)) continue;
    for (const auto& v : values) appendLine(out, name, v);
  }
}

// Letter case counts here, and a request keeps its method as received: an empty "get" is not in
// the list and goes out chunked.
bool emptyBodyNeedsNoFraming(std::string_view method) {
  static constexpr std::array<std::string_view, 6> kMethods = {"GET", "HEAD", "DELETE",
                                                               "OPTIONS", "PROPFIND", "SEARCH"};
  for (auto m : kMethods) {
    if (m == method) return true;
  }
  return false;
}

// A view, not a copy: the text must outlive the write.
std::span<const std::byte> bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// The one answer head writer; withLength is false only for the failure
// answer, whose end is the end of the stream.
std::string responseHead(const Response& resp, std::string_view method, bool withLength) {
  const std::size_t n = resp.body.size();
  std::string head;
  head.reserve(256 + resp.headers.size() + 4 * resp.headers.entries().size());
  head.append("HTTP/")
      .append(std::to_string(resp.version / 10))
      .append(".")
      .append(std::to_string(resp.version % 10))
      .append(" ");
  std::string code = std::to_string(resp.status);
  // Pads to three digits: 7 becomes "007" and 0 becomes "000".
  head.append(std::string(code.size() < 3 ? 3 - code.size() : 0, '0')).append(code);
  head.append(" ").append(resp.reason).append("\r\n");
  head.append("Connection: close\r\n");
  bool lengthWritten = false;
  // A HEAD answer states the full size of the held body, though the body itself is not sent.
  if (withLength && (n > 0 || method == "POST" || method == "PUT" || method == "PATCH")) {
    head.append("Content-Length: ").append(std::to_string(n)).append("\r\n");
    lengthWritten = true;
  }
  // The "close" written above must stand alone; a Connection header from the set could contradict
  // it.
  appendHeaders(head, resp.headers, [](std::string_view name) { return name == "Connection"; });
  bool bodyAllowed = !(resp.status >= 100 && resp.status < 200) && resp.status != 204 &&
                     resp.status != 304;
  // lengthWritten prevents a second length line, as for an empty POST answer.
  if (withLength && n == 0 && !lengthWritten && bodyAllowed) head.append("Content-Length: 0\r\n");
  head.append("\r\n");
  return head;
}

const Response& failureResponse() {
  static const Response kFailure = [] {
    Response r;
    r.version = 11;
    r.status = 502;
    r.reason = "Bad Gateway";
    r.headers.add("Content-Type", "text/plain");
    r.body = "Local application request failed";
    return r;
  }();
  return kFailure;
}

// Head and body as two writes (a stream of messages carries them as two),
// handed over together so that they can leave together.
asio::awaitable<Result<void>> writeResponse(ByteStream& stream, const Response& resp,
                                            std::string_view method, bool withLength) {
  // head lives in the coroutine frame, so its piece stays valid while writev is suspended; the
  // caller must keep resp alive until the write ends.
  std::string head = responseHead(resp, method, withLength);
  std::span<const std::byte> pieces[] = {bytes(head), {}};
  if (answerCarriesBody(resp, method)) pieces[1] = bytes(resp.body);
  co_return co_await stream.writev(pieces);
}

}  // namespace

std::string requestHead(const Request& req) {
  std::string out;
  out.reserve(256 + req.target.size() + req.headers.size() + 4 * req.headers.entries().size());
  out.append(req.method)
      .append(" ")
      .append(req.target.empty() ? std::string_view("/") : std::string_view(req.target))
      .append(" HTTP/1.1\r\n");
  appendLine(out, "Host", req.host);
  if (auto* ua = req.headers.values("User-Agent")) {
    if (!ua->empty() && !ua->front().empty()) appendLine(out, "User-Agent", ua->front());
  } else {
    appendLine(out, "User-Agent", kDefaultUserAgent);
  }
  bool chunked = false;
  if (!req.body.empty()) {
    out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  } else if (!emptyBodyNeedsNoFraming(req.method)) {
    out.append("Transfer-Encoding: chunked\r\n");
    chunked = true;
  }
  // User-Agent was settled above, so skipping it here also drops its second and later values.
  appendHeaders(out, req.headers,
                [](std::string_view name) { return name == "Host" || name == "User-Agent"; });
  out.append("\r\n");
  // Only an empty body is chunked, so this zero chunk is the whole body; without it the
  // application would keep waiting for one.
  if (chunked) out.append("0\r\n\r\n");
  return out;
}

std::string_view defaultReason(unsigned status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string_view text(s.data(), s.size());
  // Beast's placeholder for an unknown code must not end up in a status line.
  return text == "<unknown-status>" ? std::string_view() : text;
}

asio::awaitable<Result<void>> writeAnswer(ByteStream& stream, const Response& resp,
                                          std::string_view method) {
  co_return co_await writeResponse(stream, resp, method, true);
}

asio::awaitable<Result<void>> writeFailureAnswer(ByteStream& stream) {
  // "GET" matters only to answerCarriesBody, which would hold the body back for HEAD; without a
  // length, responseHead ignores the method.
  co_return co_await writeResponse(stream, failureResponse(), "GET", false);
}

std::string answerHead(const Response& resp, std::string_view method) {
  return responseHead(resp, method, true);
}

bool answerCarriesBody(const Response& resp, std::string_view method) {
  return method != "HEAD" && !resp.body.empty();
}

const std::string& failureAnswer() {
  static const std::string kBytes =
      responseHead(failureResponse(), "GET", false) + std::string(failureResponse().body.view());
  return kBytes;
}

}  // namespace quorvane::httpx
