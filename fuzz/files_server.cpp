// Fuzz target: the file server's per-connection request reader, with the
// file request handler behind it.
//
// Each input is sent as raw bytes on one loopback connection to a server
// (one io_context, one thread) over a share root laid out anew for every
// input in a temporary directory; the client then ends its side and reads
// until the server closes. Checked: the connection always ends; whatever
// comes back is a sequence of complete HTTP/1.0 or 1.1 answers; the server
// shuts down with no connection left; the file beside the share root is
// untouched.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/files/handler.hpp"
#include "internal/files/server.hpp"
#include "fuzz/check.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

fs::path& baseDir() {
  static fs::path base = [] {
    std::string tmpl = (fs::temp_directory_path() / "quorvane-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(baseDir(), ec);
    });
    return fs::path(tmpl);
  }();
  return base;
}

void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The share root as every input finds it, and a file beside it that no
// request may reach.
void layOut(const fs::path& share, const fs::path& outside) {
  std::error_code ec;
  fs::remove_all(share, ec);
  fs::create_directories(share / "dir" / "sub");
  writeFile(share / "hello.txt", "hello, world\n");
  writeFile(share / "dir" / "a.txt", std::string(3000, 'a'));
  writeFile(share / "empty", "");
  fs::create_symlink("../outside.txt", share / "escape", ec);
  writeFile(outside, "secret\n");
}

// Parses one answer at the start of `bytes`; on success returns its length.
// With skipBody the answer is read as one to HEAD (no body follows).
std::optional<std::size_t> oneAnswer(std::string_view bytes, bool skipBody) {
  http::response_parser<http::string_body> p;
  p.body_limit(64u << 20);
  p.skip(skipBody);
  p.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!p.is_done() && used < bytes.size()) {
    std::size_t n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec) return std::nullopt;
    used += n;
    if (n == 0) break;
  }
  if (!p.is_done()) {
    p.put_eof(ec);
    if (ec || !p.is_done()) return std::nullopt;
  }
  // An answer carries the request's version: HTTP/1.0 or HTTP/1.1.
  if (p.get().version() != 10 && p.get().version() != 11) return std::nullopt;
  return used;
}

// Whether bytes[at..] is a sequence of complete HTTP answers, each
// read either as a full answer or as one to HEAD. `failed` remembers the
// offsets already known not to work, so the search stays linear.
bool wellFormedFrom(std::string_view bytes, std::size_t at, std::set<std::size_t>& failed) {
  if (at == bytes.size()) return true;
  if (failed.contains(at)) return false;
  for (bool skip : {false, true}) {
    auto n = oneAnswer(bytes.substr(at), skip);
    if (n && *n > 0 && wellFormedFrom(bytes, at + *n, failed)) return true;
  }
  failed.insert(at);
  return false;
}

bool wellFormed(std::string_view bytes) {
  std::set<std::size_t> failed;
  return wellFormedFrom(bytes, 0, failed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  // As the files-serve command does: a client gone mid-answer fails the
  // write instead of ending the process.
  static const bool ignoresSigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignoresSigpipe;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const fs::path share = baseDir() / "share", outside = baseDir() / "outside.txt";
  layOut(share, outside);

  auto handler = quorvane::files::Handler::open(
      share.string(), [](const quorvane::files::Transaction&) -> asio::awaitable<quorvane::files::Admission> { co_return quorvane::files::Admission::admitted; });
  FUZZ_CHECK(handler.has_value());
  asio::io_context io;
  quorvane::files::ServerConfig config;
  config.headTimeout = std::chrono::seconds(2);
  config.readTimeout = std::chrono::seconds(2);
  config.writeTimeout = std::chrono::seconds(2);
  config.idleTimeout = std::chrono::seconds(2);
  config.shutdownLimit = std::chrono::seconds(1);
  quorvane::files::Server server(io.get_executor(), **handler, config);
  FUZZ_CHECK(server.listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0)).has_value());
  const auto endpoint = server.localEndpoint();
  asio::co_spawn(server.strand(), server.serve(), asio::detached);

  std::string got;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket sock(io);
    auto [cec] = co_await sock.async_connect(endpoint, kTuple);
    FUZZ_CHECK(!cec);
    // The server may answer and close before it has read everything.
    co_await asio::async_write(sock, asio::buffer(input), kTuple);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 65536> buf;
    for (int i = 0; i < 100000; ++i) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      got.append(buf.data(), n);
      if (rec) break;
    }
    co_await server.shutdown();
    done = true;
  }, asio::detached);

  io.run_for(std::chrono::seconds(20));
  FUZZ_CHECK(done);
  FUZZ_CHECK(server.liveConnections() == 0);
  (void)(*handler)->close();

  if (!got.empty() && !wellFormed(got)) std::fprintf(stderr, "answer bytes:\n%s\n", got.c_str());
  FUZZ_CHECK(got.empty() || wellFormed(got));
  // The file beside the share root is untouched.
  std::ifstream in(outside, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(text == "secret\n");
  return 0;
}
