// A file server on 127.0.0.1 over a fresh share root, run by a background
// io_context, and a tiny blocking client that sends raw request bytes and
// reads one answer.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/files/handler.hpp"
#include "internal/files/server.hpp"
#include "tests/testkit/emulation.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane::files {

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // canonical-insensitive: lower-case names
  std::string body;
  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class TestServer {
 public:
  // Serves <tmp>/share (created) with `authorize` (admit-all by default).
  // A non-empty `shareRoot` (an existing directory) replaces <tmp>/share.
  explicit TestServer(std::optional<Authorize> authorize = std::nullopt, ServerConfig config = {},
                      std::filesystem::path shareRoot = {});
  ~TestServer();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& outside() const { return outside_; }
  Handler& handler() { return *handler_; }
  Server& server() { return *server_; }
  unsigned short port() const { return port_; }

  // Sends `raw` on a new connection, reads one answer (or what arrives
  // before the server closes) and returns it. A status of 0 means no
  // parsable answer.
  Reply send(const std::string& raw);
  // Sends `raw` on a new connection and returns every byte the server
  // writes until it closes the connection (or `limit` passes).
  std::string exchange(const std::string& raw, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // A request with the protocol header, Connection: close and `extra`
  // header lines ("Name: value\r\n" each).
  Reply request(const std::string& method, const std::string& target, const std::string& extra = {},
                const std::string& body = {});

  // Stops the server gracefully (used by shutdown tests; also done by the
  // destructor).
  void stop();

 private:
  testkit::TempDir tmp_;
  std::filesystem::path root_, outside_;
  boost::asio::io_context ioc_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<Server> server_;
  std::thread thread_, thread2_;
  unsigned short port_ = 0;
  bool stopped_ = false;
};

// Reads one HTTP answer from a connected socket.
Reply readReply(boost::asio::ip::tcp::socket& s);

// Reads from `s` until the peer closes (or resets) the connection or
// `limit` passes; returns what arrived.
std::string readUntilClose(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds limit);

}  // namespace quorvane::files
