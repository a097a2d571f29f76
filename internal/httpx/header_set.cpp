#include "internal/httpx/header_set.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvane::httpx {

namespace {

// Each byte's class in a field name: 0 for a byte RFC 9110 does not allow,
// else kToken, with kLower or kUpper for letters. Names are classed on
// every lookup.
constexpr unsigned char kToken = 1, kLower = 2, kUpper = 4;
constexpr std::array<unsigned char, 256> kNameClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kToken;
  for (int c = 'a'; c <= 'z'; ++c) {
    t[c] = kToken | kLower;
    t[c - 'a' + 'A'] = kToken | kUpper;
  }
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = kToken;
  return t;
}();

bool isTokenChar(unsigned char c) { return kNameClass[c] != 0; }

// The letter at position i of a canonical name, given the byte before it.
char canonicalChar(char c, bool upper) {
  const unsigned char k = kNameClass[static_cast<unsigned char>(c)];
  if (upper && (k & kLower)) return static_cast<char>(c - 'a' + 'A');
  if (!upper && (k & kUpper)) return static_cast<char>(c - 'A' + 'a');
  return c;
}

// True when no letter of name breaks the canonical form: upper case first
// and after each hyphen, lower case elsewhere (other bytes do not count).
// Eight bytes at a time, as the letter ranges compared bytewise within a
// 64-bit word (every byte below 0x80 once its top bit is cleared, so no sum
// carries into the next byte); bytes past the end read as zeros.
bool lettersCanonical(std::string_view name) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  // Top bit of each byte set where the byte's low seven bits are >= lo.
  const auto atLeast = [](std::uint64_t low7, unsigned lo) { return (low7 + kOnes * (0x80 - lo)) & kHigh; };
  std::uint64_t afterHyphen = 0x80;  // the first byte counts as after one
  for (std::size_t at = 0; at < name.size(); at += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, name.data() + at, std::min<std::size_t>(8, name.size() - at));
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const std::uint64_t ascii = ~w & kHigh;
    const std::uint64_t low7 = w & ~kHigh;
    const std::uint64_t upper = atLeast(low7, 'A') & ~atLeast(low7, 'Z' + 1) & ascii;
    const std::uint64_t lower = atLeast(low7, 'a') & ~atLeast(low7, 'z' + 1) & ascii;
    const std::uint64_t hyphen = ~((low7 ^ (kOnes * '-')) + kOnes * 0x7F) & kHigh & ascii;
    const std::uint64_t wantUpper = (hyphen << 8) | afterHyphen;
    if ((lower & wantUpper) != 0 || (upper & ~wantUpper) != 0) return false;
    afterHyphen = hyphen >> 56;
  }
  return true;
}

// The canonical form of a name as a view, for looking names up in the set.
// A name already in canonical form (what the writers and the fixed tables
// use) is viewed where it lies; another is rewritten into a buffer on the
// stack, and only a name longer than that buffer goes to the heap.
class CanonicalName {
 public:
  explicit CanonicalName(std::string_view name) : view_(name) {
    // A name in canonical form already (the usual case), or one with a
    // byte outside the token set, stays as it is.
    if (lettersCanonical(name) || !validHeaderName(name)) return;
    char* out = inline_;
    if (name.size() > sizeof inline_) {
      heap_.resize(name.size());
      out = heap_.data();
    }
    bool upper = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      out[i] = canonicalChar(name[i], upper);
      upper = name[i] == '-';
    }
    view_ = std::string_view(out, name.size());
  }
  CanonicalName(const CanonicalName&) = delete;
  CanonicalName& operator=(const CanonicalName&) = delete;

  std::string_view view() const { return view_; }

 private:
  char inline_[64];
  std::string heap_;
  std::string_view view_;
};

}  // namespace

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  return std::string(CanonicalName(name).view());
}

void appendCleanHeaderValue(std::string& out, std::string_view value) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto first = value.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return;
  auto last = value.find_last_not_of(kBlank);
  value = value.substr(first, last - first + 1);
  std::size_t start = out.size();
  out.append(value);
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                  [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

std::string cleanHeaderValue(std::string_view value) {
  std::string out;
  appendCleanHeaderValue(out, value);
  return out;
}

void HeaderSet::add(std::string_view name, std::string value) {
  CanonicalName key(name);
  auto it = map_.find(key.view());
  if (it == map_.end()) it = map_.emplace(std::string(key.view()), Values()).first;
  it->second.push_back(std::move(value));
}

void HeaderSet::addAll(std::span<const std::pair<std::string_view, std::string_view>> fields) {
  if (!map_.empty()) {
    for (const auto& [name, value] : fields) add(name, std::string(value));
    return;
  }
  // Views of the names in canonical form: a name that already is one is
  // viewed where it lies, another is rewritten into one buffer sized for
  // all names at once (so that views into it stay valid). The entries are
  // sorted as views, and each name becomes a string only once, in place.
  struct Named {
    std::string_view name;
    std::string_view value;
    std::size_t at;  // arrival order, which values of one name keep
  };
  boost::container::small_vector<Named, 32> named;
  named.reserve(fields.size());
  std::string rewritten;
  bool reserved = false;
  for (const auto& [name, value] : fields) {
    const CanonicalName canonical(name);
    std::string_view view = canonical.view();
    if (view.data() != name.data()) {
      if (!reserved) {
        std::size_t total = 0;
        for (const auto& f : fields) total += f.first.size();
        rewritten.reserve(total);
        reserved = true;
      }
      const std::size_t at = rewritten.size();
      rewritten.append(view);
      view = std::string_view(rewritten).substr(at, view.size());
    }
    named.push_back({view, value, named.size()});
  }
  const auto before = [](const Named& a, const Named& b) {
    return a.name != b.name ? a.name < b.name : a.at < b.at;
  };
  // A message's dozen names: an insertion sort, with no buffer of its own.
  if (named.size() <= 32) {
    for (std::size_t i = 1; i < named.size(); ++i) {
      for (std::size_t k = i; k > 0 && before(named[k], named[k - 1]); --k) std::swap(named[k], named[k - 1]);
    }
  } else {
    std::sort(named.begin(), named.end(), before);
  }
  Map::sequence_type seq;
  seq.reserve(named.size());
  for (const auto& f : named) {
    if (seq.empty() || seq.back().first != f.name) seq.emplace_back(std::string(f.name), Values());
    seq.back().second.emplace_back(f.value);
  }
  map_.adopt_sequence(boost::container::ordered_unique_range, std::move(seq));
}

void HeaderSet::set(std::string_view name, std::string value) {
  CanonicalName key(name);
  auto it = map_.find(key.view());
  if (it == map_.end()) it = map_.emplace(std::string(key.view()), Values()).first;
  it->second.clear();
  it->second.push_back(std::move(value));
}

void HeaderSet::del(std::string_view name) {
  auto it = map_.find(CanonicalName(name).view());
  if (it != map_.end()) map_.erase(it);
}

std::string HeaderSet::get(std::string_view name) const { return std::string(first(name)); }

std::string_view HeaderSet::first(std::string_view name) const {
  auto* v = values(name);
  return v && !v->empty() ? std::string_view(v->front()) : std::string_view();
}

const HeaderSet::Values* HeaderSet::values(std::string_view name) const {
  auto it = map_.find(CanonicalName(name).view());
  return it == map_.end() ? nullptr : &it->second;
}

bool HeaderSet::has(std::string_view name) const { return values(name) != nullptr; }

std::size_t HeaderSet::size() const {
  std::size_t n = 0;
  for (const auto& [name, vals] : map_) {
    n += name.size();
    for (const auto& v : vals) n += v.size();
  }
  return n;
}

}  // namespace quorvane::httpx
