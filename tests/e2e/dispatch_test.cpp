// Runs the built program to check the entry and dispatcher: argument count,
// the version banner, the configuration directory, case-sensitive command
// words, option-parser output and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quorvane/commands.hpp"
#include "tests/testkit/built_paths.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane {
namespace {

using testkit::runProcess;

// Printed on stderr with status 1 when no command word is given at all; an empty word, as in {""},
// is instead reported as an unknown command.
const std::string kUsageLine =
    "usage: quorvane enroll | status | mesh | config | tunnel | files-serve | version (use "
    "command -h for options)\n";
const std::string kBanner =
    "Quorvane 0.5.0 experimental \xE2\x80\x94 managed Linux WireGuard and HTTP tunnel gateway; "
    "no mesh NAT traversal or mesh relay\n";
const std::string kMeshOnlyLinux =
    "managed mesh currently supports Linux only; use config with the official WireGuard client "
    "on Windows\n";

// A configuration directory whose name needs quoting and cleaning; it is
// never created, only shown in listings.
const std::string kOddXdg = "/tmp/a\"b\\c/./cfg//";
// kOddXdg as a listing must show it: the /./ and the trailing slashes are cleaned away,
// quorvane/device.json is appended, and the quote and backslash are each escaped with a backslash.
const std::string kOddStateQuoted = "\"/tmp/a\\\"b\\\\c/cfg/quorvane/device.json\"";

// Expected option listing for enroll, config and any word the program does not know, since those
// share one option set. An empty name drops the "of" part, so the heading is just "Usage:".
std::string sharedListing(const std::string& name) {
  return (name.empty() ? std::string("Usage:\n") : "Usage of " + name + ":\n") +
         "  -endpoint string\n"
         "    \toptional reachable WireGuard IP:port\n"
         "  -name string\n"
         "    \tdevice name (default \"my-device\")\n"
         "  -out string\n"
         "    \tWireGuard config output; contains private key (default \"quorvane.conf\")\n"
         "  -server string\n"
         "    \tcontrol-plane origin (default \"" + kDefaultServer + "\")\n"
         "  -state string\n"
         "    \tlocal credential file (private; do not share) (default " + kOddStateQuoted + ")\n";
}

// Must stay below kOddStateQuoted: both are built at start-up in the order they are defined, and
// this text copies the quoted path.
const std::string kMeshListing =
    "Usage of mesh:\n"
    "  -interface string\n"
    "    \tnew dedicated WireGuard interface; never reuses an existing interface (default "
    "\"qzv0\")\n"
    "  -port int\n"
    "    \tWireGuard UDP listen port (default 51820)\n"
    "  -state string\n"
    "    \tapproved device identity (absolute path recommended with sudo) (default " +
    kOddStateQuoted + ")\n";

TEST(Dispatch, AnswersEachEdgeCaseWithExactOutputAndStatus) {
  // Parse errors are expected twice, before and after the listing, so the cases below place this
  // text on both sides.
  const std::string notDefined = "flag provided but not defined: -x\n";
  const std::string badPort = "invalid value \"abc\" for flag -port: parse error\n";
  // The leading dash removes a variable from the child's environment. Both must go, because either
  // one is enough to locate a configuration directory.
  const std::vector<std::string> noConfigDir = {"-HOME", "-XDG_CONFIG_HOME"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;  // on top of XDG_CONFIG_HOME=kOddXdg
    int exitCode;
    std::string out, err;
  };
  // The cases also pin the order of checks. VERSION without a configuration directory fails on the
  // directory, not the word, while version needs none. foo -x fails on the option before the word
  // is judged, but in foo plain -x parsing stops at plain, so the word is reported. In the last
  // mesh run but one, 70000 parses as a plain int and -state takes -x as its value.
  const Case cases[] = {
      {{}, {}, 1, "", kUsageLine},
      {{"version"}, {}, 0, kBanner, ""},
      {{"version", "extra", "-words"}, {}, 0, kBanner, ""},
      {{"version", "-h"}, noConfigDir, 0, kBanner, ""},
      {{"version"}, {"XDG_CONFIG_HOME=relative/dir"}, 0, kBanner, ""},
      {{"Status"}, {}, 1, "", "unknown command\n"},
      {{"VERSION"}, {}, 1, "", "unknown command\n"},
      {{"VERSION"}, noConfigDir, 1, "", "neither $XDG_CONFIG_HOME nor $HOME is defined\n"},
      {{"status"}, {"XDG_CONFIG_HOME=relative/dir"}, 1, "",
       "path in $XDG_CONFIG_HOME is relative\n"},
      {{"mesh"}, {"XDG_CONFIG_HOME=./cfg"}, 1, "", "path in $XDG_CONFIG_HOME is relative\n"},
      {{"foo", "-x"}, {}, 1, "", notDefined + sharedListing("foo") + notDefined},
      {{"foo", "-name", "v"}, {}, 1, "", "unknown command\n"},
      {{"foo", "plain", "-x"}, {}, 1, "", "unknown command\n"},
      {{"enroll", "-h"}, {}, 1, "", sharedListing("enroll") + "flag: help requested\n"},
      {{"config", "--help"}, {}, 1, "", sharedListing("config") + "flag: help requested\n"},
      {{""}, {}, 1, "", "unknown command\n"},
      {{"", "-h"}, {}, 1, "", sharedListing("") + "flag: help requested\n"},
      {{"mesh"}, {}, 1, "", kMeshOnlyLinux},
      {{"mesh", "-port", "abc"}, {}, 1, "", badPort + kMeshListing + badPort},
      {{"mesh", "-port", "70000", "--interface=wg9", "-state", "-x"}, {}, 1, "", kMeshOnlyLinux},
      {{"mesh", "-h"}, {}, 1, "", kMeshListing + "flag: help requested\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {testkit::agentBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + kOddXdg};
    // Appended after the default so that a case's own XDG_CONFIG_HOME, or its removal, wins over
    // kOddXdg.
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::string label;
    // Brackets keep an empty argument visible: {""} gives [] while no arguments give nothing.
    for (const auto& a : c.args) label += "[" + a + "]";
    for (const auto& e : c.env) label += " " + e;
    SCOPED_TRACE(label);
    auto r = runProcess(argv, "", env, std::chrono::seconds(20));
    // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// `status` takes no options: whatever follows it, it reads the default state
// path and behaves exactly as the bare command does.
TEST(Dispatch, StatusIgnoresItsArguments) {
  testkit::TempDir cfg;
  testkit::TempDir other;
  // A decoy: if -state were honoured, this existing file would be opened and the missing-file
  // error would not appear.
  testkit::writeFile(other / "device.json", "{}");
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + cfg.path().string()};
  // The baseline for the variants. Its exact result is checked first, so matching it later means
  // more than two runs being equally wrong.
  auto bare = runProcess({testkit::agentBin(), "status"}, "", env, std::chrono::seconds(20));
  // No identity at the default path: the file-system error names it.
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, "open " + (cfg / "quorvane/device.json").string() +
                          ": No such file or directory\n");
  // Each of these would change the outcome if parsed: another state file, a help listing, or an
  // undefined-option error.
  const std::vector<std::vector<std::string>> variants = {
      {"-state", (other / "device.json").string()},
      {"-h"},
      {"--help"},
      {"-undefined", "x"},
  };
  for (const auto& extra : variants) {
    // front() needs every variant to hold at least one argument.
    SCOPED_TRACE(extra.front());
    std::vector<std::string> argv = {testkit::agentBin(), "status"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = runProcess(argv, "", env, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, bare.exitCode);
    EXPECT_EQ(r.out, bare.out);
    EXPECT_EQ(r.err, bare.err);
  }
}

}  // namespace
}  // namespace quorvane
