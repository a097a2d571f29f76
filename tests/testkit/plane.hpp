// The local stand-in control plane as a child process, for unit tests,
// whole-program tests and benchmarks alike: start it, read its listening
// lines, call its API and admin interface with curl, mint tokens, and
// enroll and approve a device with the built agent.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/testkit/process.hpp"

namespace quorvane::testkit {

struct CurlResult {
  int exitCode = -1;    // curl's own exit status (0 when an answer arrived)
  int status = 0;       // HTTP status, 0 when none
  std::string headers;  // the raw answer head(s)
  std::string body;
};

// Runs curl with args (URLs included), no proxy and no trust store from
// the environment, and the trust store `caFile` when given.
CurlResult curl(const std::vector<std::string>& args, const std::string& caFile = {},
                std::chrono::seconds limit = std::chrono::seconds(20));

class Plane {
 public:
  // Starts quorvane-devplane in a fresh folder and waits for "ready" (a
  // test fails when it does not come). With keepState it keeps its state
  // in stateFile(), so that restart() brings back the same control plane.
  explicit Plane(bool keepState = false);
  ~Plane();
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;

  // Ends the stand-in at once (SIGKILL) if it runs, also when stopped, and
  // starts it again on the same ports with the same folder (and state
  // file). Returns whether it printed "ready" with the same origins; the
  // test has been failed otherwise.
  bool restart();

  bool ready() const { return ready_; }
  const std::string& api() const { return api_; }              // https://127.0.0.1:PORT
  const std::string& admin() const { return admin_; }          // http://127.0.0.1:PORT
  const std::string& publicOrigin() const { return public_; }  // http://127.0.0.1:PORT (tunnel gateway)
  const std::string& ca() const { return ca_; }                // its CA certificate (PEM file)
  std::filesystem::path dir() const { return dir_ / "plane"; }  // its -dir folder
  std::filesystem::path stateFile() const { return dir_ / "plane-state.json"; }  // with keepState
  Child& child() { return *child_; }

  // curl trusting the stand-in's CA.
  CurlResult curl(const std::vector<std::string>& args,
                  std::chrono::seconds limit = std::chrono::seconds(20)) const;
  // One admin request (a body is sent as JSON); the answer as it came.
  CurlResult adminCall(const std::string& method, const std::string& path, const std::string& body = {}) const;
  // One API request with "Authorization: Bearer `bearer`" (a body is sent as JSON).
  CurlResult apiCall(const std::string& method, const std::string& path, const std::string& bearer,
                     const std::string& body = {}) const;
  // One admin request whose answer must be JSON (every admin answer is);
  // the test fails, and null comes back, when it is not.
  boost::json::value adminJson(const std::string& method, const std::string& path,
                               const std::string& body = {}) const;
  boost::json::object stats() const;  // GET /admin/stats
  std::string mintToken() const;       // empty on failure
  // Approves a device, at `address` when given. The answer's device record.
  boost::json::value approve(const std::string& id, const std::string& address = {}) const;
  // Adds an approved peer (with a placeholder public key) at `address`.
  void addPeer(const std::string& id, const std::string& address) const;

  // The environment the agent runs with against this plane: the trust
  // store `caFile` (the plane's CA when empty), a private configuration
  // folder under home, no proxy.
  std::vector<std::string> agentEnv(const std::filesystem::path& home, const std::string& caFile = {}) const;

  // Enrolls a device with the built agent (state at `statePath`, named
  // `name`, environment agentEnv(home)) and approves it, at `address` when
  // given. Returns the device id, empty on failure (the test has been
  // failed then).
  std::string enrollApproved(const std::filesystem::path& home, const std::string& statePath,
                             const std::string& name = "laptop", const std::string& address = {}) const;

 private:
  // Starts the child with `options` added, waits for "ready" and reads the
  // start lines.
  void start(const std::vector<std::string>& options);

  bool keepState_ = false;
  TempDir dir_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
  std::string api_, admin_, public_, ca_;
};

}  // namespace quorvane::testkit
