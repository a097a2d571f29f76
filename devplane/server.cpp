/*
 * Runs three listeners on one single-threaded I/O loop: the HTTPS API, the loopback admin
 * interface and the tunnel's public port. start() binds them, restores or creates the
 * certificates, loads them into the TLS context and writes the files; run() then spawns one accept
 * loop per listener. An accepted connection gets its own coroutine. The API and admin sessions
 * pass each request to a handler, save the inventory and only then answer. The coroutines share
 * the registry and the gateway through Impl without locks, which relies on the loop having a
 * single thread.
 */
#include "devplane/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "devplane/gateway.hpp"
#include "devplane/handlers.hpp"
#include "devplane/pki.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/host_port.hpp"
#include "internal/base/sys_error.hpp"

namespace quorvane::devplane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Awaits with this token yield the error code as part of a tuple instead of throwing, so each call
// site has to check it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(120);  // wait for the next request
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kShutdownTimeout = std::chrono::seconds(2);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;
// Reaching this count ends the connection even when the client asked for keep-alive.
constexpr int kMaxRequestsPerConnection = 100000;

std::string hostPort(const asio::ip::address& addr, std::uint16_t port) {
  return joinHostPort(addr.to_string(), port);
}

// Each step runs only if the earlier ones succeeded, so `ec` keeps the first failure. With port 0
// the system picks the port, and start() reads it back from the acceptor.
Result<tcp::acceptor> bindListener(asio::io_context& io, const asio::ip::address& addr,
                                   std::uint16_t port) {
  tcp::endpoint ep(addr, port);
  tcp::acceptor acc(io);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  // Lets a restarted server bind its old port while connections of the previous process are still
  // in TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + hostPort(addr, port) + ": " + ec.message() + ".");
  return acc;
}

// Writes `text` to `path`, replacing an earlier file (never following a
// symbolic link there), with permission `mode`.
Result<void> writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  auto failure = [&](int err) { return fail("cannot write " + path.string() + ": " + sysReason(err) + "."); };
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return failure(errno);
  // The mode given to open() applies only to a newly created file and is reduced by the umask;
  // this sets it exactly, on an existing file too.
  if (::fchmod(fd.get(), mode) != 0) return failure(errno);
  if (auto written = writeAll(fd.get(), text); !written) return failure(written.error());
  // Closed here, not by the owner, so that a failed close is reported.
  if (::close(fd.release()) != 0 && errno != EINTR) return failure(errno);
  return {};
}

// The stand-in's certificates: its CA's, the API server's leaf and the
// spare local leaf.
struct Certificates {
  std::string caPem;
  PemPair server;
  PemPair local;
};

// Creates the CA and issues the two leaves with it.
Result<Certificates> makeCertificates(const asio::ip::address& listen) {
  auto ca = CertificateAuthority::create();
  if (!ca) return std::unexpected(ca.error());
  auto server = ca->issueServer({"127.0.0.1", listen.to_string()}, {"localhost"});
  if (!server) return std::unexpected(server.error());
  auto local = ca->issueServer({"127.0.0.1"}, {});
  if (!local) return std::unexpected(local.error());
  // The CA object, and its key with it, ends with this function; only its certificate goes on. No
  // further leaf can be issued later, so a restart has to reuse the saved ones.
  return Certificates{ca->certificatePem(), std::move(*server), std::move(*local)};
}

// Loads the server certificate into `tls` and writes the public files and
// the spare leaf's key.
Result<void> installCertificates(const ServerConfig& config, const Certificates& c, ssl::context& tls) {
  std::error_code fsErr;
  // An error here is not examined: if the directory is missing afterwards, the first writeFile()
  // below fails and reports it.
  std::filesystem::create_directories(config.dir, fsErr);
  boost::system::error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  if (!ec) tls.use_certificate_chain(asio::buffer(c.server.certificate), ec);
  if (!ec) tls.use_private_key(asio::buffer(c.server.privateKey), ssl::context::pem, ec);
  if (ec) return fail("cannot load the server certificate: " + ec.message() + ".");

  // The certificates are public and readable by everyone, while the spare leaf's key is readable
  // by the owner only. The server's own key is not written here; it reaches the disk only through
  // the state file.
  if (auto r = writeFile(config.dir / "ca.pem", c.caPem, 0644); !r) return r;
  if (auto r = writeFile(config.dir / "local.pem", c.local.certificate, 0644); !r) return r;
  return writeFile(config.dir / "local-key.pem", c.local.privateKey, 0600);
}

// Overwrites the two leaf keys in place. Call it only after installCertificates() and
// certificatesJson() have read them, since the strings keep their length but lose their content.
void wipe(Certificates& c) {
  OPENSSL_cleanse(c.server.privateKey.data(), c.server.privateKey.size());
  OPENSSL_cleanse(c.local.privateKey.data(), c.local.privateKey.size());
}

json::object pairJson(const PemPair& p) { return {{"certificate", p.certificate}, {"key", p.privateKey}}; }

// certificatesOf() reads this layout back, so a member renamed here must be renamed there, or
// existing state files are rejected as damaged.
json::value certificatesJson(const Certificates& c) {
  return json::object{{"ca", c.caPem}, {"server", pairJson(c.server)}, {"local", pairJson(c.local)}};
}

// Checks the shape only: a missing member or one of the wrong type gives nothing. Whether the text
// is valid PEM shows later, for the server pair, when installCertificates() loads it into the TLS
// context.
std::optional<Certificates> certificatesOf(const json::value& v) {
  auto str = [](const json::value* x) -> std::optional<std::string> {
    if (!x || !x->is_string()) return std::nullopt;
    return std::string(x->get_string());
  };
  auto pair = [&](const json::value* x) -> std::optional<PemPair> {
    if (!x || !x->is_object()) return std::nullopt;
    auto cert = str(x->get_object().if_contains("certificate"));
    auto key = str(x->get_object().if_contains("key"));
    if (!cert || !key) return std::nullopt;
    return PemPair{*cert, *key};
  };
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto ca = str(o.if_contains("ca"));
  auto server = pair(o.if_contains("server"));
  auto local = pair(o.if_contains("local"));
  if (!ca || !server || !local) return std::nullopt;
  return Certificates{*ca, *server, *local};
}

// The state file's JSON; nothing when there is no such file yet.
Result<std::optional<json::value>> readState(const std::filesystem::path& path) {
  constexpr std::size_t kMaxState = 4 << 20;  // far above any inventory a test makes
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file is a success with an empty optional, which makes start() create new
    // certificates; any other open error stops the start.
    if (errno == ENOENT) return std::optional<json::value>{};
    return fail("cannot read " + path.string() + ": " + sysReason(errno) + ".");
  }
  std::string text(kMaxState, '\0');
  auto n = readAll(fd.get(), text);
  if (!n) return fail("cannot read " + path.string() + ": " + sysReason(n.error()) + ".");
  boost::system::error_code ec;
  json::value v;
  // A completely filled buffer cannot be told from a longer file, so 4194304 bytes or more count
  // as damaged and are not parsed; 4194303 bytes still are.
  if (*n < text.size()) v = json::parse(std::string_view(text.data(), *n), ec);
  if (*n == text.size() || ec) return fail("the state file " + path.string() + " is damaged.");
  return std::optional<json::value>(std::move(v));
}

}  // namespace

struct Server::Impl {
  ServerConfig config;
  asio::ip::address listen;
  State state;
  ssl::context tls{ssl::context::tls_server};
  Gateway gateway{state};
  // Declared after everything the connection coroutines use, so that their
  // frames (destroyed with the context) never outlive what they refer to.
  asio::io_context io{1};
  // Optional because an acceptor can be made only once its address is known; start() fills the
  // three and run() moves them into the accept loops.
  std::optional<tcp::acceptor> api;
  std::optional<tcp::acceptor> admin;
  std::optional<tcp::acceptor> pub;
  // Registered at start so that a signal sent right after the start lines
  // were printed is not lost.
  asio::signal_set signals{io, SIGINT, SIGTERM};
  // The ports really bound, which differ from the configured ones where those are 0.
  std::uint16_t apiPort = 0;
  std::uint16_t adminPort = 0;
  std::uint16_t publicPort = 0;
  // With a state file: the certificates as saved, and the file's text as
  // last written.
  json::value certificates;
  std::string savedState;

  // Rewrites the state file when the inventory changed since the last
  // write (a failure is reported on standard error; serving goes on).
  Result<void> saveState();

  enum class Listener { api, admin, pub };
  asio::awaitable<void> acceptLoop(tcp::acceptor acc, Listener kind);
  asio::awaitable<void> apiSession(tcp::socket sock);
  asio::awaitable<void> adminSession(tcp::socket sock);
};

// Serializes the whole inventory and compares the text with the last one written, so handlers need
// not report whether they changed anything. Requests that changed nothing cost no disk write.
Result<void> Server::Impl::saveState() {
  if (config.stateFile.empty()) return {};
  std::string text = json::serialize(
      json::object{{"certificates", certificates}, {"inventory", state.registry.save()}});
  if (text == savedState) return {};
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces the old file in one step. A process killed midway leaves the previous state file
  // whole.
  auto tmp = config.stateFile;
  tmp += ".tmp";
  if (auto r = writeFile(tmp, text, 0600); !r) return r;
  if (std::rename(tmp.c_str(), config.stateFile.c_str()) != 0) {
    return fail("cannot write " + config.stateFile.string() + ": " + sysReason(errno) + ".");
  }
  // Set only after the rename succeeded: after a failure the texts still differ, and the next
  // request tries the write again.
  savedState = std::move(text);
  return {};
}

// Owns its acceptor, so the listening socket lives as long as this coroutine. Sessions are spawned
// detached, and a slow client therefore does not delay the next accept.
asio::awaitable<void> Server::Impl::acceptLoop(tcp::acceptor acc, Listener kind) {
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a similar passing condition: back off briefly
      // instead of spinning.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // The gateway writes small frames (a multiplexer header, then its
    // payload): without this, Nagle's algorithm holds each for an ACK.
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    switch (kind) {
      case Listener::api:
        asio::co_spawn(io, apiSession(std::move(sock)), asio::detached);
        break;
      case Listener::admin:
        asio::co_spawn(io, adminSession(std::move(sock)), asio::detached);
        break;
      case Listener::pub:
        asio::co_spawn(io, gateway.relay(std::move(sock)), asio::detached);
        break;
    }
  }
}

asio::awaitable<void> Server::Impl::apiSession(tcp::socket sock) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), tls);
  stream.next_layer().expires_after(kHandshakeTimeout);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (hec) co_return;
  ++state.stats.handshakes;
  // Lives across requests because a read may already take in the first bytes of the next one. The
  // parser, in contrast, handles a single message and is made anew each time.
  beast::flat_buffer buffer;
  for (int n = 0; n < kMaxRequestsPerConnection; ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.next_layer().expires_after(kIdleTimeout);
    auto [rec, nread] = co_await http::async_read(stream, buffer, parser, kTuple);
    // Covers a client that closed, an expired deadline, and a request that is malformed or over a
    // limit; none of them gets an HTTP reply.
    if (rec) break;
    Request req = parser.release();
    Reply reply = handleApi(state, req);
    // Saved before the reply goes out, so that a client that has seen a token or an approval finds
    // it again after a restart, unless the save failed.
    if (auto saved = saveState(); !saved) std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    if (reply.upgrade) {
      // An admitted tunnel handshake: the gateway takes over the stream.
      co_await gateway.serve(std::move(stream), std::move(req));
      // The stream has been moved away, so neither another read nor the TLS shutdown below may
      // touch it.
      co_return;
    }
    if (reply.delay.count() > 0) {
      // The deadline set for the read must not run on while the reply is held back. The write gets
      // its full 60 seconds after the wait.
      stream.next_layer().expires_never();
      asio::steady_timer wait(io, reply.delay);
      co_await wait.async_wait(kTuple);
    }
    stream.next_layer().expires_after(kWriteTimeout);
    auto [wec, nwritten] = co_await http::async_write(stream, reply.response, kTuple);
    if (wec || !reply.response.keep_alive()) break;
  }
  // A peer that never answers the TLS closing message holds the session for two seconds at most.
  stream.next_layer().expires_after(kShutdownTimeout);
  co_await stream.async_shutdown(kTuple);
}

// The same request loop as apiSession() over plain TCP, without tunnel upgrades or delayed
// replies.
asio::awaitable<void> Server::Impl::adminSession(tcp::socket sock) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec || !peer.address().is_loopback()) co_return;  // loopback peers only
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  for (int n = 0; n < kMaxRequestsPerConnection; ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleTimeout);
    auto [rec, nread] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (rec) break;
    Request req = parser.release();
    Response res = handleAdmin(state, req);
    if (auto saved = saveState(); !saved) std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    stream.expires_after(kWriteTimeout);
    auto [wec, nwritten] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  // Tells the client that no more data follows; an error is of no interest, as the socket closes
  // with the stream anyway.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Server::~Server() = default;

// The listeners are bound before any file is read or written, so an address in use leaves the
// files of a running instance untouched. On an early return the Impl is destroyed and its sockets
// close.
Result<std::unique_ptr<Server>> Server::start(const ServerConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  boost::system::error_code ec;
  impl->listen = asio::ip::make_address(config.listen, ec);
  if (ec) return fail("-listen must be an IP address, not \"" + config.listen + "\".");
  auto api = bindListener(impl->io, impl->listen, config.port);
  if (!api) return std::unexpected(api.error());
  auto admin = bindListener(impl->io, asio::ip::address_v4::loopback(), config.adminPort);
  if (!admin) return std::unexpected(admin.error());
  auto pub = bindListener(impl->io, asio::ip::address_v4::loopback(), config.publicPort);
  if (!pub) return std::unexpected(pub.error());
  impl->apiPort = api->local_endpoint().port();
  impl->adminPort = admin->local_endpoint().port();
  impl->publicPort = pub->local_endpoint().port();
  impl->api.emplace(std::move(*api));
  impl->admin.emplace(std::move(*admin));
  impl->pub.emplace(std::move(*pub));
  Gateway* gateway = &impl->gateway;
  // The captured pointer stays valid when the Server is built, since only the owning pointer moves
  // and the Impl keeps its place on the heap.
  impl->state.commandGateway = [gateway](const GatewayCommand& cmd) { return gateway->command(cmd); };
  std::optional<json::value> saved;
  if (!config.stateFile.empty()) {
    auto read = readState(config.stateFile);
    if (!read) return std::unexpected(read.error());
    saved = std::move(*read);
  }
  Certificates certs;
  if (saved) {
    const auto* o = saved->if_object();
    const json::value* savedCerts = o ? o->if_contains("certificates") : nullptr;
    const json::value* inventory = o ? o->if_contains("inventory") : nullptr;
    auto restored = savedCerts ? certificatesOf(*savedCerts) : std::nullopt;
    // The text "no inventory" is never shown; it only makes a missing member fail like an
    // unreadable one, with the same message below.
    auto registry = inventory ? Registry::load(*inventory) : Result<Registry>(fail("no inventory"));
    if (!restored || !registry) return fail("the state file " + config.stateFile.string() + " is damaged.");
    certs = std::move(*restored);
    impl->state.registry = std::move(*registry);
  } else {
    auto made = makeCertificates(impl->listen);
    if (!made) return std::unexpected(made.error());
    certs = std::move(*made);
  }
  auto installed = installCertificates(config, certs, impl->tls);
  // Has to come before wipe(): saveState() writes this copy each time, and wiped keys would end up
  // in the state file.
  if (!config.stateFile.empty()) impl->certificates = certificatesJson(certs);
  // Done before `installed` is checked, so that the keys are overwritten on the failure path too.
  wipe(certs);
  if (!installed) return std::unexpected(installed.error());
  // savedState is still empty here, so with a state file configured this always writes it, after a
  // restore as well. A failure ends the start, while during serving it is only printed.
  if (auto r = impl->saveState(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::apiOrigin() const { return "https://" + hostPort(impl_->listen, impl_->apiPort); }
std::uint16_t Server::adminPort() const { return impl_->adminPort; }
std::uint16_t Server::publicPort() const { return impl_->publicPort; }
std::filesystem::path Server::caFile() const { return impl_->config.dir / "ca.pem"; }

// The spawned loops begin to accept only inside io.run(); until then connections wait in the
// listen queues.
void Server::run() {
  Impl& s = *impl_;
  if (s.api) asio::co_spawn(s.io, s.acceptLoop(std::move(*s.api), Impl::Listener::api), asio::detached);
  if (s.admin) asio::co_spawn(s.io, s.acceptLoop(std::move(*s.admin), Impl::Listener::admin), asio::detached);
  if (s.pub) asio::co_spawn(s.io, s.acceptLoop(std::move(*s.pub), Impl::Listener::pub), asio::detached);
  // Moving an acceptor out leaves its optional engaged, so it is emptied explicitly.
  s.api.reset();
  s.admin.reset();
  s.pub.reset();
  s.signals.async_wait([&s](const boost::system::error_code& ec, int) {
    // An error means the wait was cancelled, not that a signal arrived.
    if (!ec) s.io.stop();
  });
  s.io.run();
  // End the tunnel sessions while the io_context still exists, so that the
  // multiplexer lets go of its streams before the coroutines are destroyed.
  s.gateway.closeAll();
}

// Only ends the loop; run() closes the tunnel sessions itself once io.run() has returned.
void Server::stop() { impl_->io.stop(); }

}  // namespace quorvane::devplane
