// The stand-in's own certificate authority. It is created fresh at every
// start: an EC P-256 key pair and a self-signed CA certificate, plus leaf
// certificates signed by it. The CA private key lives only in this object's
// memory and is never written or printed; clients trust the CA through its
// certificate file (SSL_CERT_FILE).
//
// Not thread-safe; use from one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace quorvane::devplane {

// A certificate and its private key, both PEM-encoded.
struct PemPair {
  std::string certificate;
  std::string privateKey;
};

class CertificateAuthority {
 public:
  // On success returns a new CA with a 10-year self-signed certificate; on
  // failure returns the OpenSSL failure as one sentence.
  static Result<CertificateAuthority> create();

  CertificateAuthority(CertificateAuthority&&) noexcept;
  CertificateAuthority& operator=(CertificateAuthority&&) noexcept;
  ~CertificateAuthority();

  // The CA certificate in PEM form (public).
  const std::string& certificatePem() const { return caPem_; }

  // Issues a server leaf with a fresh P-256 key, valid for one year, whose
  // subjectAltName lists every entry of `ips` as an IP address (IPv4 or IPv6
  // text) and every entry of `dnsNames` as a DNS name. Duplicates are
  // dropped. On failure returns one sentence.
  Result<PemPair> issueServer(const std::vector<std::string>& ips,
                              const std::vector<std::string>& dnsNames) const;

 private:
  struct Impl;
  explicit CertificateAuthority(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string caPem_;
};

}  // namespace quorvane::devplane
