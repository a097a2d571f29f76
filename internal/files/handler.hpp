// The file-sharing API for one share root. Every request, whatever its URL
// path, is answered here: protective headers, the browser check, the
// authorization callback, one of four transfer slots (taken without
// waiting), the share path check, then GET (listing or download), PUT
// (upload), POST (mkdir, rename) or DELETE (confirmed removal).
//
// Thread-safety: serveHttp may run concurrently from any number of
// connections and threads; the quota and slots are counting limiters
// (thread-safe); the root is only read. close() must not race requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/base/error.hpp"
#include "internal/base/limiter.hpp"
#include "internal/files/transaction.hpp"
#include "internal/files/root.hpp"

namespace quorvane::files {

// What an authorization decided. `abandoned` means no decision was
// reached (the client reset the connection, or the server is stopping
// while the decision waited): the request ends without an answer and is
// never reported as a refusal of the device.
enum class Admission { refused, admitted, abandoned };

// Decides whether a request's sender is admitted. Runs before a slot is
// taken, concurrently for every request; must be safe for that.
using Authorize = std::function<asio::awaitable<Admission>(const Transaction&)>;

inline constexpr int kTransferSlots = 4;
inline constexpr std::int64_t kInitialQuota = 1073741824;  // 1 GiB per run
inline constexpr std::size_t kListingLimit = 10000;
inline constexpr std::int64_t kMaxTransfer = 67108864;     // 64 MiB

class Handler {
 public:
  // Opens `dir` as the confined share root. On failure returns the open
  // error ("open DIR: reason") and makes no handler. An absent `authorize`
  // admits nobody.
  static Result<std::unique_ptr<Handler>> open(const std::string& dir, Authorize authorize);

  // Serves one request completely (answer written or the connection
  // broken). Never throws.
  asio::awaitable<void> serveHttp(Transaction& tx);

  // Closes the share root.
  Result<void> close() { return root.close(); }

  // Reserves n bytes of the transfer quota: true when reserved; false when
  // n is negative or more than what remains. Zero always succeeds.
  bool budget(std::int64_t n);

  std::int64_t remainingQuota() const { return quota_.available(); }

  // The confined share root; tests observe its steps.
  files::Root root;

 private:
  Handler(files::Root r, Authorize a) : root(std::move(r)), authorize_(std::move(a)) {}

  struct Answer;
  asio::awaitable<void> serveGet(Transaction& tx, Answer& a, const std::string& path);
  asio::awaitable<void> servePut(Transaction& tx, Answer& a, const std::string& path);
  asio::awaitable<void> servePost(Transaction& tx, Answer& a, const std::string& path, const std::string& query);
  asio::awaitable<void> serveDelete(Transaction& tx, Answer& a, const std::string& path);

  Authorize authorize_;
  Limiter quota_{kInitialQuota};  // bytes, spent for good
  Limiter slots_{kTransferSlots};  // one lease per request being served
};

}  // namespace quorvane::files
