#include "internal/controlplane/transport.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "internal/controlplane/wipe.hpp"

namespace quorvane::controlplane {
namespace {

constexpr std::size_t kMaxIdleHandles = 4;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State the callbacks of one exchange share.
struct Progress {
  CURL* handle = nullptr;
  const std::atomic<bool>* stopped = nullptr;
  bool headerDone = false;  // a final (non-1xx) answer header has arrived
  bool limitHit = false;    // the body reached kAnswerLimit
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* p = static_cast<Progress*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(p->handle, CURLINFO_RESPONSE_CODE, &status);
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
    p->body.append(data, room);
    p->limitHit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  p->body.append(data, n);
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

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Transport::~Transport() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

Transport& Transport::shared() {
  // Never destroyed: calls on other threads may still be running while the
  // process exits.
  static Transport* transport = new Transport;
  return *transport;
}

void* Transport::checkOut() {
  globalInit();
  if (reuse_) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Transport::checkIn(void* handle) {
  if (reuse_) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<Exchange> Transport::send(const std::string& url, std::string_view credential,
                                 const std::string* body) {
  if (stopped_.load() || !validHeaderValue(credential)) return fail(kCannotReach);
  CURL* h = static_cast<CURL*>(checkOut());
  if (!h) return fail(kCannotReach);
  struct Return {
    Transport* t;
    CURL* h;
    ~Return() { t->checkIn(h); }
  } giveBack{this, h};
  // Start from the defaults; the connection cache survives the reset.
  curl_easy_reset(h);

  std::string auth = "Authorization: Bearer ";
  auth.append(credential);
  WipeOnExit wipeAuth(auth);
  curl_slist* raw = curl_slist_append(nullptr, auth.c_str());
  if (raw) raw = curl_slist_append(raw, "Content-Type: application/json");
  // libcurl would add "Expect: 100-continue" to larger POSTs and wait for it.
  if (raw) raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  if (!headers) return fail(kCannotReach);

  Progress progress;
  progress.handle = h;
  progress.stopped = &stopped_;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kCallTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &progress);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(h);
  // The handle may keep the header list's address; drop it before freeing.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (!progress.headerDone) return fail(kCannotReach);

  Exchange ex;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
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
