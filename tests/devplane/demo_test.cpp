// Runs scripts/demo.sh against the built programs: the whole enrollment walk
// must succeed without showing secrets, and any failing step must fail it.
#include <gtest/gtest.h>

#include <regex>

#include "tests/testkit/built_paths.hpp"
#include "tests/testkit/emulation.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane::testkit {
namespace {

const std::string kScript = testkit::sourceDir() + "/scripts/demo.sh";

ProcessResult runDemo(const std::filesystem::path& buildDir) {
  return runProcess({"/bin/bash", kScript, buildDir.string()}, {}, {}, std::chrono::seconds(60));
}

// Puts the built program `program` into `dir` as `name`, the way demo.sh
// starts it: a link natively, under emulation a script that starts it
// through the emulator (the machine cannot start it by itself).
void place(const std::filesystem::path& dir, const std::string& name, const std::string& program) {
  const auto argv = spawnArgv({program});
  if (argv.size() == 1) {
    std::filesystem::create_symlink(program, dir / name);
    return;
  }
  writeFile(dir / name, "#!/bin/sh\nexec '" + argv[0] + "' '" + argv[1] + "' \"$@\"\n");
  std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
}

TEST(DemoTest, WalksThroughEnrollmentWithoutShowingSecrets) {
  TempDir bin;
  place(bin.path(), "quorvane", agentBin());
  place(bin.path(), "quorvane-devplane", devplaneBin());
  auto r = runDemo(bin.path());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("refused as expected: request rejected (403): device is pending approval"),
            std::string::npos);
  EXPECT_NE(r.out.find("\nPrivateKey = (hidden)\nAddress = 10.203.0.2/32\nListenPort = 51820\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("wg-quick accepted"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("demo finished\n"));
  // Every 32-byte value in either output (Base64 keys, Base64url tokens and
  // credentials) must be the peer's public key: no secret is shown.
  std::regex value("(^|[^A-Za-z0-9+/_-])([A-Za-z0-9+/_-]{43}=?)(?=[^A-Za-z0-9+/_=-]|$)");
  std::string all = r.out + r.err;
  const std::string publicKeyLine = "PublicKey = ";
  int publicKeys = 0;
  for (std::sregex_iterator it(all.begin(), all.end(), value), end; it != end; ++it) {
    auto pos = static_cast<std::size_t>(it->position(2));
    bool isPublicKey = pos >= publicKeyLine.size() &&
                       all.compare(pos - publicKeyLine.size(), publicKeyLine.size(), publicKeyLine) == 0;
    EXPECT_TRUE(isPublicKey) << "possible secret in output: " << it->str(2);
    publicKeys += isPublicKey;
  }
  EXPECT_EQ(publicKeys, 1);
}

TEST(DemoTest, FailsWhenAStepFails) {
  TempDir fake;
  place(fake.path(), "quorvane-devplane", devplaneBin());
  struct Case {
    const char* what;
    std::string agentScript;
  } cases[] = {
      {"agent fails every command", "#!/bin/sh\nexit 1\n"},
      {"agent succeeds without enrolling", "#!/bin/sh\ncat >/dev/null\nexit 0\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(fake / "quorvane");
    writeFile(fake / "quorvane", c.agentScript);
    std::filesystem::permissions(fake / "quorvane", std::filesystem::perms::owner_all);
    auto r = runDemo(fake.path());
    EXPECT_NE(r.exitCode, 0) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("demo finished"), std::string::npos) << c.what;
  }
  auto missing = runDemo(fake / "nothing-here");
  EXPECT_NE(missing.exitCode, 0);
}

}  // namespace
}  // namespace quorvane::testkit
