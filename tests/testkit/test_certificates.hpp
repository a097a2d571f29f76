// Throw-away TLS credentials for test servers on loopback, from the
// stand-in's in-process certificate authority (devplane/pki.hpp): no
// command-line tool, no file outside the folder given.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "internal/base/error.hpp"

namespace quorvane::testkit {

// Makes a fresh certificate authority and a server leaf it signed, whose
// subjectAltName lists ips (as IP addresses) and dnsNames, and writes them
// to dir: ca.pem (the authority's certificate, what a client trusts),
// local.pem and local-key.pem (the leaf and its key). On failure returns
// one sentence.
Result<void> writeTestCertificates(const std::filesystem::path& dir, const std::vector<std::string>& ips,
                                   const std::vector<std::string>& dnsNames = {});

// Makes ctx present dir/local.pem with its key; throws when it cannot.
void presentCertificate(boost::asio::ssl::context& ctx, const std::filesystem::path& dir);

// A server-side TLS context presenting dir/local.pem.
std::unique_ptr<boost::asio::ssl::context> serverTls(const std::filesystem::path& dir);

}  // namespace quorvane::testkit
