// The local web application the agent forwards to, for tests: an HTTP/1.1
// server on 127.0.0.1 (optionally under TLS) that records the exact bytes of
// every request it reads and answers with the exact bytes the test's
// handler returns.
//
// Requests are read with Beast's parser (whole body, head up to 1 MiB,
// body up to 64 MiB), pipelined ones one after another, at most 10000 per
// connection. A request the parser refuses ends its connection unanswered.
//
// The application runs either on the caller's io_context (which the test
// runs) or on an io_context and thread of its own. The handler is called on
// the application's thread and never after the application is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

namespace quorvane::testkit {

// What the application does with one request.
struct AppReply {
  std::string bytes;                        // written as they are
  std::chrono::milliseconds delay{0};       // wait before writing
  bool closeAfter = false;                  // close the connection after writing
  std::string extra{};                      // written by a second write (a TLS record of its own)
  std::chrono::milliseconds extraDelay{0};  // wait between the two writes
};

class LocalApp {
 public:
  // Decides the answer to one request, given its raw bytes.
  using Handler = std::function<AppReply(const std::string& raw)>;

  // Listens on an ephemeral port (throws when it cannot); serves on io,
  // which the test runs. With tls (which must outlive the application),
  // every connection starts with a TLS handshake.
  LocalApp(boost::asio::io_context& io, Handler handler, boost::asio::ssl::context* tls = nullptr);
  // Listens on an ephemeral port; serves on a thread of its own.
  explicit LocalApp(Handler handler, boost::asio::ssl::context* tls = nullptr);
  // Stops listening; on its own thread also closes every connection and
  // joins the thread.
  ~LocalApp();
  LocalApp(const LocalApp&) = delete;
  LocalApp& operator=(const LocalApp&) = delete;

  unsigned short port() const;
  std::string dial() const;    // "127.0.0.1:<port>"
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // Every request read so far, in order (thread-safe).
  std::vector<std::string> requests() const;
  // Connections accepted so far (thread-safe).
  int connections() const;

  // Closes the listener and every connection at once, as the kernel does
  // for a killed process.
  void crash();
  // Listens again on the same port; false when that port cannot be had.
  [[nodiscard]] bool start();

  struct State;

 private:
  template <class Fn>
  void onAppThread(Fn fn);

  std::unique_ptr<boost::asio::io_context> ownIo_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// "HTTP/1.1 200 OK" with a body and its length.
std::string okAnswer(const std::string& body);

}  // namespace quorvane::testkit
