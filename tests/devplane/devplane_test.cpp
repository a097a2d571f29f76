// Whole-program tests of quorvane-devplane: real TLS, real sockets, curl as
// an independent client.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>

#include "tests/testkit/plane.hpp"
#include "tests/testkit/built_paths.hpp"

namespace quorvane::devplane::test {
namespace {

namespace json = boost::json;
using testkit::readFile;

// Two different well-formed keys, so that two devices can be enrolled side by side.
const std::string kKeyA = "SZNkwSyvvkJTDnu6Un59WQScNiU8fqoSrSyi8hgTFHM=";
const std::string kKeyB = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

// Name and key go into the JSON unescaped, so neither may contain a quote or a backslash.
std::string enrollBody(const std::string& name, const std::string& key) {
  return R"({"endpoint":"","name":")" + name + R"(","public_key":")" + key + R"("})";
}

TEST(DevplaneTest, PrintsStartLinesAndWritesCertificates) {
  testkit::Plane s;
  ASSERT_TRUE(s.ready()) << s.child().err();
  // The ports differ from run to run and are matched as digits. regex_match needs the whole output
  // to fit, so a missing, extra or reordered line fails.
  std::regex lines("api https://127\\.0\\.0\\.1:[0-9]+\nadmin http://127\\.0\\.0\\.1:[0-9]+\n"
                   "public http://127\\.0\\.0\\.1:[0-9]+\nca " + s.ca() + "\nready\n");
  EXPECT_TRUE(std::regex_match(s.child().out(), lines)) << s.child().out();

  // The spare leaf verifies against the written CA; its key is owner-only.
  auto verify = testkit::runProcess({"/usr/bin/openssl", "verify", "-CAfile", s.ca(),
                                     (s.dir() / "local.pem").string()});
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  struct stat st {};
  ASSERT_EQ(::stat((s.dir() / "local-key.pem").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(readFile(s.dir() / "local-key.pem").find("PRIVATE KEY"), std::string::npos);
  // The CA key is never written anywhere in the directory.
  for (const auto& e : std::filesystem::directory_iterator(s.dir())) {
    // The one file that may hold a private key. Every other file in the directory is searched for
    // the PEM marker.
    if (e.path().filename() == "local-key.pem") continue;
    EXPECT_EQ(readFile(e.path()).find("PRIVATE KEY"), std::string::npos) << e.path();
  }

  // SIGTERM has to end the program through its own shutdown: exit code 0 and nothing on standard
  // error.
  s.child().signal(SIGTERM);
  auto end = s.child().wait();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.err, "");

  // An interrupt right after "ready" also ends it cleanly.
  testkit::Plane quick;
  ASSERT_TRUE(quick.ready());
  // Sent without any request in between, so the signal must already be handled when "ready" is
  // printed.
  quick.child().signal(SIGINT);
  EXPECT_EQ(quick.child().wait().exitCode, 0);
}

// The steps build on each other: the token is spent by the first device, the refusals need that
// device still pending, and the peer lists need both approvals.
TEST(DevplaneTest, EnrollIsSingleUseAndPeersFollowApproval) {
  testkit::Plane s;
  ASSERT_TRUE(s.ready()) << s.child().err();
  std::string token = s.mintToken();
  // 32 bytes take 43 characters in Base64 without padding (256 bits at 6 per character, rounded
  // up).
  ASSERT_EQ(token.size(), 43u);

  // A bad key is refused without spending the token.
  auto bad = s.apiCall("POST", "/api/enroll", token, enrollBody("a", "c2hvcnQ="));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(json::parse(bad.body).as_object().contains("error")) << bad.body;

  // The same token as in the refused attempt: that it works here is the proof that the bad key did
  // not spend it.
  auto first = s.apiCall("POST", "/api/enroll", token, enrollBody("laptop", kKeyA));
  ASSERT_EQ(first.status, 200) << first.body;
  auto dev = json::parse(first.body).as_object();
  EXPECT_EQ(dev.at("address").as_string(), "10.203.0.2");
  std::string idA(dev.at("id").as_string()), credA(dev.at("credential").as_string());
  EXPECT_EQ(credA.size(), 43u);
  // The Base64url alphabet: '-' and '_' in place of '+' and '/', and no '=' padding.
  EXPECT_EQ(credA.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // The bearer is sent as given, whatever kind of secret the path expects. A token and a
  // credential are therefore also tried in each other's place, and a used token must get the same
  // answer as an unknown one.
  struct Refusal {
    const char* what;
    std::string method, path, bearer, body;
    int status;
    std::string answer;
  } refusals[] = {
      {"used token", "POST", "/api/enroll", token, enrollBody("again", kKeyB), 401,
       R"({"error":"invalid or used enrollment token"})"},
      {"unknown token", "POST", "/api/enroll", std::string(43, 'A'), enrollBody("x", kKeyB), 401,
       R"({"error":"invalid or used enrollment token"})"},
      {"credential as token", "POST", "/api/enroll", credA, enrollBody("x", kKeyB), 401,
       R"({"error":"invalid or used enrollment token"})"},
      {"pending device", "GET", "/api/agent/peers", credA, "", 403,
       R"({"error":"device is pending approval"})"},
      {"unknown credential", "GET", "/api/agent/peers", token, "", 401,
       R"({"error":"invalid credential"})"},
      {"credential prefix", "GET", "/api/agent/peers", credA.substr(0, 42), "", 401,
       R"({"error":"invalid credential"})"},
      {"unknown path", "GET", "/api/other", credA, "", 404, R"({"error":"not found"})"},
  };
  // Has to run before the approval below, or the pending case would get a peer list instead of
  // 403.
  for (const auto& r : refusals) {
    auto got = s.apiCall(r.method, r.path, r.bearer, r.body);
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(got.body, r.answer) << r.what;
  }

  // Second device, approved at a chosen address; an extra peer for everyone.
  auto second = s.apiCall("POST", "/api/enroll", s.mintToken(),
                          R"({"endpoint":"192.0.2.7:51820","name":"desk","public_key":")" + kKeyB + "\"}");
  ASSERT_EQ(second.status, 200) << second.body;
  auto devB = json::parse(second.body).as_object();
  // The address right after the first device's: the refused enrollments above used up none, and
  // they did not claim key B either.
  EXPECT_EQ(devB.at("address").as_string(), "10.203.0.3");
  std::string idB(devB.at("id").as_string()), credB(devB.at("credential").as_string());
  EXPECT_NE(idA, idB);

  // Approved without a body, the device keeps the address it got at enrollment. The peer list
  // below still shows 10.203.0.2.
  EXPECT_EQ(s.adminCall("POST", "/admin/devices/" + idA + "/approve").status, 200);
  auto approveB = s.adminCall("POST", "/admin/devices/" + idB + "/approve", R"({"address":"10.203.7.9"})");
  EXPECT_EQ(approveB.status, 200);
  EXPECT_EQ(s.adminCall("POST", "/admin/devices/nope/approve").status, 404);
  // An extra peer is no enrolled device: its id and address come from the request, and its key "k"
  // is taken although enrollment refuses malformed keys.
  EXPECT_EQ(s.adminCall("POST", "/admin/peers",
                        R"({"id":"ext-1","name":"gw","public_key":"k","address":"10.203.9.1","endpoint":"198.51.100.1:51820"})")
                .status,
            200);

  auto peersA = s.apiCall("GET", "/api/agent/peers", credA);
  EXPECT_EQ(peersA.status, 200);
  // Compared as text, which also fixes the order of the fields and of the peers: the other device
  // first, then the extra peer. The asking device itself is not listed.
  EXPECT_EQ(peersA.body,
            R"({"address":"10.203.0.2","peers":[{"id":")" + idB +
                R"(","name":"desk","public_key":")" + kKeyB +
                R"(","address":"10.203.7.9","endpoint":"192.0.2.7:51820"},)"
                R"({"id":"ext-1","name":"gw","public_key":"k","address":"10.203.9.1","endpoint":"198.51.100.1:51820"}]})");
  auto peersB = json::parse(s.apiCall("GET", "/api/agent/peers", credB).body).as_object();
  EXPECT_EQ(peersB.at("address").as_string(), "10.203.7.9");
  // Device A and the extra peer; B does not see itself.
  ASSERT_EQ(peersB.at("peers").as_array().size(), 2u);
  EXPECT_EQ(peersB.at("peers").as_array()[0].as_object().at("id").as_string(), idA);

  // The device listing carries no credentials.
  auto devices = s.adminCall("GET", "/admin/devices");
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(devices.body.find(credA), std::string::npos);
  // Two, not three: the extra peer is not listed as a device.
  EXPECT_EQ(json::parse(devices.body).as_array().size(), 2u);
}

TEST(DevplaneTest, ReusedConnectionCountsOneHandshakeAndRecordsTheRequest) {
  testkit::Plane s;
  ASSERT_TRUE(s.ready()) << s.child().err();
  // Both URLs go to a single curl process, which keeps the connection open between them. That
  // gives one handshake for two requests.
  auto r = s.curl({"-H", "Authorization: Bearer abc", "-H", "X-Probe: 1", s.api() + "/api/agent/peers",
                   s.api() + "/api/agent/peers?x=1"});
  EXPECT_EQ(r.status, 401);
  auto st = s.stats();
  EXPECT_EQ(st.at("handshakes").as_int64(), 1);
  EXPECT_EQ(st.at("requests").as_int64(), 2);
  auto last = st.at("last_request").as_object();
  EXPECT_EQ(last.at("method").as_string(), "GET");
  // The record holds the later of the two requests, with its query string.
  EXPECT_EQ(last.at("path").as_string(), "/api/agent/peers?x=1");
  EXPECT_EQ(last.at("headers").as_object().at("X-Probe").as_string(), "1");

  // The name holds characters that some JSON writers escape, so the recorded body has to come back
  // exactly as it was sent.
  std::string body = R"({"endpoint":"","name":"<&>","public_key":")" + kKeyA + "\"}";
  // The token was never minted, and the answer does not matter here: a request is recorded whether
  // or not it is accepted.
  s.apiCall("POST", "/api/enroll", "tok", body);
  st = s.stats();
  // This call came over a new connection, so the count goes from 1 to 2.
  EXPECT_EQ(st.at("handshakes").as_int64(), 2);
  last = st.at("last_request").as_object();
  EXPECT_EQ(last.at("method").as_string(), "POST");
  EXPECT_EQ(last.at("body").as_string(), body);
  EXPECT_EQ(last.at("headers").as_object().at("Content-Type").as_string(), "application/json");
  EXPECT_EQ(last.at("headers").as_object().at("Authorization").as_string(), "Bearer tok");
}

// The requests to the peers path carry no credential, so 401 is its normal answer and marks that
// no fault is active.
TEST(DevplaneTest, FaultsReplaceAnswersForTheirPath) {
  testkit::Plane s;
  ASSERT_TRUE(s.ready()) << s.child().err();
  const std::string peers = s.api() + "/api/agent/peers";

  // A one-shot redirect, then the normal answer again.
  ASSERT_EQ(s.adminCall("POST", "/admin/faults",
                        R"({"path":"/api/agent/peers","status":302,"headers":{"Location":"https://example.invalid/"},"body":"{\"error\":\"moved\"}","times":1})")
                .status,
            200);
  auto redirected = s.curl({peers});
  EXPECT_EQ(redirected.status, 302);
  EXPECT_NE(redirected.headers.find("Location: https://example.invalid/\r\n"), std::string::npos);
  EXPECT_EQ(redirected.body, R"({"error":"moved"})");
  // The fault had "times":1 and the request before used it up.
  EXPECT_EQ(s.curl({peers}).status, 401);

  // A padded body of exactly the requested size, until cleared.
  ASSERT_EQ(s.adminCall("POST", "/admin/faults",
                        R"({"path":"/api/agent/peers","status":200,"pad_bytes":1048576,"times":0})")
                .status,
            200);
  // Two rounds, because "times":0 must keep the fault in place after its first use.
  for (int i = 0; i < 2; ++i) {
    auto padded = s.curl({peers});
    EXPECT_EQ(padded.status, 200);
    // The padding plus the JSON around it: 31 characters up to the opening quote of the pad and 2
    // for the closing quote and brace.
    ASSERT_EQ(padded.body.size(), 1048576u + 33u);
    EXPECT_EQ(padded.body.substr(0, 31), R"({"address":"10.203.0.9","pad":")");
    EXPECT_EQ(padded.body.substr(padded.body.size() - 3), "x\"}");
  }
  EXPECT_EQ(s.adminCall("DELETE", "/admin/faults").status, 200);
  EXPECT_EQ(s.curl({peers}).status, 401);

  // A request held back does not hold back others: the delayed one runs
  // into curl's limit while a second connection is answered.
  ASSERT_EQ(s.adminCall("POST", "/admin/faults",
                        R"({"path":"/api/enroll","status":200,"body":"{}","delay_ms":25000})")
                .status,
            200);
  // Runs beside the test instead of being waited for, so that another request can be made before
  // it ends.
  testkit::Child slow({"/usr/bin/curl", "-sS", "--cacert", s.ca(), "--max-time", "1", "-X", "POST",
                       s.api() + "/api/enroll"});
  EXPECT_EQ(s.curl({peers}).status, 401);
  // The wait is shorter than the fault's 25 s delay, so the child can only end in time through
  // curl's own 1 s limit.
  auto slowEnd = slow.wait(std::chrono::seconds(20));
  EXPECT_EQ(slowEnd.exitCode, 28) << slowEnd.err;  // curl: operation timed out

  // Each body breaks one rule: a status out of range, a space in a header name, a line break in a
  // header value, a path without its leading slash, a negative size, and no JSON at all. A line
  // break let through would start a new header line in the answer.
  struct BadFault {
    const char* body;
  } bad[] = {{R"({"path":"/x","status":42})"},
             {R"({"path":"/x","status":200,"headers":{"Bad Name":"v"}})"},
             {R"({"path":"/x","status":200,"headers":{"X":"a\r\nb"}})"},
             {R"({"path":"x","status":200})"},
             {R"({"path":"/x","status":200,"pad_bytes":-1})"},
             {R"(not json)"}};
  for (const auto& b : bad) EXPECT_EQ(s.adminCall("POST", "/admin/faults", b.body).status, 400) << b.body;
}

TEST(DevplaneTest, AStateFileCarriesInventoryAndCertificatesOverAKill) {
  // Plane is started with a state file here, which the restart below picks up again.
  testkit::Plane s(true);
  ASSERT_TRUE(s.ready()) << s.child().err();
  auto enrolled = s.apiCall("POST", "/api/enroll", s.mintToken(), enrollBody("laptop", kKeyA));
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  auto dev = json::parse(enrolled.body).as_object();
  const std::string id(dev.at("id").as_string()), cred(dev.at("credential").as_string());
  s.approve(id);
  // Minted before the kill and left unspent, to be used only after the restart.
  const std::string spare = s.mintToken();
  const std::string ca = readFile(s.ca());
  struct stat st {};
  ASSERT_EQ(::stat(s.stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SIGKILL leaves no chance to save on the way out, so whatever was answered before it must
  // already be in the file.
  ASSERT_TRUE(s.restart()) << s.child().err();  // SIGKILL, then the same ports and files
  EXPECT_EQ(readFile(s.ca()), ca) << "the same authority, so clients keep trusting it";
  EXPECT_EQ(s.apiCall("GET", "/api/agent/peers", cred).status, 200) << "the approved device";
  auto next = s.apiCall("POST", "/api/enroll", spare, enrollBody("phone", kKeyB));
  ASSERT_EQ(next.status, 200) << "the unused token" << next.body;
  EXPECT_EQ(json::parse(next.body).at("id").as_string(), "dev-2");
  EXPECT_EQ(json::parse(next.body).at("address").as_string(), "10.203.0.3");

  // A state file the stand-in did not write is refused with one sentence.
  testkit::TempDir other;
  // The first is not complete JSON. The second parses, but its two sections are empty, so valid
  // syntax alone is not enough.
  for (const std::string bad : {"{", R"({"certificates":{},"inventory":{}})"}) {
    testkit::writeFile(other / "bad.json", bad);
    auto r = testkit::runProcess({testkit::devplaneBin(), "-dir", (other / "d").string(), "-state",
                                  (other / "bad.json").string()});
    EXPECT_EQ(r.exitCode, 1) << bad;
    EXPECT_EQ(r.err, "the state file " + (other / "bad.json").string() + " is damaged.\n") << bad;
  }
}

TEST(DevplaneTest, StartupFailuresExitOneWithOneSentence) {
  testkit::Plane running;
  ASSERT_TRUE(running.ready());
  std::string busyPort = running.api().substr(running.api().rfind(':') + 1);
  testkit::TempDir dir;
  // A plain file used as a parent directory below. Creating something under it fails whatever
  // rights the test runs with, which a permission bit would not ensure for root.
  testkit::writeFile(dir / "file", "x");
  // The message is only the beginning of the expected line; what follows it is not checked.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"port in use", {"-dir", (dir / "ok").string(), "-port", busyPort}, "cannot listen on 127.0.0.1:" + busyPort},
      {"dir not writable", {"-dir", (dir / "file" / "sub").string()}, "cannot write "},
      {"bad listen", {"-dir", (dir / "ok").string(), "-listen", "localhost"}, "-listen must be an IP address"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testkit::devplaneBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A program that started after all would keep serving, so the time limit is what ends that
    // run.
    auto r = testkit::runProcess(argv, {}, {}, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, 1) << c.what;
    // No start line may have been printed, so nobody waiting for "ready" is misled by a failed
    // start.
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(r.err.starts_with(c.message)) << c.what << ": " << r.err;
    // Exactly one line break: one sentence, with no second message after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what;
  }
}

// Usage errors exit 2 before anything is bound or written; the parser is the
// agent's own, so its messages and listing are the agent's.
TEST(DevplaneTest, UsageErrorsExitTwo) {
  testkit::TempDir dir;
  const std::string ok = (dir / "ok").string();
  // Only the first line of standard error is compared, since a listing of the options may follow
  // it. The help case expects its listing there too, but with exit code 0.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string firstLine;
  } cases[] = {
      {"no -dir", {}, 2, "-dir is required."},
      {"port too large", {"-dir", ok, "-port", "65536"}, 2, "-port must be a number from 0 to 65535."},
      {"negative admin port", {"-dir", ok, "-admin-port=-1"}, 2, "-admin-port must be a number from 0 to 65535."},
      {"public port too large", {"-dir", ok, "-public-port", "70000"}, 2, "-public-port must be a number from 0 to 65535."},
      {"port not a number", {"-dir", ok, "-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error"},
      {"unknown option", {"-dir", ok, "-bogus", "1"}, 2, "flag provided but not defined: -bogus"},
      {"stray word", {"-dir", ok, "extra"}, 2, "unexpected argument extra."},
      {"value missing", {"-dir"}, 2, "flag needs an argument: -dir"},
      {"help", {"-h"}, 0, "Usage of quorvane-devplane:"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testkit::devplaneBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testkit::runProcess(argv, {}, {}, std::chrono::seconds(20));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    // Without a line break find gives npos, and substr then takes the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine) << c.what << ": " << r.err;
  }
  // Nearly every case names this directory, and none may have created it: the arguments are
  // checked before anything is written.
  EXPECT_FALSE(std::filesystem::exists(ok));
}

}  // namespace
}  // namespace quorvane::devplane::test
