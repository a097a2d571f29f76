/*
 * Runs a server program as a child process and talks to it by running curl. start() launches the
 * child, waits for its "ready" line and takes the origins and the CA file from its output; the
 * calls need these values. adminJson wraps adminCall with parsing and checks, and the token,
 * device, peer and stats helpers build on it. Failures are mostly recorded as non-fatal test
 * failures and an empty value is returned, so a test goes on and has to check what it got.
 */
#include "tests/testkit/plane.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <sstream>

#include "tests/testkit/built_paths.hpp"

namespace quorvane::testkit {

namespace json = boost::json;

namespace {

const std::vector<std::string> kNoProxy = {"-https_proxy", "-HTTPS_PROXY", "-http_proxy",
                                           "-HTTP_PROXY", "-all_proxy", "-ALL_PROXY",
                                           "-no_proxy", "-NO_PROXY"};

}  // namespace

CurlResult curl(const std::vector<std::string>& args, const std::string& caFile, std::chrono::seconds limit) {
  TempDir tmp;
  // Head and body go to files, which leaves standard output with the status code alone: "404"
  // becomes 404.
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", std::to_string(limit.count()),
                                "-D", (tmp / "head").string(), "-o", (tmp / "body").string(),
                                "-w", "%{http_code}"};
  if (!caFile.empty()) argv.insert(argv.end(), {"--cacert", caFile});
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = kNoProxy;
  env.insert(env.end(), {"-SSL_CERT_FILE", "-SSL_CERT_DIR"});
  // The process gets 10 s more than curl itself: with a limit of 20 s curl gives up at 20 and can
  // still report its own exit code before 30.
  auto r = runProcess(argv, {}, env, limit + std::chrono::seconds(10));
  CurlResult out;
  out.exitCode = r.exitCode;
  out.status = std::atoi(r.out.c_str());  // "000" when no answer came
  // Either file may be missing when no answer came; the field then stays empty.
  if (std::filesystem::exists(tmp / "head")) out.headers = readFile(tmp / "head");
  if (std::filesystem::exists(tmp / "body")) out.body = readFile(tmp / "body");
  return out;
}

Plane::Plane(bool keepState) : keepState_(keepState) { start({}); }

void Plane::start(const std::vector<std::string>& options) {
  std::vector<std::string> argv{testkit::devplaneBin(), "-dir", dir().string()};
  if (keepState_) argv.insert(argv.end(), {"-state", stateFile().string()});
  argv.insert(argv.end(), options.begin(), options.end());
  child_ = std::make_unique<Child>(argv);
  ready_ = child_->waitForOutput("ready\n", std::chrono::seconds(30));
  std::istringstream lines(child_->out());
  for (std::string line; std::getline(lines, line);) {
    // Drops the word and the blank after it: for "ca /tmp/ca.pem" it cuts 3 characters and leaves
    // "/tmp/ca.pem".
    auto rest = [&](std::string_view word) { return line.substr(word.size() + 1); };
    if (line.starts_with("api ")) api_ = rest("api");
    if (line.starts_with("admin ")) admin_ = rest("admin");
    if (line.starts_with("public ")) public_ = rest("public");
    if (line.starts_with("ca ")) ca_ = rest("ca");
  }
  EXPECT_TRUE(ready_) << child_->err();
}

// Kills the server without an orderly shutdown and starts it again on the same ports, so addresses
// handed out earlier remain valid. The state file is passed again only with keepState.
bool Plane::restart() {
  child_->signal(SIGKILL);
  // Must finish before start(): the old process holds its ports until it is gone, and start() lets
  // go of the old Child only after creating the new one.
  child_->wait();
  auto port = [](const std::string& origin) { return origin.substr(origin.rfind(':') + 1); };
  // Copies, because start() overwrites the members.
  const std::string api = api_, admin = admin_, pub = public_;
  start({"-port", port(api), "-admin-port", port(admin), "-public-port", port(pub)});
  EXPECT_EQ(api_, api);
  EXPECT_EQ(admin_, admin);
  EXPECT_EQ(public_, pub);
  // ready_ is needed besides the comparisons: a child that prints nothing leaves the old origins
  // in place, and these would compare equal.
  return ready_ && api_ == api && admin_ == admin && public_ == pub;
}

Plane::~Plane() = default;

CurlResult Plane::curl(const std::vector<std::string>& args, std::chrono::seconds limit) const {
  return testkit::curl(args, ca_, limit);
}

CurlResult Plane::adminCall(const std::string& method, const std::string& path, const std::string& body) const {
  std::vector<std::string> args{"-X", method};
  // curl would read a value that begins with @ as a file name; JSON text cannot begin that way.
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  args.push_back(admin_ + path);
  return curl(args);
}

CurlResult Plane::apiCall(const std::string& method, const std::string& path, const std::string& bearer,
                          const std::string& body) const {
  std::vector<std::string> args{"-X", method, "-H", "Authorization: Bearer " + bearer, "-H",
                                "Content-Type: application/json"};
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  args.push_back(api_ + path);
  return curl(args);
}

// The HTTP status is not checked, so an error answer with a JSON body comes back like any other
// value. A body that does not parse, an empty one included, fails the test and gives JSON null.
// Callers must therefore look at the type before they use the value.
json::value Plane::adminJson(const std::string& method, const std::string& path, const std::string& body) const {
  auto r = adminCall(method, path, body);
  EXPECT_EQ(r.exitCode, 0) << method << " " << path;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << method << " " << path << ": " << r.body;
  if (ec) return nullptr;
  return v;
}

json::object Plane::stats() const {
  auto v = adminJson("GET", "/admin/stats");
  return v.is_object() ? v.as_object() : json::object{};
}

std::string Plane::mintToken() const {
  auto v = adminJson("POST", "/admin/tokens");
  // The checks come first because at() throws on a missing key and as_string() on another type.
  if (!v.is_object() || !v.as_object().contains("token") || !v.at("token").is_string()) return {};
  return std::string(v.at("token").as_string());
}

json::value Plane::approve(const std::string& id, const std::string& address) const {
  // Without an address the body is empty, and adminCall then sends neither data nor a content
  // type.
  return adminJson("POST", "/admin/devices/" + id + "/approve",
                   address.empty() ? std::string() : json::serialize(json::object{{"address", address}}));
}

void Plane::addPeer(const std::string& id, const std::string& address) const {
  auto added = adminJson("POST", "/admin/peers",
                         json::serialize(json::object{{"id", id},
                                                      {"name", id},
                                                      {"public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                                                      {"address", address},
                                                      {"endpoint", ""}}));
  EXPECT_TRUE(added.is_object() && added.as_object().contains("id")) << "adding peer " << id << " failed";
}

std::vector<std::string> Plane::agentEnv(const std::filesystem::path& home, const std::string& caFile) const {
  // A caFile given by the test takes the place of the server's own CA, so the agent can be started
  // with a different trust root.
  std::vector<std::string> env{"SSL_CERT_FILE=" + (caFile.empty() ? ca_ : caFile), "-SSL_CERT_DIR",
                               "XDG_CONFIG_HOME=" + (home / "cfg").string(), "HOME=" + home.string()};
  env.insert(env.end(), kNoProxy.begin(), kNoProxy.end());
  return env;
}

// Mints a token, enrolls the agent with it and approves the new device, in that order. Returns the
// device's id, or an empty string when enrolling fails or no device is listed.
std::string Plane::enrollApproved(const std::filesystem::path& home, const std::string& statePath,
                                  const std::string& name, const std::string& address) const {
  const std::string token = mintToken();
  // The token is kept out of the argument list, where other processes could read it.
  auto r = runProcess({testkit::agentBin(), "enroll", "-state", statePath, "-server", api_, "-name", name},
                      token + "\n", agentEnv(home));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (r.exitCode != 0) return {};
  auto devices = adminJson("GET", "/admin/devices");
  if (!devices.is_array() || devices.as_array().empty()) {
    ADD_FAILURE() << "no device after enroll";
    return {};
  }
  // Takes the last entry for the device just enrolled, so enrolments with one server must not
  // overlap.
  std::string id(devices.as_array().back().at("id").as_string());
  auto approved = approve(id, address);
  EXPECT_TRUE(approved.is_object()) << "approve failed";
  return id;
}

}  // namespace quorvane::testkit
