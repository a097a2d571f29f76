// What OpenSSL costs per TLS record on this machine, with no socket in the
// way: a client and a server connected through memory BIOs (TLS 1.3,
// AES-128-GCM, as the agent negotiates with the gateway) exchange records
// in one thread. Prints, for small records (the size of a multiplexer
// frame header and of a small answer) and for full 16 KiB records, the
// time of one SSL_write and of one SSL_read, and the rate of full records.
// The agent's own TLS code adds to this only its buffer handling; the
// kernel's part is in syscall_cost.
//
//   tls_record_cost [records]      (default 200000 small, a tenth as many full)
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tls_record_cost: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// A P-256 key and a self-signed certificate for the server side.
void selfSigned(EVP_PKEY** key, X509** cert) {
  *key = EVP_EC_gen("P-256");
  if (*key == nullptr) die("key generation");
  *cert = X509_new();
  X509_set_version(*cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(*cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(*cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(*cert), 3600);
  X509_NAME* name = X509_get_subject_name(*cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1,
                             0);
  X509_set_issuer_name(*cert, name);
  X509_set_pubkey(*cert, *key);
  if (X509_sign(*cert, *key, EVP_sha256()) == 0) die("certificate signing");
}

struct Pair {
  SSL* client;
  SSL* server;
  BIO* clientOut;  // what the client wrote
  BIO* serverIn;   // what the server reads
};

// Moves what one side wrote to the other side's input.
void pump(BIO* from, BIO* into) {
  char buf[65536];
  for (;;) {
    int n = BIO_read(from, buf, sizeof buf);
    if (n <= 0) return;
    if (BIO_write(into, buf, n) != n) die("BIO_write");
  }
}

Pair connect(SSL_CTX* cctx, SSL_CTX* sctx) {
  Pair p{SSL_new(cctx), SSL_new(sctx), nullptr, nullptr};
  // Each SSL reads from one memory BIO and writes to another; the pump
  // copies between them as the kernel would.
  BIO* cIn = BIO_new(BIO_s_mem());
  BIO* cOut = BIO_new(BIO_s_mem());
  BIO* sIn = BIO_new(BIO_s_mem());
  BIO* sOut = BIO_new(BIO_s_mem());
  SSL_set_bio(p.client, cIn, cOut);
  SSL_set_bio(p.server, sIn, sOut);
  SSL_set_connect_state(p.client);
  SSL_set_accept_state(p.server);
  for (int i = 0; i < 20; ++i) {
    int c = SSL_do_handshake(p.client);
    pump(cOut, sIn);
    int s = SSL_do_handshake(p.server);
    pump(sOut, cIn);
    if (c == 1 && s == 1) break;
  }
  if (!SSL_is_init_finished(p.client) || !SSL_is_init_finished(p.server)) die("handshake");
  p.clientOut = cOut;
  p.serverIn = sIn;
  // Read the server's session tickets so that they are not in the way.
  char sink[64];
  SSL_read(p.client, sink, sizeof sink);
  return p;
}

struct Cost {
  double writeUs, readUs;
};

// n records of size bytes from client to server: one SSL_write each, then
// one SSL_read each, timed apart.
Cost measure(Pair& p, std::size_t size, long n) {
  std::vector<char> data(size, 'x'), got(size + 64);
  using Clock = std::chrono::steady_clock;
  double writeNs = 0, readNs = 0;
  long done = 0;
  while (done < n) {
    const long batch = std::min<long>(n - done, 256);
    auto t0 = Clock::now();
    for (long i = 0; i < batch; ++i) {
      if (SSL_write(p.client, data.data(), static_cast<int>(size)) != static_cast<int>(size)) die("SSL_write");
    }
    auto t1 = Clock::now();
    pump(p.clientOut, p.serverIn);
    auto t2 = Clock::now();
    for (long i = 0; i < batch; ++i) {
      std::size_t have = 0;
      while (have < size) {
        int r = SSL_read(p.server, got.data(), static_cast<int>(got.size()));
        if (r <= 0) die("SSL_read");
        have += static_cast<std::size_t>(r);
      }
    }
    auto t3 = Clock::now();
    writeNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    readNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
    done += batch;
  }
  return {writeNs / 1000.0 / static_cast<double>(n), readNs / 1000.0 / static_cast<double>(n)};
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  if (n <= 0) n = 200000;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  selfSigned(&key, &cert);
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  if (sctx == nullptr || cctx == nullptr) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(sctx, "TLS_AES_128_GCM_SHA256");
  if (SSL_CTX_use_certificate(sctx, cert) != 1 || SSL_CTX_use_PrivateKey(sctx, key) != 1) die("server key");
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  Pair p = connect(cctx, sctx);
  std::printf("%s, %s\n", SSL_get_version(p.client), SSL_CIPHER_get_name(SSL_get_current_cipher(p.client)));
  for (std::size_t size : {std::size_t{12}, std::size_t{300}}) {
    Cost c = measure(p, size, n);
    std::printf("%5zu-byte records: SSL_write %.2f us, SSL_read %.2f us per record\n", size, c.writeUs, c.readUs);
  }
  const long full = std::max<long>(n / 10, 1);
  Cost c = measure(p, 16384, full);
  std::printf("16384-byte records: SSL_write %.2f us (%.2f GB/s), SSL_read %.2f us (%.2f GB/s) per record\n",
              c.writeUs, 16384.0 / c.writeUs / 1000.0, c.readUs, 16384.0 / c.readUs / 1000.0);
  std::printf("8 MiB as 512 full records: %.2f ms to seal, %.2f ms to open\n", c.writeUs * 512 / 1000.0,
              c.readUs * 512 / 1000.0);
  SSL_free(p.client);
  SSL_free(p.server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  return 0;
}
