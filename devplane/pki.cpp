/*
 * Makes a self-signed CA and TLS server certificates signed with its key, using OpenSSL. create()
 * and issueServer() take the same path: a fresh P-256 key, a certificate skeleton, the issuer
 * name, the extensions, the signature, then PEM text. The signature comes last because it covers
 * everything set before it. The CA's key and certificate stay in Impl for later leaves, and a
 * failed step ends the path with an error.
 */
#include "devplane/pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace quorvane::devplane {

namespace {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

std::unexpected<Error> opensslFailure(const char* what) {
  return fail(std::string("cannot create the certificate authority: ") + what + " failed.");
}

PkeyPtr newP256Key() { return PkeyPtr(EVP_EC_gen("P-256")); }

// Adds one X.509 v3 extension given in OpenSSL's configuration syntax.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  // The value "hash" is computed from the subject's public key and "keyid" is taken from the
  // issuer, so both certificates must have these before the call.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate skeleton: version 3, random positive serial, validity from
// one hour ago (clock skew between test processes) for `days`, subject CN.
X509Ptr newCertificate(EVP_PKEY* key, const std::string& commonName, long days) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // With the top bit clear the serial fits 16 bytes in DER, which would otherwise put a zero byte
  // in front to keep it positive: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn) return nullptr;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!ok) return nullptr;
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kHour) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay))
    return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                 -1, 0) != 1)
    return nullptr;
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  return cert;
}

// The BIO keeps ownership of its buffer, so the text is copied out before the caller frees the
// BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return bioText(bio.get());
}

}  // namespace

struct CertificateAuthority::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

// The certificate in `impl` must not be null. A constructor cannot return an error, so failed
// encoding leaves caPem_ empty and create() checks for that.
CertificateAuthority::CertificateAuthority(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  caPem_ = certPem(impl_->cert.get());
}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from CA holds no Impl and cannot issue.
CertificateAuthority::CertificateAuthority(CertificateAuthority&&) noexcept = default;
CertificateAuthority& CertificateAuthority::operator=(CertificateAuthority&&) noexcept = default;
CertificateAuthority::~CertificateAuthority() = default;

Result<CertificateAuthority> CertificateAuthority::create() {
  auto impl = std::make_unique<Impl>();
  impl->key = newP256Key();
  if (!impl->key) return opensslFailure("key generation");
  impl->cert = newCertificate(impl->key.get(), "quorvane devplane local CA", 3650);
  X509* c = impl->cert.get();
  if (!c) return opensslFailure("certificate creation");
  // Subject and issuer are the same name here. pathlen:0 permits leaves but no further CA below
  // this one. The subject key identifier must be added before the authority one, which copies it
  // from this same certificate.
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1 ||
      !addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(c, c, NID_subject_key_identifier, "hash") ||
      !addExtension(c, c, NID_authority_key_identifier, "keyid:always"))
    return opensslFailure("CA extension setup");
  // X509_sign returns the size of the signature, so success is a positive number rather than 1.
  if (X509_sign(c, impl->key.get(), EVP_sha256()) <= 0) return opensslFailure("CA signing");
  CertificateAuthority ca(std::move(impl));
  if (ca.caPem_.empty()) return opensslFailure("PEM encoding");
  return ca;
}

Result<PemPair> CertificateAuthority::issueServer(const std::vector<std::string>& ips,
                                                  const std::vector<std::string>& dnsNames) const {
  PkeyPtr key = newP256Key();
  if (!key) return opensslFailure("key generation");
  X509Ptr cert = newCertificate(key.get(), "quorvane devplane server", 365);
  if (!cert) return opensslFailure("certificate creation");
  std::vector<std::string> names;
  for (const auto& ip : ips) names.push_back("IP:" + ip);
  for (const auto& dns : dnsNames) names.push_back("DNS:" + dns);
  std::string san;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::find(names.begin(), names.begin() + i, names[i]) != names.begin() + i) continue;
    if (!san.empty()) san += ',';
    san += names[i];
  }
  X509* c = cert.get();
  X509* issuer = impl_->cert.get();
  // The issuer name must equal the CA's subject, or clients cannot chain the leaf to the CA. With
  // both lists empty, the subjectAltName is left out.
  if (X509_set_issuer_name(c, X509_get_subject_name(issuer)) != 1 ||
      !addExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(c, issuer, NID_key_usage, "critical,digitalSignature") ||
      !addExtension(c, issuer, NID_ext_key_usage, "serverAuth") ||
      !addExtension(c, issuer, NID_subject_key_identifier, "hash") ||
      !addExtension(c, issuer, NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !addExtension(c, issuer, NID_subject_alt_name, san)))
    return opensslFailure("server certificate extension setup");
  if (X509_sign(c, impl_->key.get(), EVP_sha256()) <= 0) return opensslFailure("server signing");
  PemPair out{certPem(c), keyPem(key.get())};
  if (out.certificate.empty() || out.privateKey.empty()) return opensslFailure("PEM encoding");
  return out;
}

}  // namespace quorvane::devplane
