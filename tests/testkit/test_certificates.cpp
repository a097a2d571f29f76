/*
 * Creates a certificate authority in memory, lets it sign a server leaf, and stores the results as
 * PEM files from which TLS contexts are loaded. writeTestCertificates must have succeeded on a
 * folder before presentCertificate or serverTls uses it. The authority's private key is not among
 * the files written.
 */
#include "tests/testkit/test_certificates.hpp"

#include <fstream>
#include <utility>

#include "devplane/pki.hpp"

namespace quorvane::testkit {

Result<void> writeTestCertificates(const std::filesystem::path& dir, const std::vector<std::string>& ips,
                                   const std::vector<std::string>& dnsNames) {
  auto ca = devplane::CertificateAuthority::create();
  if (!ca) return std::unexpected(ca.error());
  auto leaf = ca->issueServer(ips, dnsNames);
  if (!leaf) return std::unexpected(leaf.error());
  const std::pair<const char*, const std::string*> files[] = {
      {"ca.pem", &ca->certificatePem()}, {"local.pem", &leaf->certificate}, {"local-key.pem", &leaf->privateKey}};
  for (const auto& [name, pem] : files) {
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f << *pem;
    // The flush pushes buffered bytes out, so a failed open and a failed write both show up here.
    if (!f.flush()) return fail("cannot write the test certificate " + (dir / name).string() + ".");
  }
  return {};
}

void presentCertificate(boost::asio::ssl::context& ctx, const std::filesystem::path& dir) {
  ctx.use_certificate_chain_file((dir / "local.pem").string());
  ctx.use_private_key_file((dir / "local-key.pem").string(), boost::asio::ssl::context::pem);
}

std::unique_ptr<boost::asio::ssl::context> serverTls(const std::filesystem::path& dir) {
  auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  presentCertificate(*ctx, dir);
  return ctx;
}

}  // namespace quorvane::testkit
