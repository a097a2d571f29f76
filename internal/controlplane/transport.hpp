// The HTTPS exchange under `call`: one request to the control plane on
// libcurl, returning the status and the (size-limited) answer body.
//
// The credential and the answer body travel as Secrets (an enrollment
// answer carries the device's credential); so does the Authorization
// header line, and libcurl's own copy of it is wiped before libcurl frees
// it. libcurl's internal buffers (the request it composes, the HTTP/2
// header tables) are its own and are not wiped.
//
// Settings of every exchange: 20 s for the whole exchange, no redirects,
// transparent gzip, HTTP/2 over TLS when the server offers it, proxies from
// the environment, verification against the system trust store, or against
// SSL_CERT_FILE / SSL_CERT_DIR when set (as OpenSSL clients do).
//
// Thread-safety: a Transport may be used by any number of threads at once.
// It keeps a small pool of libcurl easy handles: an exchange checks one out,
// uses it alone, and puts it back, so the handle's open connection is
// reused by the next exchange.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/secret.hpp"

namespace quorvane::controlplane {

inline constexpr long kCallTimeoutMs = 20000;
inline constexpr std::size_t kAnswerLimit = 1048576;

inline constexpr const char* kCannotReach =
    "cannot reach control plane; check connectivity and HTTPS certificate";

struct Exchange {
  long status = 0;
  Secret body;  // at most kAnswerLimit bytes, decompressed
  // Set when the connection failed or the time ran out after the answer
  // header had arrived; `body` then holds what was read before.
  std::optional<Error> readError;
};

class Transport {
 public:
  // reuse=false makes every exchange use a fresh handle (and so a fresh
  // connection); only for measuring what reuse saves.
  explicit Transport(bool reuse = true) : reuse_(reuse) {}
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The process-wide transport that `call` uses.
  static Transport& shared();

  // Sends the request to url (POST with `body` when body is non-null, else
  // GET) with the bearer credential and "Content-Type: application/json".
  // On success returns the status and body, as described above. Fails with
  // kCannotReach when no answer header arrived for any reason.
  Result<Exchange> send(const std::string& url, const Secret& credential, const std::string* body);

  // For the end of the process: every exchange in progress stops within
  // about a second (libcurl looks at the flag at least once a second, in
  // every phase of the exchange) and fails as if the connection had
  // failed; every later one fails at once with kCannotReach. Safe to call
  // from any thread, any number of times.
  void stop() { stopped_.store(true); }

 private:
  void* checkOut();
  void checkIn(void* handle);

  const bool reuse_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::vector<void*> idle_;  // CURL* handles not in use
};

}  // namespace quorvane::controlplane
