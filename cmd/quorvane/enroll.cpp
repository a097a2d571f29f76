// `enroll`: creates the device's WireGuard key pair, redeems the one-time
// token read from standard input at the control plane, and stores the
// resulting identity in a new private file. Nothing is written to disk
// before the control plane has accepted the enrollment; the private key
// never leaves the machine.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "cmd/quorvane/commands.hpp"
#include "internal/base/utf8.hpp"
#include "internal/base/visible.hpp"
#include "internal/controlplane/answers.hpp"
#include "internal/controlplane/call.hpp"
#include "internal/controlplane/identity.hpp"
#include "internal/controlplane/sys_error.hpp"
#include "internal/controlplane/wipe.hpp"

namespace quorvane {
namespace {

using controlplane::wipe;
using controlplane::WipeOnExit;

constexpr std::size_t kTokenInputLimit = 512;
constexpr std::size_t kTokenLength = 43;

bool isSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of s when s is exactly one valid UTF-8 sequence.
std::optional<char32_t> decodeRune(std::string_view s) {
  char32_t cp = 0;
  if (s.empty() || utf8::decode(s, cp) != s.size()) return std::nullopt;
  return cp;
}

// Removes ASCII and Unicode white space from both ends. Bytes that are not
// valid UTF-8 are not white space and stop the trimming.
std::string_view trimSpace(std::string_view s) {
  for (;;) {
    bool cut = false;
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
      if (auto cp = decodeRune(s.substr(0, len)); cp && isSpace(*cp)) {
        s.remove_prefix(len);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  for (;;) {
    bool cut = false;
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
      if (auto cp = decodeRune(s.substr(s.size() - len)); cp && isSpace(*cp)) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

// Reads standard input until its end or kTokenInputLimit bytes.
Result<void> readTokenInput(std::string& input) {
  input.assign(kTokenInputLimit, '\0');
  std::size_t used = 0;
  while (used < input.size()) {
    const ssize_t n = ::read(STDIN_FILENO, input.data() + used, input.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return controlplane::sysError("read", "/dev/stdin", errno);
    }
    used += static_cast<std::size_t>(n);
  }
  input.resize(used);
  return {};
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct KeyPair {
  std::string privateKey;  // Base64 of the 32 bytes as drawn (secret)
  std::string publicKey;   // Base64
};

// A new X25519 key pair from 32 bytes of the system's secure random source,
// used exactly as drawn (the scalar is clamped inside the multiplication).
Result<KeyPair> generateKeyPair() {
  std::array<unsigned char, 32> secret{};
  std::array<unsigned char, 32> pub{};
  struct Cleanse {
    std::array<unsigned char, 32>& bytes;
    ~Cleanse() { wipe(bytes.data(), bytes.size()); }
  } cleanse{secret};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
    return fail("the system's secure random source failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()), EVP_PKEY_free);
  std::size_t pubLen = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pubLen) != 1 || pubLen != pub.size())
    return fail("cannot derive the WireGuard public key");
  return KeyPair{base64(secret.data(), secret.size()), base64(pub.data(), pub.size())};
}

}  // namespace

Result<void> enroll(const SharedOptions& opts) {
  // Refuse to overwrite: continue only when nothing exists at the path
  // (following symbolic links; a missing parent directory counts as nothing).
  struct stat st{};
  if (::stat(opts.state.c_str(), &st) == 0 || errno != ENOENT)
    return fail("state file already exists or is inaccessible; enrollment will not overwrite it");

  std::fputs("Paste the one-time enrollment token (input is read from stdin): ", stderr);
  std::fflush(stderr);

  std::string input;
  WipeOnExit wipeInput(input);
  if (auto read = readTokenInput(input); !read) return read;
  const std::string_view token = trimSpace(input);
  if (token.size() != kTokenLength) return fail("expected a one-time enrollment token");

  auto keys = generateKeyPair();
  if (!keys) return std::unexpected(keys.error());
  WipeOnExit wipePrivate(keys->privateKey);

  const boost::json::value body = boost::json::object{
      {"endpoint", opts.endpoint}, {"name", opts.name}, {"public_key", keys->publicKey}};
  controlplane::enrollAnswer answer;
  WipeOnExit wipeCredential(answer.Credential);
  if (auto called = controlplane::call(opts.server, "/api/enroll", token, &body, answer); !called)
    return called;

  // Nothing with control characters goes into the identity: its texts are
  // shown on terminals and sent in headers by every later command.
  if (!isVisible(opts.server) || !isVisible(answer.ID) || !isVisible(answer.Credential) ||
      !isVisible(answer.Address))
    return fail("the control plane's enrollment answer holds control characters; nothing was stored");

  controlplane::identity id{opts.server, answer.ID, answer.Credential, keys->privateKey, answer.Address};
  WipeOnExit wipeIdCredential(id.Credential);
  WipeOnExit wipeIdKey(id.PrivateKey);
  if (auto written = controlplane::writeIdentity(opts.state, id); !written) return written;

  const std::string line =
      "Enrolled pending approval. Approve the device in your dashboard. Private address: " + visible(id.Address) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace quorvane
