// Test helpers: a running quorvane-devplane child and a curl client for it.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "tests/testkit/process.hpp"

namespace quorvane::devplane::test {

struct HttpResult {
  int status = 0;  // 0 when curl failed
  int curlExit = -1;
  std::string headers;  // raw answer head(s)
  std::string body;
};

class StandIn {
 public:
  // Starts the stand-in in a fresh directory and waits for "ready".
  StandIn();
  bool ready() const { return ready_; }
  const std::string& api() const { return api_; }      // https://127.0.0.1:PORT
  const std::string& admin() const { return admin_; }  // http://127.0.0.1:APORT
  const std::string& pub() const { return public_; }   // http://127.0.0.1:PPORT (tunnel gateway)
  std::filesystem::path dir() const { return dir_.path(); }
  std::string ca() const { return (dir_.path() / "ca.pem").string(); }
  testkit::Child& child() { return *child_; }

  // One curl invocation; extra arguments are passed through (URLs included).
  HttpResult curl(const std::vector<std::string>& args, int maxSeconds = 20) const;
  HttpResult adminCall(const std::string& method, const std::string& path,
                       const std::string& body = {}) const;
  HttpResult apiCall(const std::string& method, const std::string& path,
                     const std::string& bearer, const std::string& body = {}) const;

  std::string mintToken() const;
  boost::json::object stats() const;

 private:
  testkit::TempDir dir_;
  std::unique_ptr<testkit::Child> child_;
  bool ready_ = false;
  std::string api_, admin_, public_;
};

}  // namespace quorvane::devplane::test
