// Readiness and status reports to the service manager that started this
// process (the sd_notify datagram protocol). Each call sends one datagram
// to the socket named by NOTIFY_SOCKET; without that variable, each is a
// no-op. Nothing is ever printed and failures are ignored: a report that
// cannot be delivered must not change what the command does.
//
// Thread-safe: each call sends on a socket of its own.
#pragma once

#include <string_view>

namespace quorvane {

// "READY=1": the service is up (the tunnel's first connection, the file
// server's listener).
void notifyReady();

// "STATUS=<text>": a one-line state shown by `systemctl status`. Line
// breaks and other control characters in text become spaces, so the text
// can never add an assignment of its own.
void notifyStatus(std::string_view text);

}  // namespace quorvane
