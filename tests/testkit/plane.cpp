#include "tests/testkit/plane.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <sstream>

namespace quorvane::testkit {

namespace json = boost::json;

namespace {

const std::vector<std::string> kNoProxy = {"-https_proxy", "-HTTPS_PROXY", "-http_proxy",
                                           "-HTTP_PROXY", "-all_proxy", "-ALL_PROXY",
                                           "-no_proxy", "-NO_PROXY"};

}  // namespace

CurlResult curl(const std::vector<std::string>& args, const std::string& caFile,
                std::chrono::seconds limit) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", std::to_string(limit.count()),
                                "-w", "\n@@%{http_code}"};
  if (!caFile.empty()) argv.insert(argv.end(), {"--cacert", caFile});
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(argv, {}, kNoProxy, limit + std::chrono::seconds(10));
  CurlResult out;
  out.exitCode = r.exitCode;
  auto at = r.out.rfind("\n@@");
  if (at != std::string::npos) {
    out.status = std::atoi(r.out.c_str() + at + 3);
    out.body = r.out.substr(0, at);
  }
  return out;
}

Plane::Plane() {
  child_ = std::make_unique<Child>(std::vector<std::string>{QUORVANE_DEVPLANE_BIN, "-dir",
                                                            (dir_ / "plane").string()});
  ready_ = child_->waitForOutput("ready\n", std::chrono::seconds(30));
  std::istringstream lines(child_->out());
  for (std::string line; std::getline(lines, line);) {
    auto rest = [&](std::string_view word) { return line.substr(word.size() + 1); };
    if (line.starts_with("api ")) api_ = rest("api");
    if (line.starts_with("admin ")) admin_ = rest("admin");
    if (line.starts_with("public ")) public_ = rest("public");
    if (line.starts_with("ca ")) ca_ = rest("ca");
  }
  EXPECT_TRUE(ready_) << child_->err();
}

Plane::~Plane() = default;

json::value Plane::adminJson(const std::string& method, const std::string& path,
                             const std::string& body) const {
  std::vector<std::string> args{"-X", method};
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  args.push_back(admin_ + path);
  auto r = curl(args);
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec) return nullptr;
  return v;
}

std::string Plane::mintToken() const {
  auto v = adminJson("POST", "/admin/tokens");
  if (!v.is_object() || !v.as_object().contains("token")) return {};
  return std::string(v.at("token").as_string());
}

std::vector<std::string> Plane::agentEnv(const std::filesystem::path& home) const {
  std::vector<std::string> env{"SSL_CERT_FILE=" + ca_, "-SSL_CERT_DIR",
                               "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                               "HOME=" + home.string()};
  env.insert(env.end(), kNoProxy.begin(), kNoProxy.end());
  return env;
}

std::string Plane::enrollApproved(const std::filesystem::path& home, const std::string& statePath,
                                  const std::string& name) const {
  const std::string token = mintToken();
  auto r = runProcess({QUORVANE_BIN, "enroll", "-state", statePath, "-server", api_, "-name", name},
                      token + "\n", agentEnv(home));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (r.exitCode != 0) return {};
  auto devices = adminJson("GET", "/admin/devices");
  if (!devices.is_array() || devices.as_array().empty()) {
    ADD_FAILURE() << "no device after enroll";
    return {};
  }
  std::string id(devices.as_array().back().at("id").as_string());
  auto approved = adminJson("POST", "/admin/devices/" + id + "/approve");
  EXPECT_TRUE(approved.is_object()) << "approve failed";
  return id;
}

}  // namespace quorvane::testkit
