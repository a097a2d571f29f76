// Fuzz target: the command-line option parser.
//
// The input is split into argument words at NUL and line-break bytes and
// parsed by a flag set shaped like the commands' (text and integer options,
// one with a multi-line help text). Checked: no crash; a second parse of the
// same words by a fresh set gives the same outcome, values, remaining words
// and printed text; an error is one of the documented sentences and is
// printed first, followed by the usage listing; what remains is a suffix of
// the words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/flag_set.hpp"
#include "fuzz/check.hpp"

namespace {

using quorvane::cli::FlagSet;

struct Outcome {
  bool ok = false;
  std::string error;
  std::string server, local, name;
  std::int64_t port = 0, count = 0;
  std::vector<std::string> remaining;
  std::string printed;
  std::string usage;

  bool operator==(const Outcome&) const = default;
};

Outcome parseOnce(const std::vector<std::string>& args) {
  Outcome o;
  FlagSet set("fuzz");
  set.addString("server", "https://control.example", "control-plane origin", &o.server);
  set.addString("local", "", "local application\nsecond help line", &o.local);
  set.addString("name", "", "device name", &o.name);
  set.addInt("port", 8080, "listening port", &o.port);
  set.addInt("n", 0, "count", &o.count);
  std::ostringstream out;
  set.setOutput(out);
  auto r = set.parse(args);
  o.ok = r.has_value();
  if (!r) o.error = r.error().message;
  o.remaining = set.remaining();
  o.printed = out.str();
  o.usage = set.usage();
  return o;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  std::vector<std::string> args;
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\0' || c == '\n') {
      args.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (size > 0) args.push_back(word);

  const Outcome first = parseOnce(args);
  const Outcome second = parseOnce(args);
  FUZZ_CHECK(first == second);

  // What remains is a suffix of the words.
  FUZZ_CHECK(first.remaining.size() <= args.size());
  FUZZ_CHECK(std::equal(first.remaining.begin(), first.remaining.end(),
                   args.end() - static_cast<std::ptrdiff_t>(first.remaining.size())));

  if (first.ok) {
    FUZZ_CHECK(first.printed.empty());
    return 0;
  }
  const std::string& e = first.error;
  if (e == "flag: help requested") {
    FUZZ_CHECK(first.printed == first.usage);
    return 0;
  }
  FUZZ_CHECK(startsWith(e, "flag provided but not defined: -") || startsWith(e, "flag needs an argument: -") ||
        startsWith(e, "bad flag syntax: ") || startsWith(e, "invalid value "));
  FUZZ_CHECK(first.printed == e + "\n" + first.usage);
  return 0;
}
