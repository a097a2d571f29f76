// Runs the built program against the local stand-in control plane: enroll,
// approve, status and config end to end, token handling, refusal to
// overwrite, the exact enrollment request, and how each kind of failing
// answer is reported. No output may ever carry a token, credential or key.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testkit/plane.hpp"
#include "tests/testkit/built_paths.hpp"
#include "tests/testkit/process.hpp"

namespace quorvane {
namespace {

namespace json = boost::json;
using testkit::Child;
using testkit::ProcessResult;
using testkit::readFile;
using testkit::runProcess;
using testkit::TempDir;
using testkit::writeFile;

// Goes to standard error, so every enroll run that gets as far as reading the token has it in
// front of its error text. A refusal without it happened before the token was asked for.
const std::string kPrompt = "Paste the one-time enrollment token (input is read from stdin): ";
// One text covers both a certificate that does not verify and an exchange that runs out of time.
const std::string kCannotReach = "cannot reach control plane; check connectivity and HTTPS certificate\n";

// The mask keeps the setuid, setgid and sticky bits besides the permissions, so a stray one also
// breaks a comparison with 0600. If stat fails, the zeroed struct gives mode 0 and the test is
// marked failed but goes on.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Gives each test its own control plane and temporary directory. Runs made through agent() record
// both output streams, and TearDown searches them for every registered secret. A test that learns
// a credential or private key must add it to secrets_ itself, and one that starts the program
// without agent() must add its output to outputs_.
class ControlPlane : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test works with an empty URL or
  // certificate path.
  void SetUp() override {
    ASSERT_TRUE(plane_.ready()) << plane_.child().err();
    api_ = plane_.api();
    ca_ = plane_.ca();
    ASSERT_FALSE(api_.empty());
    ASSERT_FALSE(plane_.admin().empty());
    ASSERT_FALSE(ca_.empty());
  }

  // Runs after the body, even when an ASSERT cut it short. Comparing only at the end means a
  // secret registered late is still checked against output captured earlier.
  void TearDown() override {
    for (const auto& secret : secrets_) {
      // Searching for an empty string succeeds at position 0 in every text, so an empty entry
      // would be reported as a leak.
      if (secret.empty()) continue;
      for (const auto& text : outputs_) EXPECT_EQ(text.find(secret), std::string::npos) << "a secret was shown";
    }
  }

  // An admin request with the independent curl client; its answer must be JSON.
  json::value admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return plane_.adminJson(method, path, body);
  }

  // Registers the token at once, so whatever the agent prints while using it is covered by the
  // check in TearDown.
  std::string mintToken() {
    std::string token = plane_.mintToken();
    secrets_.push_back(token);
    return token;
  }

  // Sets up a faked answer for one path. Callers give "times" as 1, so that it serves a single
  // request and a later one meets the real endpoint again.
  void fault(const json::object& f) { admin("POST", "/admin/faults", json::serialize(f)); }

  // Tests take the difference of two readings. That works only because the admin calls, this one
  // included, do not raise the count: a single agent call is expected to give exactly before + 1.
  std::int64_t requests() { return admin("GET", "/admin/stats").at("requests").as_int64(); }

  std::vector<std::string> env(const std::string& caFile) const { return plane_.agentEnv(tmp_.path(), caFile); }

  // An empty caFile selects the plane's own authority. The 60 seconds lie well above the agent's
  // 20-second exchange limit, so a timeout is reported by the agent and not cut off by the runner.
  ProcessResult agent(std::vector<std::string> args, const std::string& input = "", std::string caFile = "") {
    args.insert(args.begin(), testkit::agentBin());
    auto r = runProcess(args, input, env(caFile.empty() ? ca_ : caFile), std::chrono::seconds(60));
    outputs_.push_back(r.out);
    outputs_.push_back(r.err);
    return r;
  }

  // Where the agent keeps its identity when no -state is given, in the environment built by env().
  std::string defaultState() const { return (tmp_ / "cfg/quorvane/device.json").string(); }

  // Writes an identity by hand, so that answers can be faked without enrolling.
  void plantIdentity(const std::string& server, const std::string& credential = "cred") {
    std::filesystem::create_directories(tmp_ / "cfg/quorvane");
    // Only the server and the credential are written. With no id, a successful status prints
    // "Approved device  at" with two spaces, which the expected texts below rely on.
    writeFile(defaultState(), json::serialize(json::object{{"server", server}, {"credential", credential}}));
  }

  TempDir tmp_;
  testkit::Plane plane_;
  std::string api_, ca_;
  std::vector<std::string> outputs_;
  std::vector<std::string> secrets_;
};

// The key goes in through standard input, as wg pubkey expects, and the line break after the
// printed key is cut off so that the result compares equal to the JSON value.
std::string wgPubkey(const std::string& privateKey) {
  auto r = runProcess({"/usr/bin/wg", "pubkey"}, privateKey + "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// One enrollment carries the whole test: the stored identity is first refused as pending, then
// approved through the admin interface, then used for status and config. The steps depend on this
// order.
TEST_F(ControlPlane, EnrollApproveStatusConfig) {
  const std::string token = mintToken();
  // "-out" means nothing to enroll and must not make it fail. The white space around the token
  // must be trimmed, which the Authorization header checked below confirms.
  auto r = agent({"enroll", "-server", api_, "-name", "laptop", "-endpoint", "192.0.2.9:51820", "-out", "ignored"},
                 " \t\n" + token + "\r\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, kPrompt);

  // The request: exact body and our two headers.
  const json::value stats = admin("GET", "/admin/stats");
  const auto& last = stats.at("last_request");
  EXPECT_EQ(last.at("method"), "POST");
  EXPECT_EQ(last.at("path"), "/api/enroll");
  EXPECT_EQ(last.at("headers").at("Authorization"), json::value("Bearer " + token));
  EXPECT_EQ(last.at("headers").at("Content-Type"), "application/json");
  const std::string body(last.at("body").as_string());
  const json::value devices = admin("GET", "/admin/devices");
  ASSERT_EQ(devices.as_array().size(), 1u);
  const auto& device = devices.at(0);
  const std::string publicKey(device.at("public_key").as_string());
  // Compared as text and not as parsed JSON, so the order of the members and the absence of spaces
  // are checked too.
  EXPECT_EQ(body, R"({"endpoint":"192.0.2.9:51820","name":"laptop","public_key":")" + publicKey + "\"}");

  // The identity file: seven lines, private, in a private new directory.
  const std::string text = readFile(defaultState());
  json::value id = json::parse(text);
  const std::string credential(id.at("credential").as_string());
  const std::string privateKey(id.at("private_key").as_string());
  // These values are known only now, but the enrollment output captured above is still searched
  // for them in TearDown.
  secrets_.insert(secrets_.end(), {credential, privateKey});
  const std::string devId(device.at("id").as_string());
  const std::string address(device.at("address").as_string());
  // The comparison covers the whole file, so the order of members, the two-space indent and the
  // missing line break after the closing brace are all part of the expected format.
  EXPECT_EQ(text, "{\n  \"server\": \"" + api_ + "\",\n  \"id\": \"" + devId + "\",\n  \"credential\": \"" +
                      credential + "\",\n  \"private_key\": \"" + privateKey + "\",\n  \"address\": \"" +
                      address + "\"\n}");
  EXPECT_EQ(modeOf(defaultState()), 0600u);
  EXPECT_EQ(modeOf(tmp_ / "cfg"), 0700u);
  EXPECT_EQ(modeOf(tmp_ / "cfg/quorvane"), 0700u);
  // A 32-byte key in base64: 30 bytes give 40 characters, and the remaining 2 bytes give 4 more
  // including one "=" of padding.
  EXPECT_EQ(privateKey.size(), 44u);
  // The wg tool derives the public key on its own, which proves that the stored private key
  // belongs to the public key that was sent.
  EXPECT_EQ(wgPubkey(privateKey), publicKey);
  EXPECT_EQ(r.out,
            "Enrolled pending approval. Approve the device in your dashboard. Private address: " + address + "\n");

  // Pending devices are refused with the control plane's own reason.
  r = agent({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "request rejected (403): device is pending approval\n");

  // The approval assigns an address chosen here, so the later outputs can show which address the
  // agent uses.
  admin("POST", "/admin/devices/" + devId + "/approve", R"({"address":"10.203.0.77"})");
  admin("POST", "/admin/peers",
        R"({"id":"p1","name":"nas","public_key":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=","address":"10.203.0.5","endpoint":"192.0.2.1:51820"})");
  // The empty endpoint covers the second form of a peer: its section in the expected config has no
  // Endpoint line, while the peer still counts among the two.
  admin("POST", "/admin/peers",
        R"({"id":"p2","name":"phone","public_key":"HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=","address":"10.203.0.6","endpoint":""})");

  // status reads the default path and ignores options; the address is the
  // control plane's current one, not the stored one.
  r = agent({"status", "-state", "/nonexistent"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Approved device " + devId +
                       " at 10.203.0.77; 2 approved peers. Authenticated control-plane contact succeeded; mesh "
                       "connectivity is not implied.\n");
  EXPECT_EQ(r.err, "");
  // The peer-list request: GET, no body, the same two headers, gzip accepted.
  const json::value get = admin("GET", "/admin/stats").at("last_request");
  EXPECT_EQ(get.at("method"), "GET");
  EXPECT_EQ(get.at("path"), "/api/agent/peers");
  EXPECT_EQ(get.at("body"), "");
  EXPECT_EQ(get.at("headers").at("Authorization"), json::value("Bearer " + credential));
  EXPECT_EQ(get.at("headers").at("Content-Type"), "application/json");
  EXPECT_NE(std::string(get.at("headers").at("Accept-Encoding").as_string()).find("gzip"), std::string::npos);

  // wg-quick takes the interface name from the part before ".conf" and accepts at most 15
  // characters there, so the strip call below needs a short name.
  const auto out = tmp_ / "wgtest0.conf";
  r = agent({"config", "-out", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote " + out.string() +
                       " with 2 approved peers. Import into the official WireGuard client. Do not share this file.\n"
                       "Experimental static endpoints only. No automatic NAT traversal, relay, or automatic "
                       "revocation enforcement of previously exported configs.\n");
  EXPECT_EQ(readFile(out),
            "[Interface]\nPrivateKey = " + privateKey +
                "\nAddress = 10.203.0.77/32\nListenPort = 51820\n"
                "\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 10.203.0.5/32\n"
                "PersistentKeepalive = 25\nEndpoint = 192.0.2.1:51820\n"
                "\n[Peer]\nPublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\nAllowedIPs = 10.203.0.6/32\n"
                "PersistentKeepalive = 25\n");
  EXPECT_EQ(modeOf(out), 0600u);
  // wg-quick strip parses the file and prints what wg itself understands, dropping lines such as
  // Address. Success shows that the real tool accepts the format.
  auto strip = runProcess({"/usr/bin/wg-quick", "strip", out.string()});
  EXPECT_EQ(strip.exitCode, 0) << strip.err;
  EXPECT_NE(strip.out.find("PrivateKey = " + privateKey), std::string::npos);

  // An existing output file is never touched, even after a good call.
  writeFile(tmp_ / "taken.conf", "mine");
  const auto before = requests();
  r = agent({"config", "-out", (tmp_ / "taken.conf").string()});
  EXPECT_EQ(r.err, "output exists or cannot be created; choose a new -out path\n");
  // The one extra request shows that the peers are fetched before the output file is created, so
  // this refusal comes after the network call.
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(readFile(tmp_ / "taken.conf"), "mine");
  // A missing parent directory is not created for -out; it gives the same message as an existing
  // file.
  r = agent({"config", "-out", (tmp_ / "no/such/dir.conf").string()});
  EXPECT_EQ(r.err, "output exists or cannot be created; choose a new -out path\n");

  // The last -out wins; a plain word stops option parsing.
  const auto second = tmp_ / "second.conf";
  r = agent({"config", "-out", (tmp_ / "first.conf").string(), "-out", second.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "first.conf"));
}

TEST_F(ControlPlane, TokenInput) {
  // The input of a case is before, the first tokenLength bytes of the token, then after. In the
  // 512-byte case the 43 token bytes and 469 spaces fill the limit exactly, so "tail" is never
  // seen; if it were, trimming would leave more than a token and the case would fail. The 44-byte
  // case is a whole token with an "x" attached.
  const struct {
    const char* name;
    std::string before, after;  // around a fresh token; "" token means none
    int tokenLength;            // bytes of token taken (43 = whole)
    bool ok;
  } cases[] = {
      {"plain", "", "", 43, true},
      {"ascii space around", " \t\r\n\v\f", "\n\n", 43, true},
      {"unicode space around", "\u00a0\u3000", "\u2028\u205f\u0085", 43, true},
      {"only the first 512 bytes count", "", std::string(512 - 43, ' ') + "tail", 43, true},
      {"42 bytes", "", "", 42, false},
      {"44 bytes", "", "x", 43, false},
      {"inner space kept", "", " x", 43, false},
      {"empty", "", "", 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // An accepted enrollment uses its token up, so each case needs a new one.
    std::string token = mintToken();
    const std::string input = c.before + token.substr(0, c.tokenLength) + c.after;
    // Each case gets its own directory, "s0", "s1" and so on, which does not exist yet. A shared
    // path would make the cases after the first success fail on the existing state file.
    const std::string state = (tmp_ / ("s" + std::to_string(n++)) / "device.json").string();
    const auto before = requests();
    auto r = agent({"enroll", "-server", api_, "-state", state}, input);
    if (c.ok) {
      EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
      EXPECT_TRUE(std::filesystem::exists(state)) << c.name;
      secrets_.push_back(std::string(json::parse(readFile(state)).at("credential").as_string()));
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.name;
      EXPECT_EQ(r.err, kPrompt + "expected a one-time enrollment token\n") << c.name;
      // The token's form is checked locally, so a malformed one must never reach the control
      // plane.
      EXPECT_EQ(requests(), before) << c.name << ": no traffic";
      EXPECT_FALSE(std::filesystem::exists(state)) << c.name;
    }
  }
}

TEST_F(ControlPlane, EnrollRefusals) {
  writeFile(tmp_ / "file.json", "keep");
  writeFile(tmp_ / "empty.json", "");
  std::filesystem::create_directories(tmp_ / "dir");
  const std::string exists = "state file already exists or is inaccessible; enrollment will not overwrite it\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"existing file", {"-state", (tmp_ / "file.json").string()}, exists},
      {"existing empty file", {"-state", (tmp_ / "empty.json").string()}, exists},
      {"existing directory", {"-state", (tmp_ / "dir").string()}, exists},
      {"under a regular file", {"-state", (tmp_ / "file.json/x").string()}, exists},
      // The origin is checked only after the token was read, and before any traffic.
      {"trailing slash", {"-state", (tmp_ / "new.json").string(), "-server", api_ + "/"},
       kPrompt + "server must be an HTTPS origin\n"},
      {"plain http", {"-state", (tmp_ / "new.json").string(), "-server", "http://" + api_.substr(8)},
       kPrompt + "server must be an HTTPS origin\n"},
  };
  for (const auto& c : cases) {
    const std::string token = mintToken();
    std::vector<std::string> args = {"enroll", "-server", api_};
    // The case's arguments come after the default -server, and the last value of an option wins,
    // so a case can replace the origin simply by naming it again.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto before = requests();
    // The token is valid in every case, so a refusal can only come from the state path or the
    // origin.
    auto r = agent(args, token);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(requests(), before) << c.name;
  }
  // The refused runs must leave the existing file's content alone, and must not create the state
  // file for a bad origin.
  EXPECT_EQ(readFile(tmp_ / "file.json"), "keep");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "new.json"));

  // A rejected enrollment writes nothing; an upper-case scheme is accepted
  // and stored as typed.
  auto r = agent({"enroll", "-server", api_, "-state", (tmp_ / "bad.json").string()}, std::string(43, 'z'));
  EXPECT_EQ(r.exitCode, 1);
  // Forty-three letters have the right length, so the token passes the local check and is turned
  // down by the control plane. Only the start is compared, because the reason after the colon is
  // the plane's own wording.
  EXPECT_EQ(r.err.rfind(kPrompt + "request rejected (401): ", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "bad.json"));

  const std::string upper = "HTTPS" + api_.substr(5);
  r = agent({"enroll", "-server", upper, "-state", (tmp_ / "upper.json").string()}, mintToken());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const json::value id = json::parse(readFile(tmp_ / "upper.json"));
  secrets_.push_back(std::string(id.at("credential").as_string()));
  EXPECT_EQ(id.at("server"), json::value(upper));
}

TEST_F(ControlPlane, FailingAnswers) {
  // The identity is planted, so each status call goes straight to the faked endpoint without an
  // enrollment before it.
  plantIdentity(api_);
  // "EOF" stands for a body with no value at all, "unexpected EOF" for one that ends too early.
  // The over-limit case pads the answer by 1048576 bytes, 1 MiB, and is expected to read like a
  // cut one. In the last case reading stops after the closing brace, and the two empty peer
  // objects still count as 2.
  const struct {
    const char* name;
    json::object fault;
    std::string err;  // "" = success
  } cases[] = {
      {"redirect not followed",
       {{"status", 302}, {"headers", {{"Location", api_ + "/api/enroll"}}}, {"body", ""}},
       "request rejected (302): \n"},
      {"rejection with Error in any case", {{"status", 403}, {"body", R"({"Error":"go away"})"}},
       "request rejected (403): go away\n"},
      {"rejection without JSON", {{"status", 500}, {"body", "<html>oops</html>"}}, "request rejected (500): \n"},
      {"empty success", {{"status", 200}, {"body", ""}}, "EOF\n"},
      {"no content", {{"status", 204}, {"body", ""}}, "EOF\n"},
      {"cut value", {{"status", 200}, {"body", R"({"address":"10.203.0.1","peers":[)"}}, "unexpected EOF\n"},
      {"over the answer limit", {{"status", 200}, {"body", ""}, {"pad_bytes", 1048576}}, "unexpected EOF\n"},
      {"wrong member type", {{"status", 200}, {"body", R"({"address":7})"}},
       "the JSON member \"address\" must be a string, not a number\n"},
      {"text after the value is ignored",
       {{"status", 200}, {"body", R"({"address":"10.203.0.1","peers":[{},{}]} and more)"}}, ""},
  };
  for (const auto& c : cases) {
    // The table is const, so the path and the number of uses are added to a copy.
    json::object f = c.fault;
    f["path"] = "/api/agent/peers";
    f["times"] = 1;
    fault(f);
    const auto before = requests();
    auto r = agent({"status"});
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(r.out, "Approved device  at 10.203.0.1; 2 approved peers. Authenticated control-plane contact "
                       "succeeded; mesh connectivity is not implied.\n");
    }
    // Rules out retries, and in the redirect case also a followed Location, which points at the
    // same plane and would make the count rise by two.
    EXPECT_EQ(requests(), before + 1) << c.name << ": exactly one request";
    // Clears a fault the agent did not use up, so it cannot answer the next case.
    admin("DELETE", "/admin/faults");
  }

  // A failed call leaves no output file behind.
  fault({{"path", "/api/agent/peers"}, {"status", 500}, {"body", ""}, {"times", 1}});
  auto r = agent({"config", "-out", (tmp_ / "none.conf").string()});
  // The peers are fetched first, so a rejection ends the command before the output file is
  // created.
  EXPECT_EQ(r.err, "request rejected (500): \n");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "none.conf"));
}

// True when text holds a byte a terminal would act on instead of showing
// (line breaks aside): C0 controls, DEL, or a C1 control in UTF-8.
bool holdsTerminalControl(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: the bytes of "ö", c3 b6, would be negative, fall
    // below 0x20 and be taken for control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    // U+0080 to U+009F are encoded as c2 80 to c2 9f. For U+009B the bytes c2 9b give true, while
    // c2 a0, the no-break space, passes. The length check keeps a trailing c2 from reading past
    // the end.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
  }
  return false;
}

// Texts from the control plane reach the terminal with their control
// characters made visible; an enrollment answer holding any is refused
// before anything is stored.
TEST_F(ControlPlane, NetworkTextIsShownVisibly) {
  const std::string hostile = R"(\u001b]0;owned\u0007\u001b[2J\u001b]52;c;ZWNobw==\u0007\u009b größe)";
  const std::string shown = R"(\x1b]0;owned\x07\x1b[2J\x1b]52;c;ZWNobw==\x07\u009b größe)";
  const std::string root = (tmp_ / "share").string();
  std::filesystem::create_directories(root);
  // The address is a network text as well, so the escape sequence inside it must appear in its
  // visible form in the middle of the banner.
  const std::string banner = "Sharing one configured root on 10.203.0.1" + std::string(R"(\x1b[2J)") +
                             ":8090 only to the explicitly allowed approved peer. WireGuard must be connected. "
                             "Press Ctrl+C to stop.\n";
  // Each row reaches the terminal by another way: error texts of three commands, the address in a
  // success line, and the address in a banner and a system error. In the files-serve row the
  // address cannot be listened on, so the command prints its banner and ends instead of serving
  // on; only the start of its error is fixed, since the system's reason follows.
  const struct {
    const char* name;
    const char* path;  // the faked endpoint
    json::object fault;
    std::vector<std::string> args;
    std::string out, err;  // err "": only its start is checked against errStart
    std::string errStart = {};
  } cases[] = {
      {"status rejection", "/api/agent/peers", {{"status", 403}, {"body", R"({"error":")" + hostile + R"("})"}},
       {"status"}, "", "request rejected (403): " + shown + "\n"},
      {"config rejection", "/api/agent/peers", {{"status", 403}, {"body", R"({"error":")" + hostile + R"("})"}},
       {"config", "-out", (tmp_ / "x.conf").string()}, "", "request rejected (403): " + shown + "\n"},
      {"enroll rejection", "/api/enroll", {{"status", 400}, {"body", R"({"error":")" + hostile + R"("})"}},
       {"enroll", "-server", api_, "-state", (tmp_ / "e1.json").string()}, "",
       kPrompt + "request rejected (400): " + shown + "\n"},
      {"status address", "/api/agent/peers",
       {{"status", 200}, {"body", R"({"address":"10.203.0.1\u001b[2J","peers":[{}]})"}}, {"status"},
       "Approved device  at 10.203.0.1" + std::string(R"(\x1b[2J)") +
           "; 1 approved peers. Authenticated control-plane contact succeeded; mesh connectivity is not implied.\n",
       ""},
      {"files-serve banner and listen error", "/api/agent/peers",
       {{"status", 200}, {"body", R"({"address":"10.203.0.1\u001b[2J"})"}},
       {"files-serve", "-root", root, "-allow-device", "d"}, banner, "",
       "listen tcp 10.203.0.1" + std::string(R"(\x1b[2J)") + ":8090: "},
  };
  for (const auto& c : cases) {
    plantIdentity(api_);
    json::object f = c.fault;
    f["path"] = c.path;
    f["times"] = 1;
    fault(f);
    // Every command gets a token on standard input, though only the enroll row expects the prompt.
    // That keeps the loop the same for all rows.
    auto r = agent(c.args, mintToken());
    // A row counts as a success only when both error fields are empty. The files-serve row leaves
    // err empty but sets errStart, so it expects exit code 1.
    EXPECT_EQ(r.exitCode, c.err.empty() && c.errStart.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    } else {
      EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << c.name << ": " << r.err;
    }
    // Checks the raw bytes of both streams, apart from the exact texts above, so a control
    // character is caught even where only the start of the error is compared.
    EXPECT_FALSE(holdsTerminalControl(r.out + r.err)) << c.name;
    admin("DELETE", "/admin/faults");
  }

  // An enrollment answer whose texts hold control characters is refused
  // and leaves no file; clean non-ASCII text is stored and shown as it is.
  const struct {
    const char* name;
    // One text at a time holds a control character. The credential matters most: it is later sent
    // in the Authorization header, where a CR LF pair would begin a header line of its own.
    std::string answer;
    bool ok;
  } answers[] = {
      {"id", R"({"id":"dev\u001b]0;x\u0007","credential":"c","address":"10.203.0.5"})", false},
      {"credential", R"({"id":"dev","credential":"c\r\nX-Evil: 1","address":"10.203.0.5"})", false},
      {"address", R"({"id":"dev","credential":"c","address":"10.203.0.5\u009b2J"})", false},
      {"address DEL", R"({"id":"dev","credential":"c","address":"10.203.0.5\u007f"})", false},
      {"clean", R"({"id":"gerät-1","credential":"c","address":"10.203.0.5"})", true},
  };
  for (const auto& a : answers) {
    const auto state = tmp_ / (std::string("answer-") + a.name + ".json");
    // The faked answer stands in for the real enrollment, so the fields the agent receives are
    // exactly those of the row.
    fault({{"path", "/api/enroll"}, {"status", 200}, {"body", a.answer}, {"times", 1}});
    auto r = agent({"enroll", "-server", api_, "-state", state.string()}, mintToken());
    // The credential "c" is not added to secrets_: TearDown would find that letter in ordinary
    // words such as "device".
    if (a.ok) {
      EXPECT_EQ(r.exitCode, 0) << a.name << ": " << r.err;
      EXPECT_EQ(r.out, "Enrolled pending approval. Approve the device in your dashboard. Private address: 10.203.0.5\n");
      // The id comes back with its "ä" intact, so the refusal is about control characters and not
      // about everything outside ASCII.
      EXPECT_EQ(json::parse(readFile(state)).at("id"), json::value("gerät-1"));
    } else {
      EXPECT_EQ(r.exitCode, 1) << a.name;
      EXPECT_EQ(r.err, kPrompt + "the control plane's enrollment answer holds control characters; nothing was stored\n")
          << a.name;
      EXPECT_EQ(r.out, "") << a.name;
      EXPECT_FALSE(std::filesystem::exists(state)) << a.name;
    }
    admin("DELETE", "/admin/faults");
  }
}

TEST_F(ControlPlane, IdentityProblems) {
  // status and config read the same file but word their errors differently, so each row has both.
  // They agree once the text parses: "null" gives an identity without a server, which then fails
  // the same origin check as a server with a path.
  const struct {
    const char* name;
    const char* text;  // nullptr: no file
    std::string statusErr, configErr;
  } cases[] = {
      {"missing", nullptr, "open " + defaultState() + ": No such file or directory\n", "no device identity; enroll first\n"},
      {"empty", "", "EOF\n", "invalid identity file\n"},
      {"two values", "{} {}", "the JSON text has more after its value\n", "invalid identity file\n"},
      {"null", "null", "server must be an HTTPS origin\n", "server must be an HTTPS origin\n"},
      {"server with a path", R"({"server":"https://127.0.0.1:1/x"})", "server must be an HTTPS origin\n",
       "server must be an HTTPS origin\n"},
  };
  for (const auto& c : cases) {
    // Removing the whole directory gives each row a fresh start and leaves the "missing" row
    // without any file.
    std::filesystem::remove_all(tmp_ / "cfg");
    // A null pointer means no file, while "" still creates an empty one; the two must give
    // different errors.
    if (c.text) {
      std::filesystem::create_directories(tmp_ / "cfg/quorvane");
      writeFile(defaultState(), c.text);
    }
    auto r = agent({"status"});
    EXPECT_EQ(r.err, c.statusErr) << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name;
    r = agent({"config", "-out", (tmp_ / "x.conf").string()});
    EXPECT_EQ(r.err, c.configErr) << c.name;
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "x.conf")) << c.name;
  }
}

TEST_F(ControlPlane, UntrustedCertificate) {
  // Another stand-in's authority does not vouch for this one.
  TempDir other;
  // The second plane makes its own certificate authority in its own directory. Waiting for "ready"
  // matters: without its ca.pem the agent could fail for another reason and the test would prove
  // nothing.
  Child second({testkit::devplaneBin(), "-dir", (other / "plane").string()});
  ASSERT_TRUE(second.waitForOutput("ready\n", std::chrono::seconds(30)));
  plantIdentity(api_);
  // The agent calls the first plane but is given only the second one's authority, so the
  // certificate cannot be verified.
  auto r = agent({"status"}, "", (other / "plane/ca.pem").string());
  EXPECT_EQ(r.err, kCannotReach);
  EXPECT_EQ(r.exitCode, 1);
}

// The core-file limits of a running process, "soft hard" as the kernel
// shows them ("unlimited" or a byte count), or "" when it cannot be read.
std::string coreLimits(pid_t pid) {
  // The label "Max core file size" is 18 characters long, so the words after it are the soft
  // limit, the hard limit and the unit. A line ending in "0  0  bytes" gives "0 0"; the unit is
  // not read.
  std::istringstream text(readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream words(line.substr(18));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST_F(ControlPlane, SilentServerTimesOut) {
  plantIdentity(api_);
  // The delay of 25 seconds is longer than the agent's 20-second limit, so the answer comes too
  // late, yet soon enough that an agent without a limit would receive it and not report
  // kCannotReach.
  fault({{"path", "/api/agent/peers"}, {"status", 200}, {"body", "{}"}, {"delay_ms", 25000}, {"times", 1}});
  const auto before = requests();
  const auto start = std::chrono::steady_clock::now();
  // Started directly and not through agent(), which returns only after the program has ended,
  // because the limits have to be read while it runs.
  Child waiting({testkit::agentBin(), "status"}, env(ca_));
  // While the agent holds its credential and waits, it can leave no core
  // file behind: its core limit is zero.
  for (int i = 0; i < 500 && requests() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above waits until the request has been counted, up to 500 pauses of 20 ms or about 10
  // seconds. By then the agent has loaded and sent its credential, so its limit must already be in
  // force.
  EXPECT_EQ(coreLimits(waiting.pid()), "0 0");
  auto r = waiting.wait(std::chrono::seconds(60));
  // This run bypassed agent(), so its output is recorded by hand for the search in TearDown.
  outputs_.push_back(r.out);
  outputs_.push_back(r.err);
  // Measured from before the program was started, so it includes the start-up time. The lower
  // bound of 19.5 seconds leaves half a second of slack below the limit.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.err, kCannotReach);
  EXPECT_EQ(r.exitCode, 1);
  // The limit is the whole exchange's 20 seconds, not a shorter one.
  EXPECT_GE(took, std::chrono::milliseconds(19500));
}

}  // namespace
}  // namespace quorvane
