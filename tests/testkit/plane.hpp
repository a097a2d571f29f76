// The local stand-in control plane as a child process, for whole-program
// tests and benchmarks: start it, read its listening lines, drive its admin
// interface with curl, and enroll and approve a device with the built agent.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/testkit/process.hpp"

namespace quorvane::testkit {

struct CurlResult {
  int exitCode = -1;  // curl's own exit status (0 when an answer arrived)
  int status = 0;     // HTTP status, 0 when none
  std::string body;
};

// Runs curl with args (URLs included), no proxy from the environment, and
// the trust store `caFile` when given.
CurlResult curl(const std::vector<std::string>& args, const std::string& caFile = {},
                std::chrono::seconds limit = std::chrono::seconds(20));

class Plane {
 public:
  // Starts quorvane-devplane in a fresh folder and waits for "ready".
  Plane();
  ~Plane();

  bool ready() const { return ready_; }
  const std::string& api() const { return api_; }        // https://127.0.0.1:PORT
  const std::string& admin() const { return admin_; }    // http://127.0.0.1:PORT
  const std::string& publicOrigin() const { return public_; }  // http://127.0.0.1:PORT
  const std::string& ca() const { return ca_; }
  Child& child() { return *child_; }

  // One admin request; the answer's JSON (null when it was not JSON).
  boost::json::value adminJson(const std::string& method, const std::string& path,
                               const std::string& body = {}) const;
  std::string mintToken() const;

  // The environment the agent runs with against this plane: its CA as the
  // trust store, a private configuration folder under home, no proxy.
  std::vector<std::string> agentEnv(const std::filesystem::path& home) const;

  // Enrolls a device with the built agent (state at `statePath`, named
  // `name`) and approves it. Returns the device id, empty on failure (the
  // test has been failed then).
  std::string enrollApproved(const std::filesystem::path& home, const std::string& statePath,
                             const std::string& name = "laptop") const;

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
  std::string api_, admin_, public_, ca_;
};

}  // namespace quorvane::testkit
