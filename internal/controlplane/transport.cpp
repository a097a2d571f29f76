#include "internal/controlplane/transport.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/base/runtime_library.hpp"

namespace quorvane::controlplane {
namespace {

constexpr std::size_t kMaxIdleHandles = 4;

// libcurl is loaded, and globally initialised, on the first exchange
// instead of at process start: commands that never reach the network
// (version, option errors, mesh) then do not pay for loading it and the
// libraries it pulls in, which is most of the program's start-up time.
struct CurlLib {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The loaded library, or null when it cannot be loaded (every exchange
// then fails as an unreachable control plane). Never unloaded.
const CurlLib* curlLib() {
  static const CurlLib* lib = []() -> const CurlLib* {
    // The name under which libcurl's ABI 4 is installed.
    const RuntimeLibrary so = RuntimeLibrary::open("libcurl.so.4");
    if (!so) return nullptr;
    auto* l = new CurlLib;
    const bool ok = so.bind(l->global_init, "curl_global_init") && so.bind(l->easy_init, "curl_easy_init") &&
                    so.bind(l->easy_reset, "curl_easy_reset") && so.bind(l->easy_setopt, "curl_easy_setopt") &&
                    so.bind(l->easy_perform, "curl_easy_perform") &&
                    so.bind(l->easy_getinfo, "curl_easy_getinfo") &&
                    so.bind(l->easy_cleanup, "curl_easy_cleanup") &&
                    so.bind(l->slist_append, "curl_slist_append") &&
                    so.bind(l->slist_free_all, "curl_slist_free_all");
    if (!ok || l->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      delete l;
      return nullptr;
    }
    return l;
  }();
  return lib;
}

// State the callbacks of one exchange share.
struct Progress {
  const CurlLib* lib = nullptr;
  CURL* handle = nullptr;
  const std::atomic<bool>* stopped = nullptr;
  bool headerDone = false;  // a final (non-1xx) answer header has arrived
  bool limitHit = false;    // the body reached kAnswerLimit
  Secret body;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    p->lib->easy_getinfo(p->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) p->headerDone = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  const size_t n = size * count;
  const size_t room = kAnswerLimit - p->body.size();
  if (n > room) {
    // Stop as if the body ended here: keep what fits, end the transfer.
    p->body.append({data, room});
    p->limitHit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  p->body.append({data, n});
  return n;
}

// Called by libcurl at least once a second whatever the exchange is doing;
// a non-zero result aborts it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Progress*>(user)->stopped->load() ? 1 : 0;
}

// Header values with control characters could smuggle extra header lines;
// such a request is never sent, as if the connection had failed.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// curl_slist_append keeps a copy of each line, the Authorization line
// among them: every line is wiped before libcurl frees the list.
struct SlistFree {
  const CurlLib* lib;
  void operator()(curl_slist* l) const {
    for (curl_slist* n = l; n; n = n->next)
      if (n->data) wipe(n->data, std::strlen(n->data));
    lib->slist_free_all(l);
  }
};

}  // namespace

Transport::~Transport() {
  // Handles exist only if the library was loaded.
  for (void* h : idle_) curlLib()->easy_cleanup(static_cast<CURL*>(h));
}

Transport& Transport::shared() {
  // Never destroyed: calls on other threads may still be running while the
  // process exits.
  static Transport* transport = new Transport;
  return *transport;
}

void* Transport::checkOut() {
  const CurlLib* lib = curlLib();
  if (!lib) return nullptr;
  if (reuse_) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return lib->easy_init();
}

void Transport::checkIn(void* handle) {
  if (reuse_) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curlLib()->easy_cleanup(static_cast<CURL*>(handle));
}

Result<Exchange> Transport::send(const std::string& url, const Secret& credential, const std::string* body) {
  if (stopped_.load() || !validHeaderValue(credential.view())) return fail(kCannotReach);
  CURL* h = static_cast<CURL*>(checkOut());
  if (!h) return fail(kCannotReach);
  const CurlLib* lib = curlLib();
  struct Return {
    Transport* t;
    CURL* h;
    ~Return() { t->checkIn(h); }
  } giveBack{this, h};
  // Start from the defaults; the connection cache survives the reset.
  lib->easy_reset(h);

  constexpr std::string_view kBearer = "Authorization: Bearer ";
  Secret auth;
  auth.reserve(kBearer.size() + credential.size());
  auth.append(kBearer);
  auth.append(credential.view());
  curl_slist* raw = lib->slist_append(nullptr, auth.c_str());
  if (raw) raw = lib->slist_append(raw, "Content-Type: application/json");
  // libcurl would add "Expect: 100-continue" to larger POSTs and wait for it.
  if (raw) raw = lib->slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(raw, SlistFree{lib});
  if (!headers) return fail(kCannotReach);

  Progress progress;
  progress.lib = lib;
  progress.handle = h;
  progress.stopped = &stopped_;
  lib->easy_setopt(h, CURLOPT_URL, url.c_str());
  lib->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (body) {
    lib->easy_setopt(h, CURLOPT_POST, 1L);
    lib->easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    lib->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    lib->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(h, CURLOPT_TIMEOUT_MS, kCallTimeoutMs);
  lib->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  lib->easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  lib->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    lib->easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    lib->easy_setopt(h, CURLOPT_CAPATH, dir);
  lib->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  lib->easy_setopt(h, CURLOPT_HEADERDATA, &progress);
  lib->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  lib->easy_setopt(h, CURLOPT_WRITEDATA, &progress);
  lib->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib->easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  lib->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = lib->easy_perform(h);
  // The handle may keep the header list's address; drop it before freeing.
  lib->easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (!progress.headerDone) return fail(kCannotReach);

  Exchange ex;
  lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
  ex.body = std::move(progress.body);
  if (rc != CURLE_OK && !progress.limitHit) {
    if (rc == CURLE_OPERATION_TIMEDOUT)
      ex.readError = Error{"the control plane's answer did not arrive within the time limit",
                           ErrorKind::timeout};
    else if (rc == CURLE_PARTIAL_FILE)
      ex.readError = Error{"unexpected EOF", ErrorKind::endOfData};
    else
      ex.readError = Error{"the connection to the control plane failed while reading its answer"};
  }
  return ex;
}

}  // namespace quorvane::controlplane
