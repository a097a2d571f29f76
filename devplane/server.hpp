// The stand-in's listeners: the control-plane API over HTTPS (TLS 1.2 or
// newer, HTTP/1.1 with keep-alive; also the tunnel gateway's WebSocket on
// /api/agent/tunnel), the plain-HTTP admin interface on 127.0.0.1 that
// accepts loopback peers only, and the gateway's public plain-HTTP port on
// 127.0.0.1, whose requests go down the tunnel (gateway.hpp). At start it creates its
// certificate authority and writes DIR/ca.pem (the CA certificate) and
// DIR/local.pem + DIR/local-key.pem (a spare leaf for 127.0.0.1 that tests
// of local HTTPS applications may serve). The CA key stays in memory.
//
// With a state file (ServerConfig::stateFile) the stand-in survives a
// restart, even after SIGKILL: the file holds the inventory (tokens,
// devices with their credentials, peers) and the certificates with the two
// leaf keys (never the CA key), is rewritten (whole, by rename) after every
// request that changed the inventory, and is read at start when it exists,
// so that a stand-in restarted on the same ports and files is the same
// control plane to its clients.
//
// The server owns its single-threaded I/O loop: run() serves until
// SIGINT/SIGTERM or stop(); only stop() may be called from another thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/error.hpp"

namespace quorvane::devplane {

struct ServerConfig {
  std::filesystem::path dir;          // where ca.pem, local.pem, local-key.pem go
  std::string listen = "127.0.0.1";   // API listen address (an IP address)
  std::uint16_t port = 0;             // API port; 0 picks a free one
  std::uint16_t adminPort = 0;        // admin port on 127.0.0.1; 0 picks a free one
  std::uint16_t publicPort = 0;       // public tunnel port on 127.0.0.1; 0 picks a free one
  std::filesystem::path stateFile;    // kept across restarts when not empty (mode 0600)
};

class Server {
 public:
  // Binds the three listeners, creates the certificates (or takes them
  // and the inventory from the state file) and writes the files;
  // connections queue until run(). From here on SIGINT and SIGTERM are
  // caught (one Server per process). On failure returns one sentence (bad
  // address, address in use, directory not writable, damaged state file).
  static Result<std::unique_ptr<Server>> start(const ServerConfig& config);

  ~Server();

  // "https://ADDR:PORT" (IPv6 addresses in brackets).
  std::string apiOrigin() const;
  std::uint16_t adminPort() const;
  std::uint16_t publicPort() const;
  std::filesystem::path caFile() const;

  // Serves until SIGINT or SIGTERM arrives or stop() is called, then
  // returns; open connections are dropped.
  void run();

  // Makes run() return soon. Safe from any thread.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::devplane
