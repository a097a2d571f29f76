// Uploads, mkdir, rename and delete over a real loopback connection.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include <boost/asio/write.hpp>

#include "tests/files/harness.hpp"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;
using testkit::readFile;
using testkit::writeFile;

// Names at the root that are temporary uploads.
int tempFiles(const fs::path& root) {
  int n = 0;
  // Each matching name adds 1. The walk does not descend, so a temporary name inside a subfolder
  // would not be counted.
  for (const auto& e : fs::directory_iterator(root)) n += e.path().filename().string().starts_with(".qzv-");
  return n;
}

// The rows run in order against one share and build on each other: the first mkdir of newdir
// answers 201 and the second 409, and src.txt has to survive each refused rename so that the move
// to sub/moved.txt can succeed. Inserting or reordering rows can change later answers.
TEST(Writes, AnswersTable) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  auto root = srv.root();
  writeFile(root / "exists.txt", "old");
  writeFile(root / "src.txt", "moving");
  writeFile(root / "keep.txt", "keep");
  fs::create_directory(root / "sub");
  fs::create_directory(root / "full");
  writeFile(root / "full" / "x", "");
  fs::create_directory(root / "emptydir");
  // A link that stays inside the root. Renaming it is refused since it is not a regular file,
  // while deleting it must remove the link and leave keep.txt alone.
  fs::create_symlink("keep.txt", root / "link");
  // A link that leads out of the root: the rows that go through it expect 409, whatever the
  // method.
  fs::create_symlink(srv.outside(), root / "out");
  const std::string confirm = "X-Quorvane-Confirm: delete\r\n";
  struct Case {
    std::string method, target, extra, body;
    unsigned status;
    std::string text;  // error text; empty for a bare status
  } cases[] = {
      {"PUT", "/?path=new.txt", "", "fresh", 201, ""},
      {"PUT", "/?path=sub/inner.txt", "", "in sub", 201, ""},
      {"PUT", "/?path=exists.txt", "", "new", 409, "Destination exists or is unavailable"},
      {"PUT", "/?path=nodir/x.txt", "", "x", 409, "Destination exists or is unavailable"},
      {"PUT", "/?path=out/escape.txt", "", "x", 409, "Destination exists or is unavailable"},
      {"PUT", "/?path=.", "", "x", 413, "Known file size up to 64 MiB required"},
      {"PUT", "/", "", "x", 413, "Known file size up to 64 MiB required"},
      {"PUT", "/?path=.qzv-1", "", "x", 400, "Invalid path"},
      {"POST", "/?path=.&action=mkdir", "", "", 400, "Invalid target"},
      {"POST", "/?path=newdir&action=MKDIR", "", "", 400, "Unknown action"},
      {"POST", "/?path=newdir", "", "", 400, "Unknown action"},
      {"POST", "/?path=newdir&action=mkdir", "", "", 201, ""},
      {"POST", "/?path=newdir&action=mkdir", "", "", 409, "Unable to create directory"},
      {"POST", "/?path=a/b&action=mkdir", "", "", 409, "Unable to create directory"},
      {"POST", "/?path=out/made&action=mkdir", "", "", 409, "Unable to create directory"},
      {"POST", "/?path=src.txt&action=rename", "", "", 400, "Invalid target"},
      {"POST", "/?path=src.txt&action=rename&to=.", "", "", 400, "Invalid target"},
      {"POST", "/?path=src.txt&action=rename&to=.qzv-a", "", "", 400, "Invalid target"},
      {"POST", "/?path=sub&action=rename&to=sub2", "", "", 400, "Only regular-file rename is supported"},
      {"POST", "/?path=link&action=rename&to=link2", "", "", 400, "Only regular-file rename is supported"},
      {"POST", "/?path=missing&action=rename&to=m2", "", "", 400, "Only regular-file rename is supported"},
      {"POST", "/?path=src.txt&action=rename&to=keep.txt", "", "", 409, "Destination exists or unavailable"},
      {"POST", "/?path=src.txt&action=rename&to=src.txt", "", "", 409, "Destination exists or unavailable"},
      {"POST", "/?path=src.txt&action=rename&to=out/stolen", "", "", 409, "Destination exists or unavailable"},
      {"POST", "/?path=src.txt&action=rename&to=sub%2Fmoved.txt", "", "", 204, ""},
      {"DELETE", "/?path=keep.txt", "", "", 400, "Explicit delete confirmation required"},
      {"DELETE", "/?path=keep.txt", "X-Quorvane-Confirm: Delete\r\n", "", 400, "Explicit delete confirmation required"},
      {"DELETE", "/?path=.", confirm, "", 400, "Explicit delete confirmation required"},
      {"DELETE", "/?path=full", confirm, "", 409, "Unable to remove path (directories must be empty)"},
      {"DELETE", "/?path=missing", confirm, "", 409, "Unable to remove path (directories must be empty)"},
      {"DELETE", "/?path=out/secret-dir", confirm, "", 409, "Unable to remove path (directories must be empty)"},
      {"DELETE", "/?path=emptydir", confirm, "", 204, ""},
      {"DELETE", "/?path=link", confirm, "", 204, ""},
  };
  // Left empty on purpose: an empty folder can be deleted, as the emptydir row shows, so the 409
  // for out/secret-dir can only come from the path leaving the root.
  fs::create_directory(srv.outside() / "secret-dir");
  for (const auto& c : cases) {
    Reply r = srv.request(c.method, c.target, c.extra, c.body);
    std::string what = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what;
    // Error texts are sent with a trailing newline that the table leaves out; a bare status must
    // have an empty body.
    EXPECT_EQ(r.body, c.text.empty() ? "" : c.text + "\n") << what;
    // Checked for each row, so refusals must forbid caching just as successes do.
    EXPECT_EQ(r.header("cache-control"), "no-store") << what;
  }
  // The statuses alone do not show what happened on disk. From here on the test checks that
  // accepted writes took effect and refused ones changed nothing, for example that exists.txt
  // still holds "old".
  EXPECT_EQ(readFile(root / "new.txt"), "fresh");
  EXPECT_EQ(readFile(root / "sub" / "inner.txt"), "in sub");
  EXPECT_EQ(readFile(root / "exists.txt"), "old");
  EXPECT_EQ(readFile(root / "sub" / "moved.txt"), "moving");
  EXPECT_FALSE(fs::exists(root / "src.txt"));
  EXPECT_EQ(readFile(root / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
  // fs::exists follows links, so it would also be false for a link whose target is gone;
  // symlink_status looks at the link itself and covers that case. The error_code overload keeps
  // exists from throwing, and the temporary it writes to lives until the end of the expression.
  EXPECT_FALSE(fs::exists(root / "link", *std::make_unique<std::error_code>()) ||
               fs::is_symlink(fs::symlink_status(root / "link")));
  EXPECT_TRUE(fs::is_directory(srv.outside() / "secret-dir"));
  // secret-dir keeps the outside folder from being empty; the other three names are the ones that
  // the upload, mkdir and rename rows tried to place there.
  EXPECT_TRUE(fs::is_empty(srv.outside()) == false && !fs::exists(srv.outside() / "escape.txt") &&
              !fs::exists(srv.outside() / "made") && !fs::exists(srv.outside() / "stolen"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "new.txt").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: new files and folders are open
  // to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root / "newdir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(tempFiles(root), 0);
}

// The quota checks form one running account: untouched after the table, 100 less after the cut
// upload, then lowered to 10 and used up to 0. A new upload placed between them has to be counted
// in the later figures.
TEST(Writes, FramingAndQuota) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  auto root = srv.root();
  const std::string head = "Host: x\r\nX-Quorvane-Protocol: 1\r\nConnection: close\r\n";
  struct Case {
    std::string raw;
    unsigned status;
    std::string text;
    std::string file;  // name that must (not) exist afterwards
    bool exists;
  } cases[] = {
      // Chunked: refused from the head alone.
      {"PUT /?path=chunked HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413,
       "Known file size up to 64 MiB required", "chunked", false},
      {"PUT /?path=big HTTP/1.1\r\n" + head + "Content-Length: 67108865\r\n\r\n", 413,
       "Known file size up to 64 MiB required", "big", false},
      // No body and no length: an empty file.
      {"PUT /?path=empty HTTP/1.1\r\n" + head + "\r\n", 201, "", "empty", true},
  };
  // 67108865 is one byte more than 64 MiB (67108864). That row sends no body at all, so its answer
  // has to come from the head alone.
  for (const auto& c : cases) {
    Reply r = srv.send(c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.body, c.text.empty() ? "" : c.text + "\n") << c.raw;
    EXPECT_EQ(fs::exists(root / c.file), c.exists) << c.raw;
  }
  EXPECT_EQ(readFile(root / "empty"), "");
  // Only the empty upload was charged (nothing).
  EXPECT_EQ(srv.handler().remainingQuota(), kInitialQuota);

  // A body cut short: 400, and neither the target nor a temporary name
  // remains.
  {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), srv.port()});
    // Announces 100 bytes but carries only 10.
    std::string raw = "PUT /?path=short HTTP/1.1\r\n" + head + "Content-Length: 100\r\n\r\n0123456789";
    asio::write(s, asio::buffer(raw));
    // Ends only the sending side: the server sees the body stop early, while this socket can still
    // read the answer.
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    Reply r = readReply(s);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Incomplete upload\n");
  }
  EXPECT_FALSE(fs::exists(root / "short"));
  EXPECT_EQ(tempFiles(root), 0);
  // The announced 100 bytes are charged, not the 10 that arrived, and they are not given back when
  // the upload fails.
  EXPECT_EQ(srv.handler().remainingQuota(), kInitialQuota - 100);

  // Quota: 10 bytes left, an 11-byte upload is refused, a 10-byte one and
  // then an empty one pass.
  ASSERT_TRUE(srv.handler().budget(srv.handler().remainingQuota() - 10));
  // The refused upload must charge nothing, or the 10-byte one after it would no longer fit.
  EXPECT_EQ(srv.request("PUT", "/?path=q1", "", std::string(11, 'q')).body, "Transfer quota exceeded\n");
  EXPECT_EQ(srv.request("PUT", "/?path=q2", "", std::string(10, 'q')).status, 201u);
  // With the quota at 0 an empty upload still passes, since it needs 0 bytes; the single byte of
  // q4 does not.
  EXPECT_EQ(srv.request("PUT", "/?path=q3").status, 201u);
  EXPECT_EQ(srv.request("PUT", "/?path=q4", "", "x").body, "Transfer quota exceeded\n");
  EXPECT_EQ(srv.handler().remainingQuota(), 0);
  EXPECT_FALSE(fs::exists(root / "q1"));
}

// Statuses without content carry no Content-Length at all; the others
// state their (empty) length. Checked on the bytes as sent.
TEST(Writes, NoContentAnswersCarryNoLength) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  auto root = srv.root();
  writeFile(root / "a", "x");
  writeFile(root / "gone", "y");
  // The order matters here too: the first row renames a to b, and the GET needs b to exist for
  // If-None-Match: * to answer 304.
  struct Case {
    std::string method, target, extra;
    unsigned status;
    bool hasLength;
  } cases[] = {
      {"POST", "/?path=a&action=rename&to=b", "", 204, false},
      {"DELETE", "/?path=gone", "X-Quorvane-Confirm: delete\r\n", 204, false},
      {"GET", "/?path=b", "If-None-Match: *\r\n", 304, false},
      {"POST", "/?path=d&action=mkdir", "", 201, true},
      {"PUT", "/?path=e", "Content-Length: 0\r\n", 201, true},
  };
  for (const auto& c : cases) {
    std::string got = srv.exchange(c.method + " " + c.target +
                                   " HTTP/1.1\r\nHost: x\r\nX-Quorvane-Protocol: 1\r\nConnection: close\r\n" +
                                   c.extra + "\r\n");
    std::string what = c.method + " " + c.target;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << what << got;
    std::string lower = got;
    // Header names may come in any case, so the search runs on a lower-cased copy. The cast to
    // unsigned char is needed because tolower is undefined for negative char values.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The leading line break ties the match to the start of a header line.
    EXPECT_EQ(lower.find("\r\ncontent-length:") != std::string::npos, c.hasLength) << what << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << what << got;  // no body bytes
  }
}

// A finished upload is durable under its name before the answer: the file
// is flushed, and after the link and the removal of the temporary name the
// folders holding those names are flushed too.
TEST(Writes, UploadFlushesItsFoldersBeforeTheAnswer) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  fs::create_directory(srv.root() / "sub");
  std::vector<std::string> steps;
  // Guards steps, which the observer fills while the server handles a request and the test thread
  // clears and reads.
  std::mutex m;
  srv.handler().root.observeSteps([&](std::string_view step, std::string_view name) {
    std::lock_guard lock(m);
    // Temporary names are replaced by a fixed word, so that the expected lists need not know the
    // rest of the name.
    steps.push_back(std::string(step) + " " + (name.starts_with(".qzv-") ? "<temp>" : std::string(name)));
  });
  // The temporary name lies at the root, whatever folder the target is in. An upload to sub/f
  // therefore changes two folders and flushes both, while for g the two names share the root and
  // one flush is enough.
  struct Case {
    std::string path;
    std::vector<std::string> steps;
  } cases[] = {
      {"sub/f", {"link sub/f", "remove <temp>", "sync sub", "sync ."}},
      {"g", {"link g", "remove <temp>", "sync ."}},
  };
  for (const auto& c : cases) {
    {
      // Empties the list before the request, so that the comparison below sees the steps of this
      // upload alone.
      std::lock_guard lock(m);
      steps.clear();
    }
    EXPECT_EQ(srv.request("PUT", "/?path=" + c.path, "", "data").status, 201u) << c.path;
    std::lock_guard lock(m);
    // Compares the whole list with its order, right after the answer came: a flush that is
    // missing, repeated or made before the removal fails the test.
    EXPECT_EQ(steps, c.steps) << c.path;
    EXPECT_EQ(readFile(srv.root() / c.path), "data");
  }
  EXPECT_EQ(tempFiles(srv.root()), 0);
}

TEST(Writes, RacingUploadsToOneNameNeverMix) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::string target = "/?path=same" + std::to_string(round);
    // Each body repeats a single letter, so a stored file with bytes from both uploads, or one cut
    // short, equals neither string.
    std::string a(200000, 'a'), b(200000, 'b');
    // launch::async gives each upload its own thread; a deferred call would run only inside get(),
    // one after the other, and there would be no race.
    auto fa = std::async(std::launch::async, [&] { return srv.request("PUT", target, "", a).status; });
    auto fb = std::async(std::launch::async, [&] { return srv.request("PUT", target, "", b).status; });
    // Either upload may win, so the statuses are compared without regard to order: exactly one 201
    // and one 409.
    std::multiset<unsigned> got = {fa.get(), fb.get()};
    EXPECT_EQ(got, (std::multiset<unsigned>{201u, 409u}));
    std::string stored = readFile(srv.root() / ("same" + std::to_string(round)));
    EXPECT_TRUE(stored == a || stored == b) << "mixed upload in round " << round;
  }
  // The losing uploads must have removed their temporary names as well.
  EXPECT_EQ(tempFiles(srv.root()), 0);
}

}  // namespace
}  // namespace quorvane::files
