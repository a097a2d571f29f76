// The peer authorizer of `files-serve`: admits a file request only when a
// blocking check of the address the request comes from says yes (for
// files-serve: the control plane's current peer list names the allowed
// device at exactly that address). One check per request, nothing cached;
// a check that says no, or fails, refuses.
//
// The blocking call runs on `calls`, never on the server's I/O threads.
// A request whose call cannot be queued because the queue is full is
// refused at once, as when the call fails; once `calls` is stopped it is
// abandoned instead. While its call waits or runs, the request looks every
// kPeerCheckInterval whether its client reset the connection (a client
// that only ended its sending side still waits for the answer) or `calls`
// was stopped; the request is then abandoned, never refused, and its
// call, if not started yet, is dropped. A call that has started runs to
// its end (Transport::stop ends it early at exit) and its answer is thrown
// away.
//
// Thread-safety: the returned callback only reads values fixed at creation
// and may run concurrently. `calls` must outlive every request it serves.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/blocking_calls.hpp"
#include "internal/files/handler.hpp"

namespace quorvane::files {

inline constexpr std::chrono::milliseconds kPeerCheckInterval{100};

// The blocking check: true when the sender's host (the address without
// its port) is admitted. Runs on a thread of `calls`, possibly several at
// once.
using PeerCheck = std::function<bool(const std::string& host)>;

Authorize peerAuthorizer(PeerCheck check, BlockingCalls& calls);

}  // namespace quorvane::files
