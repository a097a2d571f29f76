// Fuzz target: the JSON decoder with the record rules.
//
// The input is decoded as the device identity and as each control-plane
// answer record, in exactly-one and first-value modes. Checked: no crash;
// an error carries a message; text that decodes as exactly one value also
// decodes the same way as a first value; an identity whose texts are valid
// UTF-8 survives writing (identityText) and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/utf8.hpp"
#include "internal/controlplane/answers.hpp"
#include "internal/controlplane/identity.hpp"
#include "internal/jsonx/decode.hpp"
#include "internal/jsonx/encode.hpp"
#include "fuzz/check.hpp"

namespace {

namespace cp = quorvane::controlplane;
namespace jsonx = quorvane::jsonx;
namespace utf8 = quorvane::utf8;

template <class R>
bool sameRecord(const R& a, const R& b) {
  if constexpr (std::is_same_v<decltype(jsonx::encodeRecord(a)), quorvane::Secret>)
    return jsonx::encodeRecord(a).view() == jsonx::encodeRecord(b).view();
  else
    return jsonx::encodeRecord(a) == jsonx::encodeRecord(b);
}

// Decodes text into R in both modes and checks they agree.
template <class R>
void both(std::string_view text) {
  R one, first;
  auto a = jsonx::decodeOne(text, one);
  auto b = jsonx::decodeFirst(text, first);
  if (!a) FUZZ_CHECK(!a.error().message.empty());
  if (!b) FUZZ_CHECK(!b.error().message.empty());
  if (a) {
    FUZZ_CHECK(b.has_value());
    FUZZ_CHECK(sameRecord(one, first));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  both<cp::Identity>(text);
  both<cp::EnrollAnswer>(text);
  both<cp::MeshSnapshot>(text);
  both<cp::ErrorAnswer>(text);

  cp::Identity id;
  if (jsonx::decodeOne(text, id)) {
    const bool clean = utf8::valid(id.server) && utf8::valid(id.id) && utf8::valid(id.credential.view()) &&
                       utf8::valid(id.privateKey.view()) && utf8::valid(id.address);
    if (clean) {
      cp::Identity back;
      FUZZ_CHECK(jsonx::decodeOne(cp::identityText(id).view(), back).has_value());
      FUZZ_CHECK(back.server == id.server && back.id == id.id && back.credential.view() == id.credential.view() &&
            back.privateKey.view() == id.privateKey.view() && back.address == id.address);
    }
  }
  return 0;
}
