// Test helpers shared by the transport and tunnel tests: a throw-away
// certificate authority with a leaf for IP 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "tests/testkit/process.hpp"

namespace quorvane::testapp {

namespace asio = boost::asio;

// A certificate authority made for one test, and a leaf it signed whose
// subjectAltName is `san` (for example "IP:127.0.0.1"). Files: ca.pem,
// local.pem, local-key.pem in dir.
inline bool makeTestCertificates(const std::filesystem::path& dir, const std::string& san) {
  auto run = [](std::vector<std::string> argv) {
    auto r = testkit::runProcess(argv, {}, {}, std::chrono::seconds(30));
    if (r.exitCode != 0) ADD_FAILURE() << "openssl failed: " << r.err;
    return r.exitCode == 0;
  };
  std::string d = dir.string();
  testkit::writeFile(dir / "ext.cnf", "subjectAltName=" + san +
                                          "\nbasicConstraints=critical,CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n");
  return run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca-key.pem", "-out",
              d + "/ca.pem", "-subj", "/CN=quorvane test authority", "-days", "2", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) &&
         run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/local-key.pem", "-out",
              d + "/local.csr", "-subj", "/CN=local application"}) &&
         run({"/usr/bin/openssl", "x509", "-req", "-in", d + "/local.csr", "-CA", d + "/ca.pem",
              "-CAkey", d + "/ca-key.pem", "-CAcreateserial", "-out", d + "/local.pem", "-days",
              "2", "-extfile", d + "/ext.cnf"});
}

// A server-side TLS context presenting dir/local.pem.
inline std::unique_ptr<asio::ssl::context> serverTls(const std::filesystem::path& dir) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file((dir / "local.pem").string());
  ctx->use_private_key_file((dir / "local-key.pem").string(), asio::ssl::context::pem);
  return ctx;
}

}  // namespace quorvane::testapp
