/*
 * Runs a small HTTP/1.1 server as coroutines on one io_context. acceptLoop spawns serve for a
 * connection, which does the TLS handshake when a context was given and passes the stream to
 * converse, a loop that parses a request, records it, calls the handler and writes the reply. The
 * coroutines share State with the application object and check `alive` after a wait before they go
 * on. The acceptor, the open set and `alive` have no lock: crash() and start() reach them through
 * onAppThread.
 */
#include "tests/testkit/local_app.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/testkit/run_io.hpp"

namespace quorvane::testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Shared by the application object and its coroutines, which may outlive
// it on a caller's io_context: `alive` turns false when the object goes,
// and nothing of the test (the handler) is touched after that.
struct LocalApp::State {
  State(asio::io_context& io, Handler h, asio::ssl::context* t)
      : acceptor(io), handler(std::move(h)), tls(t) {}

  // Created closed; listen() opens it, and can do so again after crash() has closed it.
  tcp::acceptor acceptor;
  Handler handler;
  // Null means plain HTTP.
  asio::ssl::context* tls;
  unsigned short port = 0;
  bool alive = true;
  std::set<tcp::socket*> open;  // the connections crash() closes
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::atomic<int> connections{0};
};

namespace {

using State = LocalApp::State;

// Keeps a connection's socket in the set crash() closes, while the
// connection lives (also when its coroutine is destroyed unfinished).
class OpenEntry {
 public:
  OpenEntry(std::shared_ptr<State> st, tcp::socket& s) : st_(std::move(st)), s_(&s) { st_->open.insert(s_); }
  ~OpenEntry() { st_->open.erase(s_); }
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;

 private:
  std::shared_ptr<State> st_;
  tcp::socket* s_;
};

// Waits for d and tells whether the application still exists. A zero or negative delay returns
// without suspending.
asio::awaitable<bool> pause(const std::shared_ptr<State>& st, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return st->alive;
  asio::steady_timer t(st->acceptor.get_executor(), d);
  co_await t.async_wait(kTuple);
  co_return st->alive;
}

// Serves one connection until an error, closeAfter or the request limit ends it. `raw` holds bytes
// read but not yet used up by a request, and is kept from one round to the next.
template <class Stream>
asio::awaitable<void> converse(std::shared_ptr<State> st, Stream& s) {
  std::string raw;
  for (int served = 0; served < 10000; ++served) {
    http::request_parser<http::string_body> p;
    p.header_limit(1 << 20);
    p.body_limit(64 << 20);
    std::size_t fed = 0;
    // `fed` counts the bytes the parser has taken. If put() stops after a 100-byte head with 20
    // body bytes behind it, the loop feeds those 20 before it reads again. On need_more the bytes
    // not taken stay in `raw` and are offered again together with the next read.
    while (!p.is_done()) {
      if (fed < raw.size()) {
        boost::system::error_code pec;
        fed += p.put(asio::buffer(raw.data() + fed, raw.size() - fed), pec);
        if (pec && pec != http::error::need_more) co_return;
        if (p.is_done()) break;
        if (!pec) continue;
      }
      char tmp[65536];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTuple);
      if (ec || !st->alive) co_return;
      raw.append(tmp, n);
    }
    // Cuts at the parser's end, not at the read's. When two 80-byte requests arrive together,
    // `raw` has 160 bytes and `fed` is 80; the second request stays in `raw` and is parsed without
    // another read.
    std::string request = raw.substr(0, fed);
    raw.erase(0, fed);
    {
      // The lock ends before the handler is called, so a handler may call requests() without
      // blocking itself, and finds the current request in the list.
      std::lock_guard lock(st->mu);
      st->requests.push_back(request);
    }
    AppReply r = st->handler(request);
    if (!co_await pause(st, r.delay)) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(r.bytes), kTuple);
    if (wec || !st->alive) co_return;
    if (!r.extra.empty()) {
      if (!co_await pause(st, r.extraDelay)) co_return;
      auto [xec, xn] = co_await asio::async_write(s, asio::buffer(r.extra), kTuple);
      if (xec || !st->alive) co_return;
    }
    if (r.closeAfter) co_return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock) {
  if (st->tls) {
    asio::ssl::stream<tcp::socket> s(std::move(sock), *st->tls);
    // Registered before the handshake, so crash() can also close a connection that is still in it.
    // The entry is declared after the stream and therefore destroyed first, so no pointer to a
    // dead socket stays in the set.
    OpenEntry entry(st, s.next_layer());
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec || !st->alive) co_return;
    co_await converse(st, s);
  } else {
    OpenEntry entry(st, sock);
    co_await converse(st, sock);
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
    // Closing the acceptor ends the loop through `ec`; a later listen() spawns a new one.
    if (ec || !st->alive) co_return;
    ++st->connections;
    asio::co_spawn(st->acceptor.get_executor(), serve(st, std::move(sock)), asio::detached);
  }
}

// Listens on 127.0.0.1 at st->port (0: an ephemeral one, remembered).
boost::system::error_code listen(const std::shared_ptr<State>& st) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), st->port);
  boost::system::error_code ec;
  st->acceptor.open(ep.protocol(), ec);
  // Without this, connections of the previous run that linger in TIME_WAIT could keep start() from
  // binding the same port.
  if (!ec) st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
    return ec;
  }
  // Replaces the 0 of the first call with the port the kernel chose, so a later listen() binds
  // that one again.
  st->port = st->acceptor.local_endpoint().port();
  asio::co_spawn(st->acceptor.get_executor(), acceptLoop(st), asio::detached);
  return {};
}

void listenOrThrow(const std::shared_ptr<State>& st) {
  if (auto ec = listen(st)) throw boost::system::system_error(ec, "the local application cannot listen");
}

}  // namespace

LocalApp::LocalApp(asio::io_context& io, Handler handler, asio::ssl::context* tls)
    : state_(std::make_shared<State>(io, std::move(handler), tls)) {
  listenOrThrow(state_);
}

LocalApp::LocalApp(Handler handler, asio::ssl::context* tls)
    : ownIo_(std::make_unique<asio::io_context>()),
      state_(std::make_shared<State>(*ownIo_, std::move(handler), tls)) {
  // Comes before the thread exists: if this throws, there is no running thread that would have to
  // be joined.
  listenOrThrow(state_);
  thread_ = std::thread([io = ownIo_.get()] {
    // Keeps run() from returning while nothing is pending, as after crash(); otherwise a function
    // posted by onAppThread would never run and its caller would wait for ever.
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
}

LocalApp::~LocalApp() {
  if (ownIo_) {
    crash();
    // Set on the application's thread, where the coroutines read it, and before stop(), after
    // which a posted function might not run.
    onAppThread([this] { state_->alive = false; });
    ownIo_->stop();
    thread_.join();
    // Unfinished coroutines hold the state; they go with the io_context.
    state_.reset();
    ownIo_.reset();
  } else {
    // Connections are not closed here: their coroutines end when they next resume and see `alive`
    // false. The caller's io_context must not be running on another thread meanwhile.
    state_->alive = false;
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
  }
}

// Runs fn where State may be touched and returns when it is done, which is why the posted lambda
// can capture by reference. With an own thread it must not be called from the handler, since that
// thread would wait for itself.
template <class Fn>
void LocalApp::onAppThread(Fn fn) {
  if (!ownIo_) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(*ownIo_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

unsigned short LocalApp::port() const { return state_->port; }
std::string LocalApp::dial() const { return "127.0.0.1:" + std::to_string(port()); }
std::string LocalApp::origin() const { return "http://" + dial(); }

std::vector<std::string> LocalApp::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

int LocalApp::connections() const { return state_->connections; }

void LocalApp::crash() {
  onAppThread([this] {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    // close() only queues the completion of pending operations, so no entry is erased from the set
    // during this loop. `alive` stays true, which lets start() serve again.
    for (tcp::socket* s : state_->open) s->close(ignored);
  });
}

bool LocalApp::start() {
  bool ok = false;
  onAppThread([this, &ok] { ok = !listen(state_); });
  return ok;
}

std::string okAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace quorvane::testkit
