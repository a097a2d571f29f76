/*
 * Starts processes by fork and collects what they produce. runProcess blocks while it pumps three
 * pipes with poll; Child instead redirects the process to files in its own folder, so the output
 * can be read again at any time, even after exit. Both go through mergedEnv and spawn, while
 * inChild forks without exec and brings one string back over a pipe. An exit status can be
 * collected just once, so Child's methods share reaped_ and result_: whichever sees the end first
 * records it for the others.
 */
#include "tests/testkit/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/base/fd.hpp"
#include "tests/testkit/emulation.hpp"

extern char** environ;

namespace quorvane::testkit {

namespace {

// Applies the entries in order, so a later one wins over an earlier one of the same name. The
// comparison includes the equals sign: "PATH=/x" compares five characters and replaces "PATH=...",
// but leaves "PATHEXT=..." alone.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& x : extra) {
    bool remove = !x.empty() && x[0] == '-';
    std::string name = remove ? x.substr(1) : x.substr(0, x.find('='));
    std::erase_if(env, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (!remove) env.push_back(x);
  }
  return env;
}

// fork + exec with stdin from in_fd and stdout/stderr to the given fds;
// under emulation, the programs of the build start through the emulator.
pid_t spawn(const std::vector<std::string>& original, const std::vector<std::string>& env, int inFd,
            int outFd, int errFd) {
  const std::vector<std::string> argv = spawnArgv(original);
  // The pointer arrays are filled before the fork, so the child allocates nothing before execve.
  // They point into argv and env, which must stay unchanged until then.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive execve although
    // the callers open their ends with O_CLOEXEC.
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(av[0], av.data(), ev.data());
    // Reached only when execve fails; the caller then sees exit code 127. _exit skips the exit
    // handlers and stream buffers copied from the parent.
    _exit(127);
  }
  return pid;
}

// Sets one field or the other: after a death by signal, exitCode keeps its initial -1.
void decodeStatus(int status, ProcessResult& r) {
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, mergedEnv(env), inPipe[0], outPipe[1], errPipe[1]);
  // The parent must drop its copies of the child's ends. If it kept a write end open, reading the
  // outputs would never reach end of file and the loop below would run into the limit.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // Non-blocking, so a child that is slow to read its input cannot stall the loop that also has to
  // drain its outputs.
  fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  ProcessResult r;
  std::size_t written = 0;
  int inFd = inPipe[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // Ends when both outputs reach end of file, not when the process exits; a descendant that
  // inherited them keeps the loop going.
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      r.timedOut = true;
      break;
    }
    // poll ignores negative descriptors, so a finished stream keeps its slot and the indexes below
    // stay fixed.
    pollfd fds[3] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                     {errOpen ? errPipe[0] : -1, POLLIN, 0},
                     {inFd, POLLOUT, 0}};
    poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read, because bytes may still be buffered; only a read of zero
      // or an error closes the stream.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(inFd, input.data() + written, input.size() - written);
      // Writes may be partial: if 65536 of 100000 bytes are taken, the next round sends the
      // remaining 34464 from that offset.
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  decodeStatus(status, r);
  // The child may have exited by itself just before the kill, so the decoded code is overwritten
  // to keep a time-out at -1.
  if (r.timedOut) r.exitCode = -1;
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& input) {
  char tmpl[] = "/tmp/quorvane-child-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  writeFile(dir_ / "in", input);
  int inFd = open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int outFd = open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(argv, mergedEnv(env), inFd, outFd, errFd);
  close(inFd);
  close(outFd);
  close(errFd);
}

Child::~Child() {
  // Once reaped, the pid may belong to an unrelated process, so it must not be signalled again.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Child::out() const { return readFile(dir_ / "out"); }
std::string Child::err() const { return readFile(dir_ / "err"); }

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds limit, bool fromStderr) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((fromStderr ? err() : out()).find(text) != std::string::npos) return true;
    int status;
    if (!reaped_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      decodeStatus(status, result_);
    }
    // Looks once more after the end, since the text may have been written between the search above
    // and the exit.
    if (reaped_) return (fromStderr ? err() : out()).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Child::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

bool Child::running() {
  if (reaped_) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped_ = true;
  decodeStatus(status, result_);
  return false;
}

ProcessResult Child::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The status is checked before the deadline, so a child that has already ended is reported
  // properly even with a limit of zero.
  while (!reaped_) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      decodeStatus(status, result_);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      result_.timedOut = true;
      result_.exitCode = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read after the end, so the result holds everything the child itself wrote, also after a
  // time-out.
  result_.out = out();
  result_.err = err();
  return result_;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/quorvane-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are excluded; otherwise the permissions of a folder
    // outside the tree could change. The bits are added before the iterator advances into the
    // folder, which it could not list without them.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::optional<std::string> inChild(const std::function<std::string()>& fn, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A failed write turns into exit status 2, by which the parent tells a cut-off text from a
    // complete one.
    if (!writeAll(fds[1], fn())) ::_exit(2);
    ::_exit(0);  // no destructors or test-framework exit work in the copy
  }
  ::close(fds[1]);
  std::string text;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // Covers both a time-out and an interrupted poll; the loop then works out the remaining time
    // again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
    } else {
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Needs both end of file and exit status 0. An empty string from fn still comes back as a value,
  // distinct from nullopt.
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool isRoot() { return geteuid() == 0; }

}  // namespace quorvane::testkit
