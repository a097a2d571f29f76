// The Sec-WebSocket-Accept value a correct server derives from the
// client's Sec-WebSocket-Key (RFC 6455 section 4.2.2), for test gateways
// that write their 101 answer by hand.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace quorvane::testkit {

inline std::string webSocketAccept(std::string_view key) {
  const std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quorvane::testkit
