/*
 * Answers one HTTP request against a shared folder: listing or downloading, uploading, making a
 * folder, renaming and deleting. serveHttp checks the protocol headers, the authorization, a free
 * transfer slot and the path, in that order, then hands over to the function for the method. They
 * all add to the same Answer, whose headers are preset before the first check. Downloads and
 * uploads also draw on a byte quota before any file data moves, and a download's headers and byte
 * ranges come from planContent.
 */
#include "internal/files/handler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include <openssl/rand.h>

#include "internal/files/content.hpp"
#include "internal/files/listing.hpp"
#include "internal/files/log.hpp"
#include "internal/files/query.hpp"
#include "internal/files/share_path.hpp"

namespace quorvane::files {

namespace {

std::string_view firstHeader(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  if (it == f.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// Two digits a byte, high half first, so 16 bytes give 32 characters.
std::string hexOf(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 0xF]);
  }
  return s;
}

}  // namespace

// The answer being built for one request.
struct Handler::Answer {
  Transaction& tx;
  http::response_header<> h;

  // Sends the head, then the body if the head went out. A failed write is dropped, since no other
  // answer could reach the client on that connection.
  asio::awaitable<void> send(unsigned status, std::string_view body) {
    h.result(status);
    // A 204 has no content, and HTTP forbids it to state a length.
    if (status == 204) {
      h.erase(http::field::content_length);
    } else {
      h.set(http::field::content_length, std::to_string(body.size()));
    }
    auto r = co_await tx.writeHead(h);
    if (r && !body.empty()) (void)co_await tx.writeBody(body);
  }
  // An error answer: the text and one line feed as plain text.
  asio::awaitable<void> error(unsigned status, std::string_view text) {
    // Whatever type and length a handler had set for its normal answer are replaced; the other
    // headers in h stay.
    h.erase(http::field::content_length);
    h.set(http::field::content_type, "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    std::string body(text);
    body.push_back('\n');
    co_await send(status, body);
  }
  // A status alone with an empty body.
  asio::awaitable<void> bare(unsigned status) { co_await send(status, {}); }
};

// The folder is opened before the handler is made, so a Handler never exists without an open root.
Result<std::unique_ptr<Handler>> Handler::open(const std::string& dir, Authorize authorize) {
  auto opened = files::Root::open(dir);
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<Handler>(new Handler(std::move(*opened), std::move(authorize)));
}

bool Handler::budget(std::int64_t n) { return quota_.tryAcquire(n); }

asio::awaitable<void> Handler::serveHttp(Transaction& tx) {
  Answer a{tx, {}};
  a.h.version(tx.head().version());
  // Set ahead of all checks so that refusals carry these headers too.
  a.h.set("X-Content-Type-Options", "nosniff");
  a.h.set(http::field::cache_control, "no-store");
  a.h.set("Content-Security-Policy", "default-src 'none'; sandbox");

  const auto& req = tx.head();
  // Browsers add Origin to cross-origin requests, and a page cannot add a custom header to one
  // without a preflight. A missing protocol header reads as empty and is refused as well.
  if (!firstHeader(req, "Origin").empty() || firstHeader(req, "X-Quorvane-Protocol") != "1") {
    co_await a.error(403, "Non-browser protocol header required");
    co_return;
  }
  // Access stays refused unless the callback says otherwise: a missing callback and a thrown
  // exception both end in the 403.
  Admission admission = Admission::refused;
  if (authorize_) {
    try {
      admission = co_await authorize_(tx);
    } catch (...) {
      admission = Admission::refused;
    }
  }
  // Nobody waits for this answer any more, or the server is going away:
  // the connection closes without one.
  if (admission == Admission::abandoned) co_return;
  if (admission != Admission::admitted) {
    co_await a.error(403, "Unauthorized device");
    co_return;
  }
  // Held until this coroutine ends, so the slot covers the whole transfer. It is taken after
  // authorization, so refused devices do not use one up.
  const Limiter::Lease slot = slots_.tryLease();
  if (!slot) {
    co_await a.error(429, "Transfer concurrency limit");
    co_return;
  }

  std::string_view target(req.target().data(), req.target().size());
  std::size_t q = target.find('?');
  std::string query(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
  std::string path = queryValue(query, "path").value_or("");
  // No path means the shared folder itself, which "." stands for in the handlers below.
  if (path.empty()) path = ".";
  // Checks this path alone; the rename target is a second path and gets its own check in
  // servePost.
  if (!valid(path)) {
    co_await a.error(400, "Invalid path");
    co_return;
  }
  std::string_view method(req.method_string().data(), req.method_string().size());
  // Names are compared exactly, and HEAD is not among them: it gets the 405 like any unknown
  // method.
  if (method == "GET") {
    co_await serveGet(tx, a, path);
  } else if (method == "PUT") {
    co_await servePut(tx, a, path);
  } else if (method == "POST") {
    co_await servePost(tx, a, path, query);
  } else if (method == "DELETE") {
    co_await serveDelete(tx, a, path);
  } else {
    co_await a.bare(405);
  }
}

asio::awaitable<void> Handler::serveGet(Transaction& tx, Answer& a, const std::string& path) {
  auto file = root.openRead(path);
  if (!file) {
    co_await a.error(404, "Unavailable path");
    co_return;
  }
  struct stat st {};
  // Asked of the open descriptor, not the path, so type and size belong to the very file that is
  // sent even if its name changes hands meanwhile.
  if (::fstat(file->get(), &st) != 0) {
    co_await a.error(500, "Unavailable metadata");
    co_return;
  }

  if (S_ISDIR(st.st_mode)) {
    // The directory stream takes a descriptor of its own, closed with it.
    Fd copy(::fcntl(file->get(), F_DUPFD_CLOEXEC, 0));
    DIR* dir = copy ? ::fdopendir(copy.get()) : nullptr;
    if (dir == nullptr) {
      co_await a.error(500, "Unable to list directory");
      co_return;
    }
    // fdopendir takes over the descriptor only when it succeeds. Released earlier, it would leak
    // on failure; not released, it would be closed twice.
    copy.release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    std::vector<std::string> names;
    bool failed = false;
    // One name beyond the limit is enough to know that the folder is too large, without reading
    // all of it. Temporary upload files count here, as they are filtered out later.
    while (names.size() < kListingLimit + 1) {
      // readdir returns null at the end and on an error alike; errno tells them apart only if it
      // was cleared before the call.
      errno = 0;
      dirent* d = ::readdir(dir);
      if (d == nullptr) {
        failed = errno != 0;
        break;
      }
      std::string_view n(d->d_name);
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    if (failed) {
      co_await a.error(500, "Unable to list directory");
      co_return;
    }
    if (names.size() > kListingLimit) {
      co_await a.error(413, "Directory exceeds listing limit");
      co_return;
    }
    std::vector<ListingEntry> entries;
    entries.reserve(names.size());
    for (auto& n : names) {
      // Uploads still in progress are kept out of the listing.
      if (std::string_view(n).starts_with(kTempPrefix)) continue;
      struct stat es {};
      // An entry that vanished since it was read is skipped. Links are not followed, so one is
      // listed as a link with its own size and time.
      if (::fstatat(::dirfd(dir), n.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.push_back(ListingEntry{std::move(n), S_ISDIR(es.st_mode), S_ISLNK(es.st_mode),
                                     static_cast<std::int64_t>(es.st_size), es.st_mtim});
    }
    // Both descriptors are closed before the answer is sent, so a slow client does not keep them
    // open.
    closer.reset();
    (void)file->close();
    auto body = encodeListing(entries);
    if (!body) {
      // A time RFC 3339 cannot express: refuse rather than send an empty
      // or partial listing.
      co_await a.error(500, "Unable to list directory");
      co_return;
    }
    a.h.set(http::field::content_type, "application/json");
    co_await a.send(200, *body);
    co_return;
  }

  if (!S_ISREG(st.st_mode) || st.st_size > kMaxTransfer) {
    co_await a.error(413, "Unsupported file or size");
    co_return;
  }
  // The whole size is charged before the plan is known, so a short range or a 304 costs as much as
  // the full file.
  if (!budget(st.st_size)) {
    co_await a.error(429, "Transfer quota exceeded");
    co_return;
  }
  a.h.set(http::field::content_type, "application/octet-stream");
  a.h.set(http::field::content_disposition, "attachment");

  unsigned char rnd[30];
  // Randomness keeps the boundary from turning up in the file's own bytes. If it fails, a fixed
  // text serves instead of refusing the download.
  std::string boundary = RAND_bytes(rnd, sizeof rnd) == 1 ? hexOf(rnd, sizeof rnd)
                                                          : "quorvane-byteranges-boundary";
  std::string_view method(tx.head().method_string().data(), tx.head().method_string().size());
  // Needs the Content-Type set above, which it copies into the part heads of a multipart answer,
  // and edits a.h in place.
  ContentPlan plan = planContent(method, tx.head(), a.h, st.st_mtim, st.st_size, boundary);
  if (!plan.errorText.empty()) {
    co_await a.error(plan.status, plan.errorText);
  } else {
    a.h.result(plan.status);
    auto head = co_await tx.writeHead(a.h);
    // A 304 or 412 ends with its head. Once the head is out no error answer is possible, so a
    // failed write just stops the loop.
    if (head && (plan.status == 200 || plan.status == 206)) {
      for (const auto& piece : plan.body) {
        if (!piece.literal.empty() && !co_await tx.writeBody(piece.literal)) break;
        if (piece.length > 0 && !co_await tx.sendFile(file->get(), piece.offset, piece.length)) break;
      }
    }
  }
  logLine("file.transfer", "download");
}

asio::awaitable<void> Handler::servePut(Transaction& tx, Answer& a, const std::string& path) {
  std::int64_t declared = tx.declaredLength();
  // As unsigned, a negative length turns into a huge one (-1 becomes 2^64 - 1), so one comparison
  // refuses both it and a file that is too large.
  if (path == "." || static_cast<std::uint64_t>(declared) > static_cast<std::uint64_t>(kMaxTransfer)) {
    co_await a.error(413, "Known file size up to 64 MiB required");
    co_return;
  }
  if (!budget(declared)) {
    co_await a.error(429, "Transfer quota exceeded");
    co_return;
  }
  unsigned char rnd[16];
  // No fixed fallback here, unlike the boundary in serveGet: parallel uploads would then share one
  // temporary name.
  if (RAND_bytes(rnd, sizeof rnd) != 1) {
    co_await a.error(500, "Unavailable");
    co_return;
  }
  std::string temp = std::string(kTempPrefix) + hexOf(rnd, sizeof rnd);
  // The outcome is settled with the temporary name in place; the name is
  // gone before the answer goes out, so a client that got its answer never
  // finds a leftover temporary file.
  unsigned status = 201;
  std::string_view text;
  {
    auto file = root.createExclusive(temp, 0600);
    if (!file) {
      co_await a.error(500, "Unable to create upload");
      co_return;
    }
    // Removed on every way out of this block; after a successful link the
    // file lives on under its target name only.
    struct TempGuard {
      const files::Root& root;
      const std::string& name;
      // Runs at the end of the block, before the folder flushes below, so those cover the removal
      // too.
      ~TempGuard() { (void)root.remove(name); }
    } tempGuard{root, temp};

    auto copied = co_await tx.copyBodyTo(file->get(), kMaxTransfer);
    // Flush and close both run whatever the copy did, as either may be the first to report a
    // failed write. The count is read only once the copy is known to have succeeded: 900 of 1000
    // declared bytes give 400.
    bool synced = ::fsync(file->get()) == 0;
    bool closed = file->close().has_value();
    if (!copied || !synced || !closed || *copied != declared) {
      status = 400;
      text = "Incomplete upload";
    } else if (!root.link(temp, path)) {
      // A hard link fails when the name is taken, where a rename would replace the file, so an
      // upload does not overwrite one.
      status = 409;
      text = "Destination exists or is unavailable";
    }
  }
  if (status == 201) {
    // The new name and the removal of the temporary one are changes of
    // folders: flush those too, so that after a crash the upload is found
    // under its name (and no longer under the temporary one).
    bool flushed = root.syncFolderOf(path).has_value();
    // The temporary file sits in the top folder. For "a.txt" that is the folder just flushed; for
    // "docs/a.txt" it is a second one.
    if (flushed && path.find('/') != std::string::npos) flushed = root.syncFolderOf(temp).has_value();
    if (!flushed) {
      // The file stays under its target name despite the 500, so sending it again meets a 409.
      status = 500;
      text = "Upload stored but not flushed";
    }
  }
  if (status != 201) {
    co_await a.error(status, text);
    co_return;
  }
  logLine("file.transfer", "upload");
  co_await a.bare(201);
}

asio::awaitable<void> Handler::servePost(Transaction&, Answer& a, const std::string& path,
                                         const std::string& query) {
  if (path == ".") {
    co_await a.error(400, "Invalid target");
    co_return;
  }
  std::string action = queryValue(query, "action").value_or("");
  if (action == "mkdir") {
    if (!root.mkdir(path, 0700)) {
      co_await a.error(409, "Unable to create directory");
      co_return;
    }
    co_await a.bare(201);
  } else if (action == "rename") {
    std::string to = queryValue(query, "to").value_or("");
    // Taken straight from the query, so it has not been through the check in serveHttp.
    if (!valid(to) || to == ".") {
      co_await a.error(400, "Invalid target");
      co_return;
    }
    auto st = root.lstat(path);
    // lstat does not follow links, so a symbolic link is refused along with folders.
    if (!st || !S_ISREG(st->st_mode)) {
      co_await a.error(400, "Only regular-file rename is supported");
      co_return;
    }
    // Link and then remove, because a plain rename would silently replace an existing destination.
    // For a moment both names lead to the same file, and if the removal fails they both stay,
    // which the 500 below tells the client.
    if (!root.link(path, to)) {
      co_await a.error(409, "Destination exists or unavailable");
      co_return;
    }
    if (!root.remove(path)) {
      co_await a.error(500, "New name created but old name remains");
      co_return;
    }
    co_await a.bare(204);
  } else {
    co_await a.error(400, "Unknown action");
  }
}

asio::awaitable<void> Handler::serveDelete(Transaction& tx, Answer& a, const std::string& path) {
  // The shared folder itself cannot be deleted, and the confirming header must match exactly.
  if (path == "." || firstHeader(tx.head(), "X-Quorvane-Confirm") != "delete") {
    co_await a.error(400, "Explicit delete confirmation required");
    co_return;
  }
  if (!root.remove(path)) {
    co_await a.error(409, "Unable to remove path (directories must be empty)");
    co_return;
  }
  logLine("file.operation", "delete");
  co_await a.bare(204);
}

}  // namespace quorvane::files
