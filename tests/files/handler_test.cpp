// The file API end to end over a real loopback connection.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/files/harness.hpp"
#include "tests/testkit/env_guard.hpp"

namespace quorvane::files {
namespace {

namespace fs = std::filesystem;
using testkit::readFile;
using testkit::writeFile;

// Checks a plain-text error answer. Its headers matter as much as its text: nosniff and the
// sandbox policy keep a browser from treating the body as a page.
void expectError(const Reply& r, unsigned status, const std::string& text, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, text + "\n") << what;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(r.header("content-security-policy"), "default-src 'none'; sandbox") << what;
}

// The call count tells the stages apart. A wrong protocol header or an Origin is refused with 0
// calls, before authorization. The path is checked next and the method last, which is why HEAD
// with path=.. gives 400 and not 405.
TEST(Admission, BrowserCheckAuthorizationAndPathOrder) {
  // Declared before the server so that it outlives the server's threads, which run the callback.
  std::atomic<int> calls{0};
  TestServer srv(Authorize([&](const Transaction& tx) -> asio::awaitable<Admission> {
    ++calls;
    const auto allow = tx.head()["X-Test-Allow"];
    co_return allow == "yes" ? Admission::admitted
                             : allow == "undecided" ? Admission::abandoned : Admission::refused;
  }));
  const std::string base = "Host: x\r\nConnection: close\r\n";
  // The value 01 is not taken for 1, while blanks around the value and the case of the header name
  // do not matter. An empty Origin counts as none: that row gets past the browser check and fails
  // only for lack of X-Test-Allow.
  struct Case {
    std::string raw;
    unsigned status;
    std::string text;  // empty: bare status
    int calls;         // authorize calls made for it
  } cases[] = {
      {"GET / HTTP/1.1\r\n" + base + "\r\n", 403, "Non-browser protocol header required", 0},
      {"GET / HTTP/1.1\r\n" + base + "X-Quorvane-Protocol: 01\r\n\r\n", 403, "Non-browser protocol header required", 0},
      {"GET / HTTP/1.1\r\n" + base + "X-Quorvane-Protocol: 2\r\n\r\n", 403, "Non-browser protocol header required", 0},
      {"GET / HTTP/1.1\r\n" + base + "x-quorvane-protocol: 1\r\nOrigin: null\r\nX-Test-Allow: yes\r\n\r\n", 403,
       "Non-browser protocol header required", 0},
      {"GET / HTTP/1.1\r\n" + base + "X-QUORVANE-PROTOCOL:  1 \r\nOrigin:\r\n\r\n", 403, "Unauthorized device", 1},
      {"HEAD /?path=.. HTTP/1.1\r\n" + base + "X-Quorvane-Protocol: 1\r\nX-Test-Allow: yes\r\n\r\n", 400,
       "Invalid path", 1},
      {"HEAD / HTTP/1.1\r\n" + base + "X-Quorvane-Protocol: 1\r\nX-Test-Allow: yes\r\n\r\n", 405, "", 1},
      {"get / HTTP/1.1\r\n" + base + "X-Quorvane-Protocol: 1\r\nX-Test-Allow: yes\r\n\r\n", 405, "", 1},
      {"OPTIONS / HTTP/1.1\r\n" + base + "X-Quorvane-Protocol: 1\r\nX-Test-Allow: yes\r\n\r\n", 405, "", 1},
  };
  for (const auto& c : cases) {
    int before = calls.load();
    Reply r = srv.send(c.raw);
    if (c.text.empty()) {
      EXPECT_EQ(r.status, c.status) << c.raw;
      EXPECT_EQ(r.body, "") << c.raw;
      EXPECT_FALSE(r.has("allow")) << c.raw;
      EXPECT_EQ(r.header("cache-control"), "no-store") << c.raw;
    } else {
      expectError(r, c.status, c.text, c.raw);
    }
    EXPECT_EQ(calls.load() - before, c.calls) << c.raw;
  }
  // An authorization that reached no decision is no refusal: the
  // connection closes without an answer.
  const std::string undecided =
      "GET / HTTP/1.1\r\n" + base + "X-Quorvane-Protocol: 1\r\nX-Test-Allow: undecided\r\n\r\n";
  // send would report status 0 for a garbled answer as well as for none; exchange shows that no
  // byte came.
  EXPECT_EQ(srv.exchange(undecided), "");
}

TEST(Admission, NoCallbackAdmitsNobody) {
  // An empty callback is passed on as it is. Only a missing optional makes the harness admit
  // everyone.
  TestServer srv(Authorize{});
  expectError(srv.request("GET", "/"), 403, "Unauthorized device", "no callback");
}

TEST(Listing, ExactJsonHiddenTempNamesAndSymlinks) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  testkit::EnvGuard env;
  // Listed times are written in the process's time zone, so it is fixed before the server starts.
  env.set("TZ", "UTC");
  TestServer srv;
  auto root = srv.root();
  writeFile(root / "a<b>&.txt", "hello");
  fs::create_directory(root / "sub");
  fs::create_symlink("/etc/passwd", root / "link");
  writeFile(root / ".qzv-0123456789abcdef0123456789abcdef", "partial");
  writeFile(root / "sub" / "\xe2\x80\xa8x\xff", "");
  // Applied only after the file inside sub exists, because creating an entry there changes the
  // time of sub. The 120000000 ns are listed as .12, without trailing zeros.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 120000000}};
  for (const char* n : {"a<b>&.txt", "sub", "link"}) {
    // NOFOLLOW stamps the link itself, whose own data is listed: its size 11 is the length of the
    // target /etc/passwd.
    ASSERT_EQ(utimensat(AT_FDCWD, (root / n).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  struct timespec whole[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root / "sub" / "\xe2\x80\xa8x\xff").c_str(), whole, 0), 0);

  // The URL's path plays no part here; the query names the directory.
  Reply r = srv.request("GET", "/anything?path=.");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Order is the directory's; compare as a set of objects.
  std::vector<std::string> want = {
      R"({"directory":false,"modified":"2023-11-14T22:13:20.12Z","name":"a\u003cb\u003e\u0026.txt","size":5,"symlink":false})",
      R"({"directory":true,"modified":"2023-11-14T22:13:20.12Z","name":"sub","size":)" +
          std::to_string(fs::status(root / "sub").type() == fs::file_type::directory ? [&] {
            // A directory's size depends on the file system, so the expected number is read back
            // instead of being fixed.
            struct stat st {};
            ::lstat((root / "sub").c_str(), &st);
            return static_cast<long long>(st.st_size);
          }() : 0) + R"(,"symlink":false})",
      R"({"directory":false,"modified":"2023-11-14T22:13:20.12Z","name":"link","size":11,"symlink":true})",
  };
  ASSERT_EQ(r.body.front(), '[');
  ASSERT_EQ(r.body.substr(r.body.size() - 2), "]\n");
  std::string inner = r.body.substr(1, r.body.size() - 3);
  // An expected object is erased once found. Three objects leave two commas, so a remainder of
  // exactly two commas also proves that nothing else was listed, such as the .qzv- name.
  for (const auto& w : want) {
    auto pos = inner.find(w);
    EXPECT_NE(pos, std::string::npos) << w << "\nin " << r.body;
    if (pos != std::string::npos) inner.erase(pos, w.size());
  }
  EXPECT_EQ(inner, ",,");

  Reply sub = srv.request("GET", "/?path=sub");
  EXPECT_EQ(sub.body,
            R"([{"directory":false,"modified":"2023-11-14T22:13:20Z","name":"\u2028x\ufffd","size":0,"symlink":false}])"
            "\n");
  // An empty directory, and the root addressed without a path.
  fs::create_directory(root / "empty");
  EXPECT_EQ(srv.request("GET", "/?path=empty").body, "[]\n");
  EXPECT_EQ(srv.request("GET", "/").status, 200u);
  EXPECT_EQ(srv.request("GET", "/?path=").body, srv.request("GET", "/?path=.").body);
}

TEST(Listing, TimeZoneOffsetAndUnwritableYear) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  testkit::EnvGuard env;
  // POSIX zones count westward, so -05:30 lies east of UTC: 22:13:20 UTC becomes 03:43:20 on the
  // next day with offset +05:30.
  env.set("TZ", "XST-05:30");
  // tmpfs keeps 64-bit times; ext4 stops in 2446.
  char shm[] = "/dev/shm/quorvane-files-XXXXXX";
  if (mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm";
  // Declared before the server, so it is destroyed after it and removes the directory only once
  // the server is gone.
  struct Cleanup {
    std::string p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{shm};
  TestServer srv(std::nullopt, {}, fs::path(shm) / "share");
  writeFile(srv.root() / "f", "");
  struct timespec t[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (srv.root() / "f").c_str(), t, 0), 0);
  EXPECT_EQ(srv.request("GET", "/").body,
            R"([{"directory":false,"modified":"2023-11-15T03:43:20+05:30","name":"f","size":0,"symlink":false}])"
            "\n");
  // Year 10000: cannot be written, so the listing is refused, never empty.
  struct timespec far[2] = {{0, UTIME_OMIT}, {253402318800 + 86400 * 2, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (srv.root() / "f").c_str(), far, 0), 0);
  expectError(srv.request("GET", "/"), 500, "Unable to list directory", "year 10000");
}

TEST(Listing, EntryLimitCountsTemporaryNames) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  auto dir = srv.root() / "many";
  fs::create_directory(dir);
  // With the temporary name below this makes 10000 entries, which still pass, though the listing
  // shows 9999. One more file gives 10001 and 413.
  for (int i = 0; i < 9999; ++i) std::ofstream(dir / std::to_string(i));
  std::ofstream(dir / ".qzv-00000000000000000000000000000000");
  Reply ok = srv.request("GET", "/?path=many");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(std::count(ok.body.begin(), ok.body.end(), '{'), 9999);
  std::ofstream(dir / "last");
  expectError(srv.request("GET", "/?path=many"), 413, "Directory exceeds listing limit", "10001 entries");
}

TEST(Download, AnswersTable) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  auto root = srv.root();
  std::string hundred;
  // The letters cycle by 26, so the first ten bytes and the last five differ and a wrong offset
  // shows.
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('a' + i % 26));
  writeFile(root / "f100", hundred);
  writeFile(root / "empty", "");
  writeFile(srv.outside() / "secret", "SECRET");
  // Three ways out of the share: an absolute target, a relative one and a linked directory. All
  // answer as a missing path does, so the reply does not tell that something is there. The link
  // inside-link stays within the share and is followed.
  fs::create_symlink(srv.outside() / "secret", root / "abs-out");
  fs::create_symlink("../outside/secret", root / "rel-out");
  fs::create_symlink("../outside", root / "dir-out");
  fs::create_symlink("f100", root / "inside-link");
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string target, extra;
    unsigned status;
    std::string body;  // for errors: the text
    std::string contentRange;
  } cases[] = {
      {"/?path=f100", "", 200, hundred, ""},
      {"/?path=inside-link", "", 200, hundred, ""},
      {"/?path=f100", "Range: bytes=0-9\r\n", 206, hundred.substr(0, 10), "bytes 0-9/100"},
      {"/?path=f100", "Range: bytes=-5\r\n", 206, hundred.substr(95), "bytes 95-99/100"},
      {"/?path=f100", "Range: bytes=200-300\r\n", 416, "invalid range: failed to overlap", "bytes */100"},
      {"/?path=f100", "Range: bytes=-0\r\n", 416, "invalid range: failed to overlap", "bytes */100"},
      {"/?path=f100", "Range: bytes=x\r\n", 416, "invalid range", ""},
      {"/?path=empty", "Range: bytes=0-9\r\n", 200, "", ""},
      {"/?path=f100", "If-None-Match: *\r\n", 304, "", ""},
      {"/?path=f100", "If-Match: \"v1\"\r\n", 412, "", ""},
      {"/?path=missing", "", 404, "Unavailable path", ""},
      {"/?path=abs-out", "", 404, "Unavailable path", ""},
      {"/?path=rel-out", "", 404, "Unavailable path", ""},
      {"/?path=dir-out/secret", "", 404, "Unavailable path", ""},
      {"/?path=dir-out", "", 404, "Unavailable path", ""},
      {"/?path=%2e%2e/outside/secret", "", 400, "Invalid path", ""},
      {"/?path=a%5cb", "", 400, "Invalid path", ""},
      {"/?path=.qzv-x", "", 400, "Invalid path", ""},
      {"/?path=fifo", "", 413, "Unsupported file or size", ""},
  };
  for (const auto& c : cases) {
    Reply r = srv.request("GET", c.target, c.extra);
    std::string what = c.target + " " + c.extra;
    EXPECT_EQ(r.status, c.status) << what;
    if (c.status >= 400 && c.status != 412) {
      expectError(r, c.status, c.body, what);
    } else {
      EXPECT_EQ(r.body, c.body) << what;
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.header("content-type"), "application/octet-stream") << what;
      EXPECT_EQ(r.header("content-disposition"), "attachment") << what;
      EXPECT_EQ(r.header("accept-ranges"), "bytes") << what;
      EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << what;
      EXPECT_TRUE(r.has("last-modified")) << what;
    }
    // The file's caching headers are taken off a 416, since its body is an error text and not the
    // file.
    if (c.status == 416) {
      EXPECT_FALSE(r.has("cache-control")) << what;
      EXPECT_FALSE(r.has("last-modified")) << what;
    }
    if (c.status == 304) {
      EXPECT_FALSE(r.has("content-type")) << what;
      EXPECT_FALSE(r.has("content-length")) << what;
    }
    EXPECT_EQ(r.header("content-range"), c.contentRange) << what;
  }
}

// A FIFO or a device node in the share is refused without ever being
// opened: opening either has effects (a FIFO's writer wakes up, a device's
// driver acts). An inotify watch on each node sees every open of it.
TEST(Download, SpecialFilesAreRefusedWithoutBeingOpened) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  auto root = srv.root();
  writeFile(root / "plain", "x");
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", root / "fifo-link");
  // A duplicate of /dev/null; needs the right to make devices (root).
  bool haveDevice = ::mknod((root / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  // Non-blocking, so that reading with no event pending returns -1 at once instead of hanging the
  // test.
  int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  struct Case {
    std::string name;
    unsigned status;
    bool opened;
  } cases[] = {
      {"plain", 200, true},  // the watch does see an ordinary open
      {"fifo", 413, false},
      {"fifo-link", 413, false},
      {"null", 413, false},
  };
  for (const auto& c : cases) {
    if (c.name == "null" && !haveDevice) continue;
    // The watch follows symlinks, so for fifo-link it sits on the FIFO itself, where an open would
    // show.
    int wd = ::inotify_add_watch(watcher, (root / c.name).c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << c.name;
    Reply r = srv.request("GET", "/?path=" + c.name);
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200u) << c.name;
    } else {
      expectError(r, c.status, "Unsupported file or size", c.name);
    }
    // The open, if any, happened before the answer was written.
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(watcher, buf, sizeof buf);
    bool opened = false;
    // Records vary in length: a fixed header plus ev->len bytes of name. With no event n is -1 and
    // the loop does not run.
    for (ssize_t at = 0; at < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + at);
      // The watch number is compared because removing the previous watch queues an event of its
      // own, which this read can return.
      opened = opened || (ev->wd == wd && (ev->mask & IN_OPEN) != 0);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    EXPECT_EQ(opened, c.opened) << c.name;
    ::inotify_rm_watch(watcher, wd);
  }
  ::close(watcher);
  // Skipped only at the end, so the other cases have run and their failures still count.
  if (!haveDevice) GTEST_SKIP() << "mknod not permitted: the device-node case did not run";
}

TEST(Download, QuotaAndSizeLimit) {
  QUORVANE_SKIP_UNDER_EMULATION_WITHOUT_OPENAT2();
  TestServer srv;
  auto root = srv.root();
  // 64 MiB passes, one byte more does not (sparse files: nothing is written).
  for (auto [name, size] : {std::pair{"max", kMaxTransfer}, std::pair{"over", kMaxTransfer + 1}}) {
    std::ofstream(root / name);
    fs::resize_file(root / name, static_cast<std::uintmax_t>(size));
  }
  Reply big = srv.request("GET", "/?path=max");
  EXPECT_EQ(big.status, 200u);
  EXPECT_EQ(big.body.size(), static_cast<std::size_t>(kMaxTransfer));
  expectError(srv.request("GET", "/?path=over"), 413, "Unsupported file or size", "over");
  // The file over the limit cost nothing: only the 64 MiB one was charged.
  EXPECT_EQ(srv.handler().remainingQuota(), kInitialQuota - kMaxTransfer);

  writeFile(root / "f200", std::string(200, 'x'));
  writeFile(root / "zero", "");
  // Takes all but 100 bytes straight from the budget, so that a 200-byte file no longer fits.
  ASSERT_TRUE(srv.handler().budget(srv.handler().remainingQuota() - 100));
  expectError(srv.request("GET", "/?path=f200"), 429, "Transfer quota exceeded", "quota");
  // A refused transfer leaves the quota as it was.
  EXPECT_EQ(srv.handler().remainingQuota(), 100);
  // A ranged or not-modified answer still costs the whole file.
  writeFile(root / "f60", std::string(60, 'y'));
  Reply part = srv.request("GET", "/?path=f60", "Range: bytes=0-9\r\n");
  EXPECT_EQ(part.status, 206u);
  // 100 less the full 60 leaves 40, though only 10 bytes were asked for.
  EXPECT_EQ(srv.handler().remainingQuota(), 40);
  EXPECT_EQ(srv.request("GET", "/?path=zero").status, 200u);
  // A negative amount would add to the quota if it were let through.
  EXPECT_FALSE(srv.handler().budget(-1));
  EXPECT_TRUE(srv.handler().budget(0));
}

// Four threads ask for 4 x 100000 x 4099 = 1639600000 bytes in all. That has to exceed
// kInitialQuota, or the quota would not run down to less than one request.
TEST(Budget, ConcurrentReservationsNeverOverdraw) {
  TestServer srv;
  std::atomic<std::int64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        if (srv.handler().budget(4099)) granted += 4099;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Granted and remaining bytes must add up to the start value; a reservation lost or counted
  // twice between threads would break the sum.
  EXPECT_EQ(granted.load() + srv.handler().remainingQuota(), kInitialQuota);
  EXPECT_LT(srv.handler().remainingQuota(), 4099);
  EXPECT_GE(srv.handler().remainingQuota(), 0);
}

}  // namespace
}  // namespace quorvane::files
