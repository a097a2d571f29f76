// The handler-erasing layer: the layer below sees exactly the buffers given,
// in order, and the caller gets exactly the result the layer below gave.
#include "devplane/erased_layer.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace quorvane::devplane {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

using Seen = std::vector<std::pair<const void*, std::size_t>>;

// Records the buffers of every operation and completes it later with the
// result it was told to give.
struct Below {
  using executor_type = asio::any_io_executor;
  // Has to be the executor of the io_context that the test runs, or the posted completions are
  // never called.
  asio::any_io_executor ex;
  // Not owned; the test's list must outlive the layer.
  Seen* seen;
  // This result is given to every operation, whatever the buffers hold, so a case can ask for an
  // error or a short count.
  error_code ec;
  std::size_t n;

  executor_type get_executor() { return ex; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start(buffers, std::forward<Token>(token));
  }

  // Reads and writes share this path, so the list shows which buffers arrived but not through
  // which of the two calls.
  template <class Buffers, class Token>
  auto start(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // Keeps addresses and sizes, not contents: a layer that copied the data, joined buffers
          // or dropped the empty one would be noticed.
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it)
            seen->emplace_back(it->data(), it->size());
          // The result is copied into the posted function, which therefore needs nothing from this
          // object when it runs.
          asio::post(ex, [h = std::move(handler), ec = ec, n = n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }
};

TEST(ErasedLayer, PassesBuffersAndResultsThroughUnchanged) {
  std::string a = "head", b, c = "payload bytes";
  const std::array<asio::const_buffer, 3> three{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
  // (An empty string's buffer has no address.)
  const Seen threeSeen{{a.data(), 4}, {nullptr, 0}, {c.data(), 13}};
  // 17 is the full size of the three buffers (4 + 0 + 13). The 9 is a short read, which must come
  // back as 9 and not be filled up.
  struct Case {
    const char* name;
    bool write;
    error_code ec;
    std::size_t n;
  } cases[] = {
      {"a write of three buffers", true, {}, 17},
      {"a write that fails", true, asio::error::broken_pipe, 0},
      {"a read into three buffers", false, {}, 9},
      {"a read at the end", false, asio::error::eof, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    asio::io_context io;
    Seen seen;
    ErasedLayer<Below> layer(Below{io.get_executor(), &seen, t.ec, t.n});
    bool called = false;
    auto check = [&](error_code ec, std::size_t n) {
      called = true;
      EXPECT_EQ(ec, t.ec);
      EXPECT_EQ(n, t.n);
    };
    if (t.write) {
      layer.async_write_some(three, check);
    } else {
      // These refer to the same three strings, so the same expected list holds for reads. Below
      // never writes into them, so they stay unchanged from case to case.
      const std::array<asio::mutable_buffer, 3> into{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
      layer.async_read_some(into, check);
    }
    // Returns once no work is left. A completion lost on the way shows up as called still being
    // false, not as a hang.
    io.run();
    EXPECT_TRUE(called);
    EXPECT_EQ(seen, threeSeen);
  }
}

}  // namespace
}  // namespace quorvane::devplane
