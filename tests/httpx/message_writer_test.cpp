/*
 * Pins the exact bytes of HTTP messages, so a change in header order, framing or value cleaning
 * shows up as a string mismatch. Request heads come back from requestHead as a string and are
 * compared directly. Answers are produced by coroutines that write to a stream, so they go through
 * a pipe and are collected by the written helper before comparison. The tables vary method,
 * status, body and headers, because framing depends on their combination.
 */
#include "internal/httpx/message_writer.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/testkit/pipe_stream.hpp"
#include "tests/testkit/run_io.hpp"

namespace quorvane::httpx {
namespace {

// Headers are added one by one in the given order, so a repeated name reaches the header set as
// separate values. The host is fixed, which is why each expected text has the same Host line.
Request makeRequest(std::string method, std::string target, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.host = "127.0.0.1:3000";
  r.body = std::move(body);
  for (auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

// Host and the agent line come first, then framing, then the remaining headers sorted by name
// without regard to the case they were added in. In the X-Multi value the outer spaces go and CR
// and LF each become a space: space, CR, LF, space between v and w gives four spaces. For chunked
// requests the returned text also includes the closing zero chunk.
TEST(RequestHead, ExactBytes) {
  struct Case {
    const char* name;
    Request req;
    std::string want;
  } cases[] = {
      {"default agent, no body, sorted headers, one line per value",
       makeRequest("GET", "/a%20b?x=1", "",
                   {{"zeta", "1"}, {"Accept", "a"}, {"accept", "b"}, {"X-Multi", " v \r\n w "}}),
       "GET /a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUser-Agent: quorvane\r\n"
       "Accept: a\r\nAccept: b\r\nX-Multi: v    w\r\nZeta: 1\r\n\r\n"},
      {"empty target is the root; own agent kept",
       makeRequest("HEAD", "", "", {{"User-Agent", "curl/8"}}),
       "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUser-Agent: curl/8\r\n\r\n"},
      {"empty agent means no agent line",
       makeRequest("DELETE", "/x", "", {{"User-Agent", ""}}),
       "DELETE /x HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"},
      {"body announced by length; framing headers of the set ignored",
       makeRequest("PUT", "/u", "hello",
                   {{"Content-Length", "99"}, {"Transfer-Encoding", "gzip"}, {"Trailer", "X"},
                    {"Content-Type", "text/plain"}}),
       "PUT /u HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUser-Agent: quorvane\r\n"
       "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\n"},
      {"empty POST goes chunked with only the last chunk",
       makeRequest("POST", "/p", "", {}),
       "POST /p HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUser-Agent: quorvane\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"extension method with empty body goes chunked too",
       makeRequest("connect", "/c", "", {}),
       "connect /c HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUser-Agent: quorvane\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"OPTIONS, PROPFIND and SEARCH send no framing when empty",
       makeRequest("PROPFIND", "/d", "", {}),
       "PROPFIND /d HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUser-Agent: quorvane\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestHead(c.req), c.want) << c.name;
}

// Writes through a pipe and returns what the reading end saw.
std::string written(std::function<asio::awaitable<Result<void>>(ByteStream&)> write) {
  asio::io_context io;
  std::string got;
  bool ok = testkit::runIo(io, [&]() -> asio::awaitable<void> {
    // Nothing reads from b until the write has finished, so the pipe must take the whole message
    // without a reader.
    auto [a, b] = testkit::makePipe(io.get_executor(), 1 << 20);
    auto r = co_await write(*a);
    EXPECT_TRUE(r.has_value());
    // Closing the writing end lets the read loop reach an end after the last byte instead of
    // waiting for more.
    a->close();
    std::array<std::byte, 4096> buf;
    // The bound keeps a stream that never ends from looping forever. A read error and a zero-byte
    // read both stop the loop, so an early failure appears as a shortened text.
    for (int i = 0; i < 10000; ++i) {
      auto n = co_await b->readSome(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  });
  EXPECT_TRUE(ok);
  return got;
}

// This answer has no length line, so the receiver finds the end of the body by the connection
// closing.
TEST(WriteAnswer, FailureAnswerBytes) {
  EXPECT_EQ(written([](ByteStream& s) { return writeFailureAnswer(s); }),
            "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n"
            "Local application request failed");
}

TEST(WriteAnswer, ExactBytes) {
  // The version is major and minor as two digits: 11 is written as HTTP/1.1 and 10 as HTTP/1.0.
  auto resp = [](unsigned version, unsigned status, std::string reason, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers) {
    Response r;
    r.version = version;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    for (auto& [n, v] : headers) r.headers.add(n, v);
    return r;
  };
  // The place of Content-Length depends on body and method: a held body or an empty POST puts it
  // before the other headers, an empty GET puts it last. Its value is counted from the body, so a
  // given 7 becomes 2 for "hi". The header named "Bad Name" is dropped, since a space is not
  // allowed in a header name.
  struct Case {
    const char* name;
    Response r;
    const char* method;
    std::string want;
  } cases[] = {
      {"length first, sorted headers, framing headers dropped, values cleaned",
       resp(11, 200, "OK", "hi",
            {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Content-Length", "7"},
             {"Transfer-Encoding", "chunked"}, {"Trailer", "X"}, {"Bad Name", "x"},
             {"Content-Type", " text/html\r\n "}}),
       "GET",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
       "Content-Type: text/html\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nhi"},
      {"empty GET answer: length last", resp(10, 404, "Missing Page", "", {{"X-A", "1"}}), "GET",
       "HTTP/1.0 404 Missing Page\r\nConnection: close\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"},
      {"empty POST answer: length first", resp(11, 200, "OK", "", {{"X-A", "1"}}), "POST",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nX-A: 1\r\n\r\n"},
      {"204 carries no length", resp(11, 204, "No Content", "", {{"X-A", "1"}}), "GET",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nX-A: 1\r\n\r\n"},
      {"304 carries no length", resp(11, 304, "Not Modified", "", {}), "GET",
       "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
      {"HEAD: length of the held body, no body", resp(11, 200, "OK", "", {{"Content-Length", "1234"}}),
       "HEAD", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD with a held body writes its length but not the body",
       resp(11, 200, "OK", "abc", {}), "HEAD",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\n"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(written([&](ByteStream& s) { return writeAnswer(s, c.r, c.method); }), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace quorvane::httpx
