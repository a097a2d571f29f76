// The least CPU an agent that speaks this tunnel's wire can spend, measured
// through the same gateway as the agent: a bench instrument, not the agent.
//
// It takes the agent's command line (`floor_agent tunnel -id ID -local
// http://127.0.0.1:PORT -state FILE`), so that bench/anchor_builds.sh runs it
// in the agent's place, and does on the wire what the agent does, with as
// little of its own work as the wire allows:
//  - one thread, one epoll loop, every socket registered once, edge
//    triggered; a receive that returns less than its room took all the
//    socket held, so no receive ever finds nothing;
//  - TLS on the agent's buffer BIO, fed by its own recv and drained by its own send:
//    every record the gateway's receive brings is opened in one pass, and
//    everything one loop turn writes is sealed and leaves with one send;
//  - WebSocket frames and multiplexer frames by hand: one masked binary
//    message per multiplexer frame, the FIN right after the answer's last
//    frame in the same record, window updates as the receive window
//    requires;
//  - each stream's request forwarded unchanged to the application over a
//    pooled keep-alive connection; the answer's body read into a buffer
//    kept for the next answer, its head passed on with "Connection: close".
// What the agent must do and this does not: limits, deadlines, reconnects,
// proxies, redirects, request and answer heads parsed and checked, chunked
// or close-delimited bodies, an HTTPS application, the four-stream limit.
// Errors end the process with a message.
//
// FLOOR_EXTRA_RECVS=1 adds what Boost 1.81's reactor does on every receive
// after one that returned data: one more recv, which finds nothing, on the
// gateway connection after each read and on the application connection
// when it goes back to the pool (the agent's watch of a pooled
// connection), so that the cost of those calls can be measured in place.
// FLOOR_EXTRA_CALLS=1 adds those and the other calls our agent makes per
// request beyond these: a recv on the application connection right after
// the request went out (the answer tried for before it can be there), and
// an epoll_wait that returns at once after each gateway read, each request
// sent and each answer read (Asio's scheduler polling its reactor while
// handlers are queued; on an epoll set of its own, so that no event is
// taken from the loop).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/base/ascii.hpp"
#include "internal/controlplane/identity.hpp"
#include "internal/wsconn/channel.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "floor_agent: %s (%s)\n", what, errno ? std::strerror(errno) : "-");
  std::_Exit(1);
}

// Multiplexer frame types and flags.
constexpr std::uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
constexpr std::uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;
constexpr std::uint32_t kWindow = 262144;
constexpr std::size_t kMaxFrame = 262144;
// Sealed bytes not yet taken by the kernel above which no answer data is
// added.
constexpr std::size_t kHighWater = 262144;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

using quorvane::wsconn::Buffer;

const unsigned char* bytesOf(Buffer& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// True when `line` starts with `name`, ASCII letter case aside.
bool startsNoCase(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && quorvane::equalsNoCase(line.substr(0, name.size()), name);
}

struct Stream;

// A keep-alive connection to the application.
struct App {
  int fd = -1;
  bool connected = false;
  Stream* owner = nullptr;
  std::string out;  // request bytes not yet sent
  std::size_t outAt = 0;
  std::string head;  // the answer head as it arrives
  std::size_t bodyLen = 0;
  std::size_t bodyHave = 0;
  bool inBody = false;
};

struct Stream {
  std::uint32_t id = 0;
  std::string request;
  std::size_t requestLen = 0;  // head and body, once the head is complete
  std::uint32_t unacked = 0;   // received bytes not yet given back as window
  std::uint32_t sendWindow = kWindow;
  bool remoteFin = false;
  bool localFin = false;
  bool forwarded = false;
  App* app = nullptr;
  std::string answerHead;
  std::unique_ptr<char[]> body;
  std::size_t bodyCap = 0;
  std::size_t bodyLen = 0;
  std::size_t sent = 0;  // of answerHead + body
  bool answerReady = false;
};

struct Agent {
  int ep = -1;
  int gw = -1;
  SSL* ssl = nullptr;
  Buffer cipherIn;   // received, not yet opened
  Buffer cipherOut;  // sealed, not yet sent
  Buffer wsIn;       // opened records: WebSocket frames
  Buffer muxIn;      // WebSocket payloads: multiplexer frames
  Buffer plainOut;   // WebSocket frames of this loop turn
  bool gwWritable = true;
  sockaddr_in appAddr{};
  std::unordered_map<std::uint32_t, Stream*> streams;
  std::vector<App*> idle;
  std::vector<Stream*> pumping;  // streams with answer bytes waiting for window or room
  // Connections dropped in this loop turn, freed after its events: a later
  // event of the same turn may still name one.
  std::vector<App*> dead;
  // Body buffers of ended streams, kept for the next large answers.
  std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> spare;
  std::array<unsigned char, 4096> masks{};
  std::size_t maskAt = masks.size();
  bool extraRecvs = false;
  bool extraCalls = false;
  int pollEp = -1;  // an empty epoll set, for the extra polls
};

Agent g;

// ---- the gateway connection: TLS on the agent's buffer BIO over cipherIn and
// cipherOut, so that the socket is read and written by this loop only

std::size_t sealedPending() { return g.cipherOut.size(); }

// Sends what the TLS layer has sealed, as far as the socket takes it.
void sendSealed() {
  while (g.gwWritable && g.cipherOut.size() > 0) {
    ssize_t w = ::send(g.gw, g.cipherOut.data(), g.cipherOut.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN) {
        g.gwWritable = false;
        return;
      }
      die("send to the gateway");
    }
    bool all = static_cast<std::size_t>(w) == g.cipherOut.size();
    g.cipherOut.consume(static_cast<std::size_t>(w));
    if (!all) g.gwWritable = false;
  }
}

// Seals this turn's WebSocket frames and sends them.
void flush() {
  if (g.plainOut.size() > 0) {
    if (SSL_write(g.ssl, g.plainOut.data(), static_cast<int>(g.plainOut.size())) <= 0) die("SSL_write");
    g.plainOut.clear();
  }
  sendSealed();
}

std::uint32_t nextMask() {
  if (g.maskAt == g.masks.size()) {
    if (RAND_bytes(g.masks.data(), static_cast<int>(g.masks.size())) != 1) die("RAND_bytes");
    g.maskAt = 0;
  }
  std::uint32_t m;
  std::memcpy(&m, g.masks.data() + g.maskAt, 4);
  g.maskAt += 4;
  return m;
}

// Appends one masked message (binary, or `opcode`) of the given pieces.
void wsMessage(std::string_view a, std::string_view b = {}, std::string_view c = {},
               unsigned char opcode = 0x2) {
  std::size_t len = a.size() + b.size() + c.size();
  unsigned char h[14];
  std::size_t hn = 2;
  h[0] = 0x80 | opcode;
  if (len < 126) {
    h[1] = static_cast<unsigned char>(0x80 | len);
  } else if (len < 65536) {
    h[1] = 0x80 | 126;
    h[2] = static_cast<unsigned char>(len >> 8);
    h[3] = static_cast<unsigned char>(len);
    hn = 4;
  } else {
    h[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(std::uint64_t{len} >> (56 - 8 * i));
    hn = 10;
  }
  std::uint32_t mask = nextMask();
  std::memcpy(h + hn, &mask, 4);
  hn += 4;
  char* out = g.plainOut.prepare(hn + len);
  g.plainOut.commit(hn + len);
  std::memcpy(out, h, hn);
  out += hn;
  std::uint64_t m8 = (std::uint64_t{mask} << 32) | mask;
  std::size_t k = 0;
  for (std::string_view piece : {a, b, c}) {
    const char* in = piece.data();
    std::size_t n = piece.size();
    std::size_t i = 0;
    // The mask's phase follows the message, not the piece.
    while (i < n && (k & 7) != 0) {
      out[k] = static_cast<char>(in[i] ^ reinterpret_cast<const char*>(&m8)[k & 3]);
      ++i, ++k;
    }
    for (; i + 8 <= n; i += 8, k += 8) {
      std::uint64_t v;
      std::memcpy(&v, in + i, 8);
      v ^= m8;
      std::memcpy(out + k, &v, 8);
    }
    for (; i < n; ++i, ++k) out[k] = static_cast<char>(in[i] ^ reinterpret_cast<const char*>(&m8)[k & 3]);
  }
}

// One multiplexer frame, its payload in up to two pieces, as one message.
void muxFrame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t len,
              std::string_view a = {}, std::string_view b = {}) {
  unsigned char h[12] = {0, type, static_cast<unsigned char>(flags >> 8), static_cast<unsigned char>(flags),
                         static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                         static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id),
                         static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                         static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
  wsMessage(std::string_view(reinterpret_cast<const char*>(h), 12), a, b);
}

// ---- streams and the application

void registerFd(int fd, void* tag) {
  epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP, {.ptr = tag}};
  if (::epoll_ctl(g.ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
}

App* takeApp() {
  if (!g.idle.empty()) {
    App* a = g.idle.back();
    g.idle.pop_back();
    return a;
  }
  auto* a = new App;
  a->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (a->fd < 0) die("socket");
  int one = 1;
  ::setsockopt(a->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(a->fd, reinterpret_cast<sockaddr*>(&g.appAddr), sizeof g.appAddr) != 0 && errno != EINPROGRESS)
    die("connect to the application");
  registerFd(a->fd, a);
  return a;
}

void appSend(App* a) {
  while (a->connected && a->outAt < a->out.size()) {
    ssize_t w = ::send(a->fd, a->out.data() + a->outAt, a->out.size() - a->outAt, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN) return;
      die("send to the application");
    }
    a->outAt += static_cast<std::size_t>(w);
  }
}

std::size_t contentLength(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2);
    if (startsNoCase(line, kName)) return std::strtoull(line.data() + kName.size(), nullptr, 10);
  }
  return 0;
}

// The recv that finds nothing (FLOOR_EXTRA_RECVS); a peek, so that bytes
// that did arrive meanwhile stay for the loop.
void extraRecv(int fd) {
  char c;
  if (g.extraRecvs || g.extraCalls) (void)::recv(fd, &c, 1, MSG_PEEK);
}

// The poll that finds nothing (FLOOR_EXTRA_CALLS).
void extraPoll() {
  epoll_event ev;
  if (g.extraCalls) (void)::epoll_wait(g.pollEp, &ev, 1, 0);
}

void pump(Stream* s);

void maybeForward(Stream* s) {
  if (s->forwarded) return;
  if (s->requestLen == 0) {
    auto end = s->request.find("\r\n\r\n");
    if (end == std::string::npos) return;
    s->requestLen = end + 4 + contentLength(std::string_view(s->request).substr(0, end + 2));
  }
  if (s->request.size() < s->requestLen) return;
  s->forwarded = true;
  App* a = takeApp();
  a->owner = s;
  s->app = a;
  a->out.swap(s->request);
  a->outAt = 0;
  a->head.clear();
  a->inBody = false;
  appSend(a);
  if (g.extraCalls && a->connected) {
    extraRecv(a->fd);
    extraPoll();
  }
}

// The answer head as the gateway gets it: the application's, without its
// Connection and Keep-Alive lines, with "Connection: close".
std::string answerHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 24);
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t eol = head.find("\r\n", at);
    std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    if (line.empty()) break;
    if (startsNoCase(line, "connection:") || startsNoCase(line, "keep-alive:")) continue;
    out.append(line).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  return out;
}

void finishAnswer(App* a) {
  extraRecv(a->fd);
  extraPoll();
  Stream* s = a->owner;
  a->owner = nullptr;
  s->app = nullptr;
  g.idle.push_back(a);
  s->answerReady = true;
  pump(s);
}

void appRead(App* a) {
  for (;;) {
    Stream* s = a->owner;
    if (s == nullptr) {
      // Idle: any byte or a close ends its use.
      char c;
      ssize_t n = ::recv(a->fd, &c, 1, 0);
      if (n < 0 && errno == EAGAIN) return;
      g.idle.erase(std::remove(g.idle.begin(), g.idle.end(), a), g.idle.end());
      ::close(a->fd);
      a->fd = -1;
      g.dead.push_back(a);
      return;
    }
    if (a->inBody) {
      std::size_t room = a->bodyLen - a->bodyHave;
      if (room == 0) return finishAnswer(a);
      ssize_t n = ::recv(a->fd, s->body.get() + a->bodyHave, room, 0);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) die("the application ended an answer early");
      a->bodyHave += static_cast<std::size_t>(n);
      if (a->bodyHave == a->bodyLen) return finishAnswer(a);
      if (static_cast<std::size_t>(n) < room) return;  // took all there was
      continue;
    }
    char buf[16384];
    ssize_t n = ::recv(a->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) die("the application closed");
    a->head.append(buf, static_cast<std::size_t>(n));
    auto end = a->head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (static_cast<std::size_t>(n) < sizeof buf) return;
      continue;
    }
    s->answerHead = answerHead(std::string_view(a->head).substr(0, end + 4));
    a->bodyLen = contentLength(std::string_view(a->head).substr(0, end + 2));
    s->bodyLen = a->bodyLen;
    if (s->bodyCap < s->bodyLen) {
      auto best = std::find_if(g.spare.begin(), g.spare.end(), [&](auto& b) { return b.second >= s->bodyLen; });
      if (best != g.spare.end()) {
        s->body = std::move(best->first);
        s->bodyCap = best->second;
        g.spare.erase(best);
      } else {
        s->body.reset(new char[s->bodyLen]);
        s->bodyCap = s->bodyLen;
      }
    }
    std::size_t have = std::min(a->head.size() - end - 4, a->bodyLen);
    std::memcpy(s->body.get(), a->head.data() + end + 4, have);
    a->bodyHave = have;
    a->inBody = true;
    if (have == a->bodyLen) return finishAnswer(a);
    if (static_cast<std::size_t>(n) < sizeof buf) return;
  }
}

void endStream(Stream* s) {
  g.streams.erase(s->id);
  g.pumping.erase(std::remove(g.pumping.begin(), g.pumping.end(), s), g.pumping.end());
  if (s->app != nullptr) {
    ::close(s->app->fd);
    s->app->fd = -1;
    s->app->owner = nullptr;
    g.dead.push_back(s->app);
  }
  if (s->body && g.spare.size() < 4) g.spare.emplace_back(std::move(s->body), s->bodyCap);
  delete s;
}

// Sends as much of the answer as the window and the high-water mark allow,
// then the FIN.
void pump(Stream* s) {
  if (!s->answerReady || s->localFin) return;
  const std::size_t total = s->answerHead.size() + s->bodyLen;
  while (s->sent < total || !s->localFin) {
    if (sealedPending() + g.plainOut.size() >= kHighWater) break;
    std::size_t n = std::min({total - s->sent, std::size_t{s->sendWindow}, kMaxFrame});
    if (n == 0 && s->sent < total) break;
    std::string_view a, b;
    std::size_t hs = s->answerHead.size();
    if (s->sent < hs) {
      a = std::string_view(s->answerHead).substr(s->sent, std::min(n, hs - s->sent));
      b = std::string_view(s->body.get(), n - a.size());
    } else {
      a = std::string_view(s->body.get() + (s->sent - hs), n);
    }
    s->sent += n;
    s->sendWindow -= static_cast<std::uint32_t>(n);
    bool last = s->sent == total;
    muxFrame(kData, 0, s->id, static_cast<std::uint32_t>(n), a, b);
    if (last) {
      // The FIN in a frame of its own, in the same record: a receiver that
      // takes a data frame's flags before its payload would see the stream
      // end before the answer's last bytes.
      muxFrame(kWindowUpdate, kFin, s->id, 0);
      s->localFin = true;
    }
  }
  bool waiting = !s->localFin;
  bool listed = std::find(g.pumping.begin(), g.pumping.end(), s) != g.pumping.end();
  if (waiting && !listed) g.pumping.push_back(s);
  if (!waiting && listed) g.pumping.erase(std::remove(g.pumping.begin(), g.pumping.end(), s), g.pumping.end());
  if (s->localFin && s->remoteFin) endStream(s);
}

Stream* streamFor(std::uint32_t id, std::uint16_t flags) {
  auto it = g.streams.find(id);
  if (it != g.streams.end()) return it->second;
  if ((flags & kSyn) == 0) return nullptr;
  auto* s = new Stream;
  s->id = id;
  g.streams.emplace(id, s);
  muxFrame(kWindowUpdate, kAck, id, 0);
  return s;
}

void remoteFlags(Stream* s, std::uint16_t flags) {
  if (flags & kRst) return endStream(s);
  if (flags & kFin) {
    s->remoteFin = true;
    if (s->localFin) endStream(s);
  }
}

// Handles the complete multiplexer frames in muxIn.
void takeMuxFrames() {
  while (g.muxIn.size() >= 12) {
    const unsigned char* h = bytesOf(g.muxIn);
    if (h[0] != 0) die("multiplexer version");
    std::uint8_t type = h[1];
    auto flags = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
    std::uint32_t id = be32(h + 4), len = be32(h + 8);
    if (type == kData) {
      if (g.muxIn.size() < 12 + std::size_t{len}) return;
      Stream* s = streamFor(id, flags);
      if (s != nullptr) {
        s->request.append(reinterpret_cast<const char*>(h + 12), len);
        s->unacked += len;
        if (s->unacked >= kWindow / 2) {
          muxFrame(kWindowUpdate, 0, id, s->unacked);
          s->unacked = 0;
        }
      }
      g.muxIn.consume(12 + std::size_t{len});
      if (s != nullptr) {
        maybeForward(s);
        remoteFlags(s, flags);
      }
      continue;
    }
    g.muxIn.consume(12);
    if (type == kWindowUpdate) {
      Stream* s = streamFor(id, flags);
      if (s == nullptr) continue;
      s->sendWindow += len;
      pump(s);
      if (g.streams.count(id)) remoteFlags(s, flags);
    } else if (type == kPing) {
      if (flags & kSyn) muxFrame(kPing, kAck, 0, len);
    } else if (type == kGoAway) {
      std::_Exit(0);
    } else {
      die("multiplexer frame type");
    }
  }
}

// Takes the complete WebSocket frames in wsIn.
void takeWsFrames() {
  for (;;) {
    std::size_t have = g.wsIn.size();
    if (have < 2) return;
    const unsigned char* p = bytesOf(g.wsIn);
    std::uint8_t op = p[0] & 0x0f;
    std::uint64_t len = p[1] & 0x7f;
    std::size_t hn = 2;
    if (len == 126) {
      if (have < 4) return;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      hn = 4;
    } else if (len == 127) {
      if (have < 10) return;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      hn = 10;
    }
    if (p[1] & 0x80) die("a masked frame from the gateway");
    if (have < hn + len) return;
    std::string_view payload(reinterpret_cast<const char*>(p + hn), len);
    if (op == 0x2 || op == 0x0) {
      g.muxIn.append(payload.data(), payload.size());
    } else if (op == 0x9) {
      wsMessage(payload, {}, {}, 0xa);
    } else if (op == 0x8) {
      std::_Exit(0);
    }
    g.wsIn.consume(hn + len);
  }
}

void gatewayRead() {
  constexpr std::size_t kRoom = 65536;
  for (;;) {
    ssize_t n = ::recv(g.gw, g.cipherIn.prepare(kRoom), kRoom, 0);
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) die("the gateway closed");
    g.cipherIn.commit(static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < kRoom) {  // took all there was
      extraRecv(g.gw);
      extraPoll();
      break;
    }
  }
  for (;;) {
    int n = SSL_read(g.ssl, g.wsIn.prepare(kRoom), static_cast<int>(kRoom));
    if (n > 0) g.wsIn.commit(static_cast<std::size_t>(n));
    if (n <= 0) {
      int e = SSL_get_error(g.ssl, n);
      if (e == SSL_ERROR_WANT_READ) break;
      die("SSL_read");
    }
  }
  takeWsFrames();
  takeMuxFrames();
}

// ---- setup: TLS handshake and WebSocket upgrade, blocking

void blockingFlush() {
  while (g.cipherOut.size() > 0) {
    ssize_t w = ::send(g.gw, g.cipherOut.data(), g.cipherOut.size(), MSG_NOSIGNAL);
    if (w <= 0) die("send during setup");
    g.cipherOut.consume(static_cast<std::size_t>(w));
  }
}

void blockingRead() {
  ssize_t n = ::recv(g.gw, g.cipherIn.prepare(16384), 16384, 0);
  if (n <= 0) die("recv during setup");
  g.cipherIn.commit(static_cast<std::size_t>(n));
}

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(k));
  return out;
}

void connectGateway(const std::string& host, std::uint16_t port, const std::string& id,
                    const std::string& credential) {
  g.gw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) die("the gateway must be an IPv4 address");
  if (::connect(g.gw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to the gateway");
  int one = 1;
  ::setsockopt(g.gw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  g.ssl = SSL_new(ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(g.ssl), host.c_str());
  static const bool kNoEnd = false;  // the gateway's end shows as a failed recv
  static quorvane::wsconn::BioEnds ends{&g.cipherIn, &g.cipherOut, &kNoEnd};
  BIO* bio = quorvane::wsconn::newBufferBio(&ends);
  BIO_up_ref(bio);
  SSL_set_bio(g.ssl, bio, bio);
  SSL_set_connect_state(g.ssl);
  for (;;) {
    int r = SSL_do_handshake(g.ssl);
    blockingFlush();
    if (r == 1) break;
    if (SSL_get_error(g.ssl, r) != SSL_ERROR_WANT_READ) die("TLS handshake with the gateway");
    blockingRead();
  }

  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string key = base64(nonce, sizeof nonce);
  std::string req = "GET /api/agent/tunnel?id=" + id + " HTTP/1.1\r\nHost: " + host + ":" +
                    std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " + credential + "\r\n\r\n";
  SSL_write(g.ssl, req.data(), static_cast<int>(req.size()));
  blockingFlush();
  std::string head;
  for (;;) {
    char buf[16384];
    int n = SSL_read(g.ssl, buf, sizeof buf);
    if (n > 0) {
      head.append(buf, static_cast<std::size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos) break;
      continue;
    }
    if (SSL_get_error(g.ssl, n) != SSL_ERROR_WANT_READ) die("reading the upgrade answer");
    blockingRead();
  }
  auto end = head.find("\r\n\r\n");
  if (!head.starts_with("HTTP/1.1 101")) die("the gateway refused the upgrade");
  std::string accept = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(accept.data()), accept.size(), digest);
  if (head.find("Sec-WebSocket-Accept: " + base64(digest, sizeof digest)) == std::string::npos)
    die("a wrong Sec-WebSocket-Accept");
  g.wsIn.append(head.data() + end + 4, head.size() - end - 4);
  ::fcntl(g.gw, F_SETFL, O_NONBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
  std::string id, local, state;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    if (k == "-id") id = argv[i + 1];
    if (k == "-local") local = argv[i + 1];
    if (k == "-state") state = argv[i + 1];
  }
  if (argc < 2 || std::string_view(argv[1]) != "tunnel" || id.empty() || local.empty() || state.empty()) {
    std::fprintf(stderr, "usage: floor_agent tunnel -id ID -local http://127.0.0.1:PORT -state FILE\n");
    return 2;
  }
  auto identity = quorvane::controlplane::readIdentity(state);
  if (!identity) die("the identity file could not be read");
  // "https://HOST:PORT" and "http://HOST:PORT", IPv4 only.
  auto hostPort = [](std::string_view url, std::string* host) -> std::uint16_t {
    url.remove_prefix(url.find("//") + 2);
    auto colon = url.rfind(':');
    *host = std::string(url.substr(0, colon));
    return static_cast<std::uint16_t>(std::strtoul(std::string(url.substr(colon + 1)).c_str(), nullptr, 10));
  };
  std::string gwHost, appHost;
  std::uint16_t gwPort = hostPort(identity->server, &gwHost);
  std::uint16_t appPort = hostPort(local, &appHost);
  const char* extra = std::getenv("FLOOR_EXTRA_RECVS");
  g.extraRecvs = extra != nullptr && std::string_view(extra) == "1";
  const char* calls = std::getenv("FLOOR_EXTRA_CALLS");
  g.extraCalls = calls != nullptr && std::string_view(calls) == "1";
  g.pollEp = ::epoll_create1(EPOLL_CLOEXEC);
  g.appAddr.sin_family = AF_INET;
  g.appAddr.sin_port = htons(appPort);
  if (::inet_pton(AF_INET, appHost.c_str(), &g.appAddr.sin_addr) != 1) die("the application must be an IPv4 address");

  connectGateway(gwHost, gwPort, id, std::string(identity->credential.view()));
  std::fprintf(stderr, "Tunnel agent connected.\n");

  g.ep = ::epoll_create1(EPOLL_CLOEXEC);
  registerFd(g.gw, nullptr);
  gatewayRead();
  flush();
  std::array<epoll_event, 64> evs;
  for (;;) {
    int n = ::epoll_wait(g.ep, evs.data(), static_cast<int>(evs.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      auto* a = static_cast<App*>(evs[i].data.ptr);
      if (a != nullptr && a->fd < 0) continue;
      if (a == nullptr) {
        if (evs[i].events & EPOLLOUT) g.gwWritable = true;
        if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) gatewayRead();
        continue;
      }
      if ((evs[i].events & EPOLLOUT) && !a->connected) {
        a->connected = true;
        appSend(a);
      } else if (evs[i].events & EPOLLOUT) {
        appSend(a);
      }
      if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) appRead(a);
    }
    for (App* a : g.dead) delete a;
    g.dead.clear();
    flush();
    // Room freed by the send: answers waiting for it go on.
    if (!g.pumping.empty() && sealedPending() < kHighWater) {
      std::vector<Stream*> waiting = g.pumping;
      for (Stream* s : waiting) {
        if (std::find(g.pumping.begin(), g.pumping.end(), s) != g.pumping.end()) pump(s);
      }
    }
    flush();
  }
}
