// Test helpers: run a program as a child process with given arguments,
// environment additions and standard input; capture its outputs; keep a
// long-running child (a server) and stop it by signal. Everything is
// bounded by a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testkit {

struct ProcessResult {
  int exitCode = -1;      // -1 when killed by a signal or timed out
  int signal = 0;         // the terminating signal, if any
  bool timedOut = false;  // killed because the limit passed
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, the current environment plus `env`
// entries ("NAME=value"; "NAME=" with no '=' sign removes NAME: pass "-NAME"),
// feeding `input` on standard input and then closing it.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// A child that keeps running until stopped. Its standard output and error
// are collected in the background into files under a temporary folder.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string& input = {});
  ~Child();  // kills (SIGKILL) and reaps if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard output (or error) contains `text`; false on time-out
  // or when the child ended first.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit,
                     bool fromStderr = false);
  std::string out() const;
  std::string err() const;
  void signal(int sig);
  // False once the child has ended (it is reaped then; wait() returns at
  // once with how it ended).
  bool running();
  // Waits for the child to end; the result's outputs are filled.
  ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path dir_;
  ProcessResult result_;
};

// Runs fn in a forked copy of this process and returns the text fn
// returned there; nothing when fn did not return within `limit` (the copy
// is then killed) or the copy died. For code that may block or run away
// (a read that never ends) and for process-wide settings that must not
// leak into the test process. fn must not rely on other threads.
std::optional<std::string> inChild(const std::function<std::string()>& fn,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// A fresh private folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& text);

// True when the test runs as root (needed for network namespaces).
bool isRoot();

}  // namespace quorvane::testkit
