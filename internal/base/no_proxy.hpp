// Whether a connection skips the proxy because its host is listed in a
// NO_PROXY-style list. The control-plane calls go through libcurl, which
// reads no_proxy itself; the tunnel's carriage asks this function. Both
// must route a host the same way, so this reads the list exactly as the
// libcurl the program is built with (7.88) does:
//  - entries are separated by commas, spaces and tabs; empty ones are skipped;
//  - the list "*" (exactly that, nothing around it) matches every host;
//    a "*" anywhere else is an ordinary character;
//  - a host name (or an IPv6 address, compared as text in its shortest
//    form) matches an entry equal to it or to one of its parent domains,
//    ignoring letter case and one leading and one trailing dot of the
//    entry and one trailing dot of the host;
//  - an IPv4 host (also written in the short, octal or hexadecimal forms
//    an address parser accepts: "127.1", "0x7f.0.0.1") matches an entry
//    that is the same address, or a range "address/bits" holding it;
//  - an entry with a port ("example.com:443") never matches, whatever the
//    host's port: the decision is made on the host alone.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

namespace quorvane {

// `host` as it appears in a URL: a name, an IPv4 address or an IPv6
// address in brackets, each optionally followed by ":port" (which plays no
// part), or an IPv6 address without brackets; a zone suffix ("%eth0",
// "%25eth0") is ignored. False for an empty host or an empty list.
bool bypassesProxy(std::string_view list, std::string_view host);

}  // namespace quorvane
