/*
 * Builds header sets from short name and value lists, runs stripHop on them in place and compares
 * what is left with an expected set. The rows cover both grounds for removal: a fixed group of
 * names, and names listed in a Connection header. Near misses such as Te-Extra must survive.
 */
#include "internal/tunnel/hop_headers.hpp"

#include <gtest/gtest.h>

namespace quorvane::tunnel {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Goes through add for each pair, so a list may repeat a name; the row with two Connection lines
// depends on both being kept.
httpx::HeaderSet setOf(const Lines& lines) {
  httpx::HeaderSet h;
  for (const auto& [n, v] : lines) h.add(n, v);
  return h;
}

// Connection values are split at commas and trimmed, and letter case is ignored: "x-trace-id ,
// keep-alive" removes X-Trace-Id and Keep-Alive, leaving only B. Via normally stays, but goes once
// Connection names it.
TEST(HopHeaders, Table) {
  struct Case {
    const char* name;
    Lines in;
    Lines want;
  } cases[] = {
      {"nothing to remove", {{"Accept", "x"}, {"Via", "1.1 a"}}, {{"Accept", "x"}, {"Via", "1.1 a"}}},
      {"connection names a header", {{"Connection", "close, X-Trace-Id"}, {"X-Trace-Id", "1"}, {"A", "b"}},
       {{"A", "b"}}},
      {"names are trimmed and canonicalised",
       {{"Connection", "x-trace-id , keep-alive"}, {"X-Trace-Id", "1"}, {"Keep-Alive", "5"}, {"B", "c"}},
       {{"B", "c"}}},
      {"every connection line counts",
       {{"Connection", "A"}, {"Connection", "B"}, {"A", "1"}, {"B", "2"}, {"C", "3"}}, {{"C", "3"}}},
      {"empty pieces remove nothing else", {{"Connection", ",,"}, {"D", "4"}}, {{"D", "4"}}},
      {"end-to-end headers named by connection go too",
       {{"Connection", "Authorization, content-type"}, {"Authorization", "x"}, {"Content-Type", "t"},
        {"E", "5"}},
       {{"E", "5"}}},
      {"the fixed names, any letter case",
       {{"x-real-ip", "1"}, {"X-REAL-IP", "2"}, {"Proxy-Connection", "a"}, {"Proxy-Authenticate", "b"},
        {"Proxy-Authorization", "c"}, {"TE", "trailers"}, {"Trailer", "X"}, {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"}, {"Forwarded", "for=1"}, {"X-Forwarded-For", "1.2.3.4"}, {"Keep-Alive", "1"}},
       {}},
      {"similar names stay",
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "h"}, {"Via", "v"}, {"Te-Extra", "1"}},
       {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "h"}, {"Via", "v"}, {"Te-Extra", "1"}}},
      {"connection naming itself, between other names",
       {{"Connection", "x-a, CONNECTION, x-b"}, {"Connection", "x-c"}, {"X-A", "1"}, {"X-B", "2"},
        {"X-C", "3"}, {"F", "6"}},
       {{"F", "6"}}},
      {"connection may name a kept-by-default header",
       {{"Connection", "Via"}, {"Via", "v"}, {"X-Forwarded-Proto", "https"}}, {{"X-Forwarded-Proto", "https"}}},
  };
  for (const auto& c : cases) {
    auto h = setOf(c.in);
    stripHop(&h);
    // The expected list passes through setOf too, so both sides are built the same way.
    EXPECT_EQ(h, setOf(c.want)) << c.name;
  }
}

// Passes if the call returns; a null set must be accepted.
TEST(HopHeaders, AbsentSetIsFine) { stripHop(nullptr); }

}  // namespace
}  // namespace quorvane::tunnel
