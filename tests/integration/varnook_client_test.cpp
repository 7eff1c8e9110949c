// The client library in process against the emulator, over real HTTPS.
#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "support/emulator.h"
#include "varnook/client.h"
#include "varnook/console.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Emulator;

// The client library keeps its credentials, token, user agent and time limits for the whole
// process, so the tests share them and each one starts from a fresh Init.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = std::make_unique<Emulator>();
    home_ = std::make_unique<testsupport::TempDir>();
    // Whatever the library keeps under HOME goes into a temporary directory and not into that of
    // whoever runs the tests.
    setenv("HOME", home_->path().c_str(), 1);
    for (const char* name : {"VARNOOK_SITE", "VARNOOK_CA_FILE"}) setenv(name, emulator_->get(name).c_str(), 1);
    // Short limits let the hanging-server cases of ConnectivityTexts finish within their bound of
    // 4 seconds.
    varnook::SetTimeLimitsForTesting(1000ms, 1000ms, 2000ms, 2000ms);
  }
  static void TearDownTestSuite() {
    emulator_.reset();
    home_.reset();
  }
  void SetUp() override {
    // ConnectivityTexts points this variable elsewhere, so each test sets it again. Init needs the
    // faults off, and the log is cleared after it because its token exchange is a request too. If
    // Init fails, the fatal assertion skips the test body.
    setenv("VARNOOK_SITE", emulator_->get("VARNOOK_SITE").c_str(), 1);
    emulator_->Normal();
    ASSERT_EQ(varnook::Init(id(), secret()), "");
    emulator_->ClearRequests();
  }
  static std::string id() { return emulator_->get("EMULATOR_CLIENT_ID"); }
  static std::string secret() { return emulator_->get("EMULATOR_CLIENT_SECRET"); }
  // Requests seen since the last clear, as "METHOD path" lines.
  static std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& r : emulator_->Requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
  static std::string header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
      if (h[0].get<std::string>() == name) return h[1];
    return "<absent>";
  }
  // Returns the name the emulator reports for the console. Seeding leaves no trace in the request
  // log, which the tests that seed first and then expect exactly one request depend on.
  static std::string seed(const json& console) { return emulator_->SeedConsole(console)["container_name"]; }

  static std::unique_ptr<Emulator> emulator_;
  static std::unique_ptr<testsupport::TempDir> home_;
};
std::unique_ptr<Emulator> ClientTest::emulator_;
std::unique_ptr<testsupport::TempDir> ClientTest::home_;

TEST_F(ClientTest, InitOutcomesAndTheRecordLeftBehind) {
  struct Case {
    std::string name, fault, client_secret;
    bool ok, has_token;
  } cases[] = {
      {"success", "normal", secret(), true, true},
      {"refused credentials", "normal", "wrong", false, false},
      {"empty credentials", "normal", "", false, false},
      {"service down", "refuse", secret(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_->Fault({{"action", c.fault}});
    // Set before Init to show that Init puts the default agent back, even when it fails.
    varnook::SetUserAgent("program agent");
    const Error err = varnook::Init(id(), c.client_secret);
    EXPECT_EQ(err.empty(), c.ok) << err;
    if (c.name != "service down" && !c.ok) {
      EXPECT_EQ(err, "Not Authorized");
    }
    // Init does not give a failed connection the short text that Console::Status gives for the
    // same fault in ConnectivityTexts.
    if (c.name == "service down") {
      EXPECT_NE(err, "Connection Refused");  // unclassified
    }
    // The record is replaced even by a failed Init: it then holds the credentials just tried and
    // no token, so the token from SetUp must not survive.
    const auto client = varnook::GetClient();
    EXPECT_EQ(client.ClientId, id());
    EXPECT_EQ(client.ClientSecret, c.client_secret);
    EXPECT_EQ(!client.Token.empty(), c.has_token);
    EXPECT_EQ(client.UserAgent, varnook::default_user_agent);
    emulator_->Normal();
  }
}

TEST_F(ClientTest, SendWithoutPayloadStillNamesItsContentType) {
  const std::string console = seed({{"state", "running"}});
  varnook::SetUserAgent("agent/1");
  auto status = varnook::ApiRequest{"POST", "/consoles/" + console + "/start", "", 0s}.Send();
  ASSERT_TRUE(status.ok()) << status.err;
  const auto requests = emulator_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/consoles/" + console + "/start");
  EXPECT_EQ(requests[0]["body_length"], 0);
  std::vector<std::string> names;
  for (const auto& h : requests[0]["headers"])
    if (h[0] == "Content-Type" || h[0] == "Authorization" || h[0] == "User-Agent") names.push_back(h[0]);
  // Comparing the whole list checks order as well as count, so a header sent twice would fail
  // here.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Authorization", "User-Agent"}));
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer " + varnook::GetClient().Token);
  EXPECT_EQ(header(requests[0], "User-Agent"), "agent/1");
}

TEST_F(ClientTest, ExpiredTokenIsRenewedOnceAndTheSameBodySentAgain) {
  const std::string console = seed({{"state", "running"}});
  const std::string old_token = varnook::GetClient().Token;
  // Runs after Init, so the library still holds a token that the emulator now refuses.
  emulator_->Fault({{"action", "expire_tokens"}});
  const std::string payload = R"({"commands":"echo renewed"})";
  auto answer = varnook::ApiRequest{"POST", "/consoles/" + console + "/exec", payload, 0s}.Send();
  ASSERT_TRUE(answer.ok()) << answer.err;
  EXPECT_NE(answer.value.find("renewed"), std::string::npos) << answer.value;
  const std::string exec = "POST /api/consoles/" + console + "/exec";
  // The refused request, one exchange, then the same request again. Index 1 in the log is the
  // exchange, so the bodies and tokens compared below are at 0 and 2.
  EXPECT_EQ(seen(), (std::vector<std::string>{exec, "POST /oauth/token", exec}));
  const auto requests = emulator_->Requests();
  EXPECT_EQ(requests[0]["body"], payload);
  EXPECT_EQ(requests[2]["body"], payload);
  const std::string new_token = varnook::GetClient().Token;
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer " + old_token);
  EXPECT_EQ(header(requests[2], "Authorization"), "Bearer " + new_token);
}

// The refusal came from a service that answers by now: an exchange that found no answer in
// time a moment ago is no reason not to renew (the mount's probe at its end would otherwise
// take the service for silent, and leave its recorded changes unsent).
TEST_F(ClientTest, ARefusedTokenIsRenewedRightAfterAnExchangeFoundNoAnswerInTime) {
  const std::string console = seed({{"state", "running"}});
  net::Response silent;
  silent.failure = net::FailureKind::HeadersTimeout;
  silent.failure_text = "Client Timeout";
  varnook::NoteExchangeFailure(silent);
  // Fatal, because without the remembered timeout the rest could pass without testing the case.
  ASSERT_FALSE(varnook::RecentExchangeTimeout().empty());
  emulator_->Fault({{"action", "expire_tokens"}});
  varnook::Console probed;
  probed.containerName = console;
  const auto status = probed.Status();
  varnook::NoteExchangeFailure(net::Response{});  // forgets it for the tests after this one
  EXPECT_TRUE(status.ok()) << status.err;
  const std::string asked = "GET /api/consoles/" + console + "/status";
  EXPECT_EQ(seen(), (std::vector<std::string>{asked, "POST /oauth/token", asked}));
}

TEST_F(ClientTest, StatusAnswers) {
  const std::string console = seed({{"state", "running"}});
  const std::string start = "/consoles/" + console + "/start";
  // In the first two rows the path pattern decides: .* also hits /oauth/token, so the renewal
  // itself gets a 401, while ^/api/ lets the renewal through and refuses the request both times.
  // That second 401 is handed back as an ordinary answer with an empty err, and there is no third
  // try.
  struct Case {
    std::string name;
    json fault;
    std::string endpoint, err;
    std::vector<std::string> requests;  // paths below /api, "token" for an exchange
  } cases[] = {
      {"renewal refused", {{"action", "status"}, {"status", 401}, {"path", ".*"}}, start, "Token not Renewed",
       {"/api" + start, "/oauth/token"}},
      {"second answer 401 is returned", {{"action", "status"}, {"status", 401}, {"path", "^/api/"}}, start, "",
       {"/api" + start, "/oauth/token", "/api" + start}},
      {"quota", {{"action", "exhaust_quota"}}, start, "Usage Exceeded", {"/api" + start}},
      {"unknown console", {{"action", "normal"}}, "/consoles/no-such-console/start", "Not Found",
       {"/api/consoles/no-such-console/start"}},
      {"server error", {{"action", "status"}, {"status", 500}, {"path", "/start$"}, {"body", "oops"}}, start, "",
       {"/api" + start}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have changed the token, so each one begins with a new one. The log is
    // cleared afterwards to keep this exchange out of the expected list.
    ASSERT_EQ(varnook::Init(id(), secret()), "");
    const std::string token = varnook::GetClient().Token;
    emulator_->ClearRequests();
    emulator_->Fault(c.fault);
    auto answer = varnook::ApiRequest{"POST", c.endpoint, "", 0s}.Send();
    EXPECT_EQ(answer.err, c.err);
    // This status has no text of its own in Send: err stays empty and the body becomes the value.
    if (c.name == "server error") {
      EXPECT_EQ(answer.value, "oops");
    }
    // Full paths in the order sent, /api included, so a renewal shows up as /oauth/token at its
    // place.
    std::vector<std::string> paths;
    for (const auto& r : emulator_->Requests()) paths.push_back(r["path"]);
    EXPECT_EQ(paths, c.requests);
    // A failed renewal must leave the old token in the record.
    if (c.err == "Token not Renewed") {
      EXPECT_EQ(varnook::GetClient().Token, token);
    }
    emulator_->Normal();
  }
}

TEST_F(ClientTest, ConnectivityTexts) {
  const std::string console = seed({{"state", "running"}});
  // An empty site leaves the emulator's address in place. The .invalid domain is reserved, so that
  // name does not resolve and its case needs no fault.
  struct Case {
    std::string fault, site, err;
  } cases[] = {
      {"refuse", "", "Connection Refused"},
      {"hang", "", "Client Timeout"},
      {"hang_handshake", "", "TLS Handshake Timeout"},
      {"normal", "https://name.invalid", "Host not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + " " + c.site);
    emulator_->Fault({{"action", c.fault}});
    // Changed after Init, so the case works only if the address is read from the environment when
    // the request is made.
    if (!c.site.empty()) setenv("VARNOOK_SITE", c.site.c_str(), 1);
    const auto begun = std::chrono::steady_clock::now();
    auto console_status = varnook::Console{};
    console_status.containerName = console;
    auto answer = console_status.Status();
    EXPECT_EQ(answer.err, c.err);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
    setenv("VARNOOK_SITE", emulator_->get("VARNOOK_SITE").c_str(), 1);
    emulator_->Normal();
  }
}

TEST_F(ClientTest, UploadSendsTheFormAsPassed) {
  const std::string console = seed({{"state", "running"}});
  testsupport::TempDir work;
  const std::string local = work.path() + "/sub dir/notes.txt";
  std::filesystem::create_directories(work.path() + "/sub dir");
  testsupport::WriteFile(local, "line one\nline two\n");

  varnook::Console c;
  c.containerName = console;
  auto answer = c.UploadFile(local, "docs/notes.txt");
  ASSERT_TRUE(answer.ok()) << answer.err;
  const auto requests = emulator_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/consoles/" + console + "/upload_file");
  ASSERT_EQ(requests[0]["multipart"].size(), 2u);
  EXPECT_EQ(requests[0]["multipart"][0]["name"], "file");
  EXPECT_EQ(requests[0]["multipart"][0]["filename"], local);
  EXPECT_EQ(requests[0]["multipart"][0]["content_type"], "application/octet-stream");
  EXPECT_EQ(requests[0]["multipart"][1]["name"], "path");
  EXPECT_EQ(testsupport::ReadFile(emulator_->console_dir(console) + "/docs/notes.txt"), "line one\nline two\n");
  EXPECT_EQ(header(requests[0], "Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);

  emulator_->ClearRequests();
  // The file is opened before anything is sent, so the error carries the path and the system's
  // reason, and the log stays empty.
  auto missing = c.UploadFile(work.path() + "/absent", "x");
  EXPECT_EQ(missing.err, "open " + work.path() + "/absent: No such file or directory");
  EXPECT_TRUE(emulator_->Requests().empty());
}

TEST_F(ClientTest, ConsoleResource) {
  const std::string console = seed({{"title", "My title"}, {"container_type", "ruby"}, {"state", "stopped"}});
  auto got = varnook::GetConsole(console);
  ASSERT_TRUE(got.ok()) << got.err;
  const varnook::Console& c = got.value;
  EXPECT_EQ(c.ContainerName(), console);
  EXPECT_EQ(c.Title(), "My title");
  EXPECT_EQ(c.ContainerType(), "ruby");
  EXPECT_NE(c.id, 0);
  EXPECT_EQ(c.isHeadless, "");

  // The state has to come from the console on each call: the same const object gives stopped
  // before Start and running after it.
  EXPECT_EQ(c.Status().value, "stopped");
  EXPECT_EQ(c.Start(), "");
  EXPECT_EQ(c.Status().value, "running");
  EXPECT_EQ(c.ConnectClient(), "");
  EXPECT_EQ(c.DisconnectClient(), "");

  auto exec = c.Exec("printf 'a \"quoted\" \\\\ word' > f.txt; cat f.txt");
  ASSERT_TRUE(exec.ok()) << exec.err;
  ASSERT_EQ(exec.value.size(), 1u);
  EXPECT_EQ(exec.value[0].result.find("a \"quoted\" \\ word") != std::string::npos, true) << exec.value[0].result;
  auto read = c.ReadFile("f.txt");
  EXPECT_EQ(read.value, "a \"quoted\" \\ word");
  auto found = c.Search("f.txt");
  ASSERT_TRUE(found.ok()) << found.err;
  ASSERT_FALSE(found.value.empty());
  EXPECT_EQ(found.value[0].Name, "f.txt");

  EXPECT_EQ(c.Stop(), "");
  EXPECT_EQ(c.Remove(), "");
  EXPECT_EQ(varnook::GetConsole(console).err, "Not Found");
  // Put into the URL raw, this name would read as the path a/b with the query c. It must be
  // reported as an unknown console, like the removed one.
  EXPECT_EQ(varnook::GetConsole("a/b?c").err, "Not Found");
}

}  // namespace
