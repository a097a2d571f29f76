// The cost of a system call that does no work on this machine: a million
// getppid() calls and a million epoll_wait() calls on an empty set with a
// zero timeout (what Asio's scheduler does each time its queue of ready
// handlers turns over). On a virtual machine this is the floor under every
// figure that counts system calls per request.
//
//   syscall_cost [calls]      (default 1000000)
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

template <class F>
double microsecondsPerCall(long calls, F f) {
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) f();
  std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - t0;
  return d.count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
  if (calls <= 0) calls = 1000000;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    std::perror("epoll_create1");
    return 1;
  }
  epoll_event events[8];
  double getppid = microsecondsPerCall(calls, [] { (void)::syscall(SYS_getppid); });
  double wait = microsecondsPerCall(calls, [&] { (void)::epoll_wait(ep, events, 8, 0); });
  ::close(ep);
  std::printf("getppid: %.2f us per call; epoll_wait (empty, timeout 0): %.2f us per call (%ld calls each)\n",
              getppid, wait, calls);
  return 0;
}
