// Fuzz target: the file API's share-path rule (valid) and query decoding
// (queryValue, formUnescape).
//
// Checked: a valid share path is "." or a relative path that lexical
// normalisation leaves unchanged, without the refused bytes, within the
// length limit and without a temporary-name segment; percent-encoding any
// bytes and decoding them gives them back; a pair built from encoded key
// and value in front of arbitrary text yields that value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/files/query.hpp"
#include "internal/files/share_path.hpp"
#include "fuzz/check.hpp"

namespace {

namespace files = quorvane::files;

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void checkValid(std::string_view p) {
  if (!files::valid(p)) return;
  if (p == ".") return;
  FUZZ_CHECK(!p.empty() && p.size() <= files::kMaxSharePath);
  for (char c : p) FUZZ_CHECK(c != '\\' && c != '\0' && c != ':' && c != '\r' && c != '\n');
  const std::filesystem::path path{std::string(p)};
  FUZZ_CHECK(path.is_relative());
  FUZZ_CHECK(path.lexically_normal().generic_string() == p);
  for (const auto& part : path) {
    FUZZ_CHECK(part != "..");
    FUZZ_CHECK(!part.native().starts_with(files::kTempPrefix));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  checkValid(text);

  // The raw input as a query: decoding must not fail in any other way than
  // by giving nothing.
  for (std::string_view key : {"path", "action", "to"}) {
    if (auto v = files::queryValue(text, key)) (void)files::valid(*v);
  }
  (void)files::formUnescape(text);

  // Round trips: split the input into a key and a value at the first NUL.
  const std::size_t cut = text.find('\0');
  const std::string_view key = text.substr(0, cut);
  const std::string_view value = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  const std::string ek = percentEncode(key), ev = percentEncode(value);
  auto dk = files::formUnescape(ek);
  FUZZ_CHECK(dk && *dk == key);
  auto dv = files::formUnescape(ev);
  FUZZ_CHECK(dv && *dv == value);
  const std::string query = ek + "=" + ev + "&" + std::string(value);
  auto got = files::queryValue(query, key);
  if (static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1 <= files::kMaxQueryPairs) {
    FUZZ_CHECK(got && *got == value);
  } else {
    FUZZ_CHECK(!got);
  }
  return 0;
}
