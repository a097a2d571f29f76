// The least CPU a tunnel agent can spend per small request on this machine:
// a relay that makes only the system calls forwarding needs (no TLS, no
// WebSocket, no multiplexer, no HTTP beyond finding where a message ends),
// measured the way the tunnel anchor measures the agent.
//
// Three processes on loopback TCP:
//  - a gateway keeping `in-flight` requests outstanding over one connection,
//    as the tunnel carries every stream on one, each answer followed by the
//    stream's next request after `gap-us` (0: at once). The default, four
//    streams and 1 ms, comes near the anchor's pace (wrk -c4 through the Go
//    gateway: 2,500-3,500 requests/s, about 1 ms each), where the agent
//    seldom finds two requests waiting at once and sleeps between most;
//  - the relay, single-threaded on epoll like the agent, with the gateway
//    connection and one keep-alive connection per request in flight to the
//    application, each registered once: it takes the requests that one
//    receive brings, sends each to an idle application connection, and
//    sends the answers one turn of its loop has collected back to the
//    gateway in one send;
//  - an application answering each request head with a 13-byte body and
//    nginx's answer head, over keep-alive connections.
// The relay's user and system CPU time per request (getrusage over the
// timed part) is the floor under the agent's figure: the kernel work of
// four transfers per request and the sleeps and wake-ups between them.
// What the agent adds above it is its own work: TLS records (see
// tls_record_cost), WebSocket and multiplexer frames, HTTP heads.
//
//   relay_floor [seconds] [in-flight] [gap-us]     (default 5, 4, 1000)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kRequest =
    "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: relay-floor\r\n"
    "Accept: */*\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: https\r\n\r\n";
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Wed, 16 Dec 2026 17:00:00 GMT\r\n"
    "Content-Type: text/plain\r\nContent-Length: 13\r\n"
    "Last-Modified: Wed, 16 Dec 2026 16:00:00 GMT\r\nConnection: keep-alive\r\n"
    "ETag: \"6751a2f0-d\"\r\nAccept-Ranges: bytes\r\n\r\nhello, world\n";

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::_Exit(1);
}

int listenLoopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("listen");
  *port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int acceptOne(int lfd) {
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) die("accept");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) die("send");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Gateway <-> relay frames: a 4-byte stream number and a 4-byte length, then
// the message.
void appendFrame(std::string& out, std::uint32_t id, std::string_view msg) {
  std::uint32_t head[2] = {id, static_cast<std::uint32_t>(msg.size())};
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  out.append(msg);
}

// Takes the complete frames at the front of `in`, calling f(id, message).
template <class F>
void takeFrames(std::string& in, F f) {
  std::size_t at = 0;
  while (in.size() - at >= 8) {
    std::uint32_t head[2];
    std::memcpy(head, in.data() + at, sizeof head);
    if (in.size() - at - 8 < head[1]) break;
    f(head[0], std::string_view(in).substr(at + 8, head[1]));
    at += 8 + head[1];
  }
  in.erase(0, at);
}

// The application: answers every request head on every connection.
void application(int lfd, int conns) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // Each connection and the request bytes it has not answered yet, found
  // by its index in the epoll event.
  std::vector<int> fds;
  std::vector<std::string> pending(static_cast<std::size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    fds.push_back(acceptOne(lfd));
    epoll_event ev{EPOLLIN, {.u32 = static_cast<std::uint32_t>(i)}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds.back(), &ev);
  }
  char buf[65536];
  for (int open = conns; open > 0;) {
    epoll_event evs[16];
    int n = ::epoll_wait(ep, evs, 16, -1);
    for (int i = 0; i < n; ++i) {
      std::size_t c = evs[i].data.u32;
      int fd = fds[c];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ::close(fd);
        --open;
        continue;
      }
      std::string& p = pending[c];
      p.append(buf, static_cast<std::size_t>(r));
      std::string out;
      for (std::size_t end; (end = p.find("\r\n\r\n")) != std::string::npos;) {
        p.erase(0, end + 4);
        out.append(kAnswer);
      }
      if (!out.empty()) sendAll(fd, out.data(), out.size());
    }
  }
  std::_Exit(0);
}

double microseconds(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

// The relay. Prints its CPU time per request when the gateway hangs up.
void relay(int gatewayListener, std::uint16_t appPort, int conns) {
  std::vector<int> app;
  for (int i = 0; i < conns; ++i) app.push_back(connectLoopback(appPort));
  int gw = acceptOne(gatewayListener);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event gev{EPOLLIN, {.u32 = static_cast<std::uint32_t>(conns)}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, gw, &gev);
  for (int i = 0; i < conns; ++i) {
    epoll_event ev{EPOLLIN, {.u32 = static_cast<std::uint32_t>(i)}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, app[static_cast<std::size_t>(i)], &ev);
  }
  std::vector<std::uint32_t> streamOf(static_cast<std::size_t>(conns));
  std::vector<int> idle;
  for (int i = conns - 1; i >= 0; --i) idle.push_back(i);
  std::vector<std::string> answers(static_cast<std::size_t>(conns));
  std::string fromGateway, toGateway;
  char buf[65536];
  long requests = 0;
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_SELF, &r0);
  for (bool open = true; open;) {
    epoll_event evs[16];
    int n = ::epoll_wait(ep, evs, 16, -1);
    for (int i = 0; i < n && open; ++i) {
      std::uint32_t who = evs[i].data.u32;
      if (who == static_cast<std::uint32_t>(conns)) {
        ssize_t r = ::recv(gw, buf, sizeof buf, 0);
        if (r <= 0) {
          open = false;
          break;
        }
        fromGateway.append(buf, static_cast<std::size_t>(r));
        takeFrames(fromGateway, [&](std::uint32_t id, std::string_view req) {
          if (idle.empty()) die("more requests in flight than connections");
          int c = idle.back();
          idle.pop_back();
          streamOf[static_cast<std::size_t>(c)] = id;
          sendAll(app[static_cast<std::size_t>(c)], req.data(), req.size());
        });
        continue;
      }
      std::size_t c = who;
      ssize_t r = ::recv(app[c], buf, sizeof buf, 0);
      if (r <= 0) die("application closed");
      std::string& a = answers[c];
      a.append(buf, static_cast<std::size_t>(r));
      std::size_t head = a.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      std::size_t len = a.find("Content-Length: ");
      std::size_t body = len < head ? std::strtoul(a.c_str() + len + 16, nullptr, 10) : 0;
      if (a.size() < head + 4 + body) continue;
      appendFrame(toGateway, streamOf[c], std::string_view(a).substr(0, head + 4 + body));
      a.erase(0, head + 4 + body);
      idle.push_back(static_cast<int>(c));
      ++requests;
    }
    if (!toGateway.empty()) {
      sendAll(gw, toGateway.data(), toGateway.size());
      toGateway.clear();
    }
  }
  ::getrusage(RUSAGE_SELF, &r1);
  double user = microseconds(r1.ru_utime) - microseconds(r0.ru_utime);
  double sys = microseconds(r1.ru_stime) - microseconds(r0.ru_stime);
  double per = requests > 0 ? 1.0 / static_cast<double>(requests) : 0;
  std::printf(
      "relay floor, %d in flight: %ld requests, CPU %.1f us per request (user %.1f, system %.1f), "
      "%.2f voluntary context switches per request\n",
      conns, requests, (user + sys) * per, user * per, sys * per,
      static_cast<double>(r1.ru_nvcsw - r0.ru_nvcsw) * per);
  std::fflush(stdout);
  std::_Exit(0);
}

// The gateway: keeps `conns` requests in flight for `seconds`, each sent
// `gap` after the answer before it on its stream (0: at once), then lets
// the last answers come in and hangs up.
long gateway(std::uint16_t relayPort, int conns, double seconds, std::chrono::microseconds gap) {
  using Clock = std::chrono::steady_clock;
  int fd = connectLoopback(relayPort);
  std::string out, in;
  for (int i = 0; i < conns; ++i) appendFrame(out, static_cast<std::uint32_t>(i), kRequest);
  sendAll(fd, out.data(), out.size());
  out.clear();
  // Streams whose next request waits for its time, in the order they are due.
  std::vector<std::pair<Clock::time_point, std::uint32_t>> due;
  long done = 0;
  int inFlight = conns;
  auto stopAt = Clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  while (inFlight > 0) {
    timespec wait{};
    if (!due.empty()) {
      auto left = std::max<Clock::duration>(Clock::duration::zero(), due.front().first - Clock::now());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    pollfd p{fd, POLLIN, 0};
    if (::ppoll(&p, 1, due.empty() ? nullptr : &wait, nullptr) < 0) die("ppoll");
    if (p.revents != 0) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) die("relay closed");
      in.append(buf, static_cast<std::size_t>(r));
      bool more = Clock::now() < stopAt;
      takeFrames(in, [&](std::uint32_t id, std::string_view) {
        ++done;
        if (!more) --inFlight;
        else if (gap.count() == 0) appendFrame(out, id, kRequest);
        else due.emplace_back(Clock::now() + gap, id);
      });
    }
    auto now = Clock::now();
    while (!due.empty() && due.front().first <= now) {
      appendFrame(out, due.front().second, kRequest);
      due.erase(due.begin());
    }
    if (!out.empty()) {
      sendAll(fd, out.data(), out.size());
      out.clear();
    }
  }
  ::shutdown(fd, SHUT_WR);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 5;
  int conns = argc > 2 ? std::atoi(argv[2]) : 4;
  long gapUs = argc > 3 ? std::atol(argv[3]) : 1000;
  if (!(seconds > 0 && seconds <= 600) || conns < 1 || conns > 64 || gapUs < 0 || gapUs > 1000000) {
    std::fprintf(stderr, "usage: relay_floor [seconds (0-600]] [in-flight (1-64)] [gap-us (0-1000000)]\n");
    return 2;
  }
  std::uint16_t appPort = 0, relayPort = 0;
  int appListener = listenLoopback(&appPort);
  int relayListener = listenLoopback(&relayPort);
  pid_t appPid = ::fork();
  if (appPid < 0) die("fork");
  if (appPid == 0) application(appListener, conns);
  pid_t relayPid = ::fork();
  if (relayPid < 0) die("fork");
  if (relayPid == 0) relay(relayListener, appPort, conns);
  auto t0 = std::chrono::steady_clock::now();
  long done = gateway(relayPort, conns, seconds, std::chrono::microseconds(gapUs));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  int status = 0;
  ::waitpid(relayPid, &status, 0);
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ::waitpid(appPid, &status, 0);
  ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("relay floor, %d in flight, gap %ld us: %.0f requests/s through the relay\n", conns, gapUs,
              static_cast<double>(done) / took.count());
  return ok ? 0 : 1;
}
