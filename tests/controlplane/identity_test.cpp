/*
 * Checks how a device identity becomes JSON text, is written to a new private file and is read
 * back. Expected texts and error messages are compared exactly, so a change of wording or layout
 * fails here. The tests also pin which failures belong to reading and which to decoding, that no
 * secret stays behind in freed memory, and that reading is limited to small regular files. Tests
 * that touch files work in their own temporary directory.
 */
#include "internal/controlplane/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "tests/testkit/freed_memory.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane::controlplane {
namespace {

using testkit::readFile;
using testkit::TempDir;
using testkit::writeFile;

// The mask keeps the set-user-ID, set-group-ID and sticky bits as well as the permissions, so a
// stray special bit fails the comparison too.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The credential holds <, > and &, which the text must escape, while the key holds +, / and =,
// which must stay as they are.
const Identity kSample{"https://cp.example:8443", "dev-1", Secret("c<r>&d"), Secret("a+b/c=="), "10.203.0.7"};

TEST(Identity, TextIsExactSevenLines) {
  EXPECT_EQ(identityText(kSample).view(),
            "{\n"
            "  \"server\": \"https://cp.example:8443\",\n"
            "  \"id\": \"dev-1\",\n"
            "  \"credential\": \"c\\u003cr\\u003e\\u0026d\",\n"
            "  \"private_key\": \"a+b/c==\",\n"
            "  \"address\": \"10.203.0.7\"\n"
            "}");
  // An empty identity still writes each member, with an empty string as its value.
  EXPECT_EQ(identityText(Identity{}).view(),
            "{\n  \"server\": \"\",\n  \"id\": \"\",\n  \"credential\": \"\",\n  \"private_key\": \"\",\n"
            "  \"address\": \"\"\n}");
}

TEST(Identity, WriteCreatesPrivateFileAndDirectories) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  // Neither a nor a/b exists yet, so the write has to create both levels. The temporary directory
  // was set to 0755 first, so a change to an existing directory would show.
  const auto path = tmp / "a/b/device.json";
  ASSERT_TRUE(writeIdentity(path.string(), kSample));
  EXPECT_EQ(readFile(path), identityText(kSample).view());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);
  EXPECT_EQ(modeOf(tmp.path()), 0755u);  // existing directories are left alone

  auto back = readIdentity(path.string());
  ASSERT_TRUE(back);
  // Comparing the two texts covers all five fields at once, secrets included.
  EXPECT_EQ(identityText(*back).view(), identityText(kSample).view());
}

TEST(Identity, WriteNeverReplacesAnything) {
  TempDir tmp;
  writeFile(tmp / "file", "keep");
  ::symlink((tmp / "nowhere").c_str(), (tmp / "dangling").c_str());
  ::mkdir((tmp / "dir").c_str(), 0755);
  // The dangling link matters because opening through it would create its target; the check on
  // "nowhere" below proves that didn't happen. The last row fails earlier, while making
  // directories, since a regular file stands where the parent should be.
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {(tmp / "file").string(), "open " + (tmp / "file").string() + ": File exists"},
      {(tmp / "dangling").string(), "open " + (tmp / "dangling").string() + ": File exists"},
      {(tmp / "dir").string(), "open " + (tmp / "dir").string() + ": File exists"},
      {(tmp / "file/x.json").string(), "mkdir " + (tmp / "file").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    auto r = writeIdentity(c.path, kSample);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_EQ(readFile(tmp / "file"), "keep");
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
}

TEST(Identity, ReadTellsReadFromDecodeFailures) {
  TempDir tmp;
  using Stage = IdentityError::Stage;
  // Member names match in any letter case, but the underscore counts: privateKey is not
  // private_key, so the "camel" row keeps only its id and gives "|i|||". A repeated member keeps
  // its last value, and null reads as an empty identity.
  const struct {
    const char* name;
    const char* text;  // nullptr: no file
    bool ok;
    // Compared only for failures; in rows that succeed it is a filler.
    Stage stage;
    std::string want;  // error text, or "server|id|credential|private_key|address"
  } cases[] = {
      {"missing", nullptr, false, Stage::read,
       "open " + (tmp / "missing").string() + ": No such file or directory"},
      {"cased", R"({"Server":"s","ID":"i","CREDENTIAL":"c","Private_Key":"p","ADDRESS":"a"})", true,
       Stage::read, "s|i|c|p|a"},
      {"camel", R"({"privateKey":"p","id":"i"})", true, Stage::read, "|i|||"},
      {"null", "null", true, Stage::read, "||||"},
      {"twice", R"({"id":"1","id":"2"})", true, Stage::read, "|2|||"},
      {"empty", "", false, Stage::decode, "EOF"},
      {"cut", R"({"id":"1")", false, Stage::decode, "unexpected EOF"},
      {"trailing", R"({"id":"1"} {})", false, Stage::decode, "the JSON text has more after its value"},
      {"number", R"({"id":1})", false, Stage::decode, "the JSON member \"id\" must be a string, not a number"},
      {"array", "[]", false, Stage::decode, "the JSON value is an array, not an object"},
  };
  for (const auto& c : cases) {
    const auto path = tmp / c.name;
    if (c.text) writeFile(path, c.text);
    auto r = readIdentity(path.string());
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->server + "|" + r->id + "|" + std::string(r->credential.view()) + "|" +
                    std::string(r->privateKey.view()) + "|" + r->address,
                c.want)
          << c.name;
    } else {
      EXPECT_EQ(r.error().stage, c.stage) << c.name;
      EXPECT_EQ(r.error().error.message, c.want) << c.name;
    }
  }
  // A directory in place of the file is a read failure.
  auto r = readIdentity(tmp.path().string());
  // The message says "read" where the missing file's says "open", though both belong to the read
  // stage.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::read);
  EXPECT_EQ(r.error().error.message, "read " + tmp.path().string() + ": Is a directory");
}

// The credential and the private key go to the file and come back from it
// without a copy left in freed memory unwiped: not the file's text, not
// the decoder's, not a record's.
TEST(Identity, SecretsLeaveNoUnwipedCopyOnTheWayInAndOut) {
  TempDir tmp;
  const std::string path = (tmp / "device.json").string();
  // Both secrets below begin with this text, so one scan finds a leftover of either.
  constexpr std::string_view kMarker = "secret-0123456789-abcdef";
  // Starts before any record exists. The inner block then destroys the records before the count is
  // taken, so their own memory is covered as well.
  testkit::FreedMemoryScan scan(kMarker);
  {
    const Identity id{"https://cp.example", "dev-1", Secret("secret-0123456789-abcdef-credential"),
                      Secret("secret-0123456789-abcdef-key"), "10.203.0.7"};
    ASSERT_TRUE(writeIdentity(path, id));
    auto back = readIdentity(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->credential.view(), id.credential.view());
    EXPECT_EQ(back->privateKey.view(), id.privateKey.view());
  }
  EXPECT_EQ(scan.found(), 0);
}

// Reading is bounded and never blocks: only a regular file of at most
// kIdentitySizeLimit bytes is read; a device, a FIFO or a larger file is a
// read failure, and each returns at once.
TEST(Identity, ReadRefusesWhatIsNoSmallRegularFile) {
  TempDir tmp;
  using Stage = IdentityError::Stage;
  // No process opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // forever.
  const std::string fifo = (tmp / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Valid JSON padded with white space: its size alone decides.
  const std::string body = R"({"id":"x"})";
  // The body is 10 bytes, so the limit minus 10 spaces fills the file exactly to the limit. One
  // more space makes the over-limit file.
  const std::string atLimit = body + std::string(kIdentitySizeLimit - body.size(), ' ');
  writeFile(tmp / "at-limit", atLimit);
  writeFile(tmp / "over-limit", atLimit + " ");
  // /dev/zero never reaches an end, so a reader without a bound would go on until killed.
  const struct {
    std::string path;
    std::string want;  // error text; empty: reads as id "x"
  } cases[] = {
      {"/dev/zero", "read /dev/zero: Not a regular file"},
      {fifo, "read " + fifo + ": Not a regular file"},
      {(tmp / "over-limit").string(), "read " + (tmp / "over-limit").string() + ": File too large"},
      {(tmp / "at-limit").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // In a child: a reader that blocks or runs away is killed, not waited for.
    auto got = testkit::inChild(
        [&] {
          auto r = readIdentity(c.path);
          // The child hands back a single string, so the stage travels as a prefix that the parent
          // compares along with the message.
          if (!r) return std::string(r.error().stage == Stage::read ? "read: " : "decode: ") + r.error().error.message;
          return "id " + r->id;
        },
        std::chrono::seconds(5));
    if (!got) {
      ADD_FAILURE() << "reading did not return promptly";
      // Goes on with the next path, so one reader that hangs doesn't hide the results of the
      // others.
      continue;
    }
    EXPECT_EQ(*got, c.want.empty() ? std::string("id x") : "read: " + c.want);
  }
}

}  // namespace
}  // namespace quorvane::controlplane
