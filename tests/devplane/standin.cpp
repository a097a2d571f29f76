/*
 * Starts a quorvane-devplane child in its own directory, picks its three base URLs out of the
 * lines it prints, and talks to it by running curl once per call. The admin and API helpers only
 * build arguments; the shared curl method gathers status, headers and body into one result, and
 * the token and stats helpers read the JSON of admin answers. The URLs stay empty if the child
 * never printed them, so callers check ready() first.
 */
#include "tests/devplane/standin.hpp"

#include <sstream>

namespace quorvane::devplane::test {

StandIn::StandIn() {
  child_ = std::make_unique<testkit::Child>(
      std::vector<std::string>{QUORVANE_DEVPLANE_BIN, "-dir", dir_.path().string()});
  ready_ = child_->waitForOutput("ready\n", std::chrono::seconds(20));
  std::istringstream lines(child_->out());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("api ")) api_ = line.substr(4);
    if (line.starts_with("admin ")) admin_ = line.substr(6);
    if (line.starts_with("public ")) public_ = line.substr(7);
  }
}

HttpResult StandIn::curl(const std::vector<std::string>& args, int maxSeconds) const {
  testkit::TempDir tmp;
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--cacert", ca(), "--max-time",
                                std::to_string(maxSeconds), "-D", (tmp / "head").string(),
                                "-o", (tmp / "body").string(), "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The runner waits ten seconds longer than curl's own --max-time, so a slow server ends as a
  // curl exit code.
  auto r = testkit::runProcess(argv, {}, {"-SSL_CERT_FILE", "-https_proxy", "-HTTPS_PROXY",
                                          "-http_proxy", "-HTTP_PROXY", "-all_proxy", "-ALL_PROXY"},
                               std::chrono::seconds(maxSeconds + 10));
  HttpResult out;
  out.curlExit = r.exitCode;
  // The body goes to a file, so standard output ends with the three digits from -w, such as "200".
  // When curl fails, status stays 0.
  if (r.exitCode == 0) out.status = std::stoi(r.out.substr(r.out.size() - 3));
  // An early failure can leave either file uncreated; its field then stays empty.
  if (std::filesystem::exists(tmp / "head")) out.headers = testkit::readFile(tmp / "head");
  if (std::filesystem::exists(tmp / "body")) out.body = testkit::readFile(tmp / "body");
  return out;
}

HttpResult StandIn::adminCall(const std::string& method, const std::string& path,
                              const std::string& body) const {
  std::vector<std::string> args{"-X", method};
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  args.push_back(admin_ + path);
  return curl(args);
}

HttpResult StandIn::apiCall(const std::string& method, const std::string& path,
                            const std::string& bearer, const std::string& body) const {
  std::vector<std::string> args{"-X", method, "-H", "Authorization: Bearer " + bearer, "-H",
                                "Content-Type: application/json"};
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  args.push_back(api_ + path);
  return curl(args);
}

std::string StandIn::mintToken() const {
  auto r = adminCall("POST", "/admin/tokens");
  if (r.status != 200) return {};
  return std::string(boost::json::parse(r.body).as_object().at("token").as_string());
}

boost::json::object StandIn::stats() const {
  auto r = adminCall("GET", "/admin/stats");
  if (r.status != 200) return {};
  return boost::json::parse(r.body).as_object();
}

}  // namespace quorvane::devplane::test
