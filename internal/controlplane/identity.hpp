// The device identity file: everything an enrolled device needs to talk to
// the control plane and to join the mesh. Written once by `enroll`, read by
// the other commands, never changed or deleted by the program.
//
// The file is UTF-8 JSON, one object whose members follow the field order
// below, two-space indented, with no line break after the closing brace.
// It holds a secret credential and a private key: it is created owner-only
// and never overwritten, and both travel as Secrets, as does the file's
// text on its way in and out.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <tuple>

#include "internal/base/error.hpp"
#include "internal/base/secret.hpp"
#include "internal/jsonx/decode.hpp"

namespace quorvane::controlplane {

struct Identity {
  std::string server;      // control-plane origin, as typed at enrollment
  std::string id;          // the device's identifier at the control plane
  Secret credential;       // bearer credential
  Secret privateKey;       // WireGuard private key, standard Base64
  std::string address;     // mesh address assigned at enrollment

  static constexpr auto jsonFields() {
    return std::tuple{jsonx::field("server", &Identity::server), jsonx::field("id", &Identity::id),
                      jsonx::field("credential", &Identity::credential),
                      jsonx::field("private_key", &Identity::privateKey),
                      jsonx::field("address", &Identity::address)};
  }
};

// The exact file text of `id` (seven lines, no final line break).
Secret identityText(const Identity& id);

// Creates the missing directories on the way to path's parent (0700; those
// that exist are left alone), creates the file exclusively with 0600 and
// writes the whole text. On failure returns the file system's error as a
// sentence naming the path ("open /x/device.json: File exists"); an
// existing file is never touched, and a failed write leaves what was written.
Result<void> writeIdentity(const std::string& path, const Identity& id);

// Why reading the identity failed: the file could not be read, or its text
// is not one valid JSON value for an identity. Each command words these two
// cases its own way.
struct IdentityError {
  enum class Stage { read, decode };
  Stage stage;
  Error error;  // the file system's or the decoder's error
};

// The largest identity file that is read: far above any real identity
// (a few hundred bytes), small enough that a wrong -state path cannot make
// the program swallow a device or a huge file.
inline constexpr std::size_t kIdentitySizeLimit = 64 * 1024;

// Reads the whole file and decodes it. Only a regular file is read, and
// only up to kIdentitySizeLimit bytes; opening never blocks (a FIFO or a
// device at the path is refused at once). Read failures: "open PATH:
// reason", "read PATH: Is a directory", "read PATH: Not a regular file",
// "read PATH: File too large", "read PATH: reason". Members that are
// missing stay empty; nothing further is validated.
std::expected<Identity, IdentityError> readIdentity(const std::string& path);

}  // namespace quorvane::controlplane
