// Contract of the emulator's service port: tokens, the console API, its errors
// and the persistence of its state.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/emulator.h"

using nlohmann::json;
using testsupport::Emulator;
using testsupport::EmulatorOptions;
using testsupport::HttpAnswer;

namespace {

// Checks the service port as a client meets it: token exchange, console API, injected faults,
// request log, malformed input and what survives a restart. The ServiceTest tests share one
// emulator, so SetUp first calls Normal to end a fault left by an earlier test, and only then asks
// for a token, which that fault might have spoiled. Consoles pile up across tests, so these look
// for their own id and do not count the list. The options and restart tests start their own
// emulators. Parse reports a transport error and turns a body that is not JSON into a discarded
// value.
json Parse(const HttpAnswer& a) {
  EXPECT_EQ(a.error, "");
  return json::parse(a.body, nullptr, false);
}

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new Emulator(); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    emulator_->Normal();
    token_ = emulator_->Token();
  }
  // With no fields given the emulator picks the name, so the id is taken from its answer; this
  // gives a test a console of its own on the shared emulator.
  std::string Seed(const json& fields = json::object()) {
    return emulator_->SeedConsole(fields)["container_name"].get<std::string>();
  }
  static Emulator* emulator_;
  std::string token_;
};
Emulator* ServiceTest::emulator_ = nullptr;

TEST_F(ServiceTest, TokenExchangeAnswersABearerTokenForTheRightCredentials) {
  const std::string id = emulator_->get("EMULATOR_CLIENT_ID"), secret = emulator_->get("EMULATOR_CLIENT_SECRET");
  // Credentials are accepted as JSON and as a form. Empty ones and a missing body get the same 401
  // as wrong ones, not a complaint about the format.
  struct Case {
    const char* what;
    std::string body;
    long status;
  } cases[] = {
      {"right credentials", json{{"grant_type", "client_credentials"}, {"client_id", id}, {"client_secret", secret}}.dump(), 200},
      {"form-encoded credentials", "grant_type=client_credentials&client_id=" + id + "&client_secret=" + secret, 200},
      {"wrong secret", json{{"grant_type", "client_credentials"}, {"client_id", id}, {"client_secret", "x"}}.dump(), 401},
      {"wrong id", json{{"grant_type", "client_credentials"}, {"client_id", "x"}, {"client_secret", secret}}.dump(), 401},
      {"empty credentials", json{{"grant_type", "client_credentials"}, {"client_id", ""}, {"client_secret", ""}}.dump(), 401},
      {"no body", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpAnswer a = emulator_->Call("POST", "/oauth/token", c.body);
    EXPECT_EQ(a.status, c.status);
    // For refused rows the status is the whole contract; the members below exist only in a granted
    // answer.
    if (c.status != 200) continue;
    json j = Parse(a);
    ASSERT_TRUE(j["access_token"].is_string());
    EXPECT_EQ(j["access_token"].get<std::string>().size(), 64u);
    EXPECT_EQ(j["token_type"], "bearer");
    EXPECT_TRUE(j["expires_in"].is_number_integer());
    EXPECT_TRUE(j["created_at"].is_number_integer());
  }
}

// Every API endpoint, with a console that exists.
struct Endpoint {
  const char* method;
  std::string path;  // CONSOLE stands for the console id
  std::string body;
};
// The upload_file row has no body, so its 401, 404 and 429 also show that token, quota and console
// are checked before the body. DELETE stands last, so if it were let through by mistake the other
// rows would already have had their console.
std::vector<Endpoint> Endpoints() {
  return {{"GET", "/api/consoles/all.json", ""},
          {"GET", "/api/consoles/all", ""},
          {"POST", "/api/consoles", R"({"console":{"container_type":"bash","title":"t"}})"},
          {"GET", "/api/consoles/CONSOLE", ""},
          {"GET", "/api/consoles/CONSOLE/status", ""},
          {"POST", "/api/consoles/CONSOLE/start", ""},
          {"POST", "/api/consoles/CONSOLE/stop", ""},
          {"POST", "/api/consoles/CONSOLE/restart", ""},
          {"POST", "/api/consoles/CONSOLE/connect_client", ""},
          {"POST", "/api/consoles/CONSOLE/disconnect_client", ""},
          {"POST", "/api/consoles/CONSOLE/exec", R"({"commands":"true"})"},
          {"GET", "/api/consoles/CONSOLE/read_file?path=f", ""},
          {"GET", "/api/consoles/CONSOLE/files?path=", ""},
          {"POST", "/api/consoles/CONSOLE/create_folder", R"({"path":"d"})"},
          {"POST", "/api/consoles/CONSOLE/upload_file", ""},
          {"GET", "/api/consoles/CONSOLE/search?term=f", ""},
          {"GET", "/api/container_types.json", ""},
          {"DELETE", "/api/consoles/CONSOLE", ""}};
}

// Replaces the first CONSOLE, 7 characters long, with the id: "/api/consoles/CONSOLE/stop" and
// "c1" give "/api/consoles/c1/stop". A path without the placeholder comes back unchanged.
std::string WithConsole(std::string path, const std::string& console) {
  auto at = path.find("CONSOLE");
  return at == std::string::npos ? path : path.replace(at, 7, console);
}

TEST_F(ServiceTest, EveryEndpointRefusesAMissingWrongOrExpiredTokenAndAnswers429OverQuota) {
  const std::string console = Seed();
  // The order matters: this token is issued before the expiry and `fresh` after it, so one
  // emulator state has both an expired and a valid token. Fetching it later would make the stale
  // checks fail.
  const std::string stale = emulator_->Token();
  emulator_->Fault({{"action", "expire_tokens"}});
  const std::string fresh = emulator_->Token();
  for (const auto& e : Endpoints()) {
    const std::string path = WithConsole(e.path, console);
    SCOPED_TRACE(std::string(e.method) + " " + path);
    // Three ways to be refused: no Authorization header, a token of the right length that was
    // never issued, and one that was valid until the fault. The 64 characters match the length of
    // real tokens, so the second is refused for its value and not its size.
    EXPECT_EQ(emulator_->Call(e.method, path, e.body).status, 401);
    EXPECT_EQ(emulator_->Api(e.method, path, std::string(64, 'a'), e.body).status, 401);
    EXPECT_EQ(emulator_->Api(e.method, path, stale, e.body).status, 401);
  }
  // Set after the token checks, and used with the valid token, so that a 429 can only come from
  // the quota.
  emulator_->Fault({{"action", "exhaust_quota"}});
  for (const auto& e : Endpoints()) {
    const std::string path = WithConsole(e.path, console);
    SCOPED_TRACE(std::string(e.method) + " " + path);
    EXPECT_EQ(emulator_->Api(e.method, path, fresh, e.body).status, 429);
  }
  // Lifting the fault is enough: the same token works again without a new exchange.
  emulator_->Normal();
  EXPECT_EQ(emulator_->Api("GET", "/api/consoles/all.json", fresh).status, 200);
}

TEST_F(ServiceTest, EveryConsoleEndpointAnswers404ForAnUnknownConsole) {
  for (const auto& e : Endpoints()) {
    // Rows such as the console list name no console, so there is nothing unknown about them.
    if (e.path.find("CONSOLE") == std::string::npos) continue;
    const std::string path = WithConsole(e.path, "no-such-console");
    SCOPED_TRACE(std::string(e.method) + " " + path);
    EXPECT_EQ(emulator_->Api(e.method, path, token_, e.body).status, 404);
  }
}

TEST_F(ServiceTest, ConsoleLifecycleThroughTheApi) {
  HttpAnswer created = emulator_->Api("POST", "/api/consoles", token_,
                                      R"({"console":{"container_size":"medium","container_type":"python","title":"Demo","hostname":"","current_mode":"draft"}})");
  json c = Parse(created);
  ASSERT_TRUE(c["container_name"].is_string()) << created.body;
  const std::string id = c["container_name"];
  EXPECT_EQ(c["title"], "Demo");
  EXPECT_EQ(c["container_type"], "python");
  EXPECT_EQ(c["url"], emulator_->get("VARNOOK_SHORT_URL") + c["permalink"].get<std::string>());
  // regex_match has to cover the whole text, so the milliseconds and the final Z are required:
  // 2016-11-03T10:11:12.123Z fits, the same time without .123 does not.
  EXPECT_TRUE(std::regex_match(c["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(std::filesystem::is_directory(emulator_->console_dir(id)));

  json list = Parse(emulator_->Api("GET", "/api/consoles/all.json", token_));
  EXPECT_EQ(Parse(emulator_->Api("GET", "/api/consoles/all", token_)), list);
  bool listed = false;
  // Other tests' consoles may be in the list as well, so the new one is searched for by id and no
  // position or count is assumed.
  for (const auto& e : list["consoles"]) listed |= e["container_name"] == id;
  EXPECT_TRUE(listed);

  json one = Parse(emulator_->Api("GET", "/api/consoles/" + id, token_));
  // Checks that the members are present, not what they hold: a null value passes.
  for (const char* key : {"id", "content", "title", "name", "container_name", "container_type", "custom_image",
                          "created_at", "permalink", "url", "embed_url", "terminal_url"})
    EXPECT_TRUE(one["console"].contains(key)) << key;
  EXPECT_EQ(one["console"]["container_name"], id);

  // Asks the service again at each call, so every step sees the current state. The deduced return
  // type is a value, which copies the state out of the parsed answer before that temporary is
  // gone.
  auto status = [&] { return Parse(emulator_->Api("GET", "/api/consoles/" + id + "/status", token_))["state"]["status"]; };
  EXPECT_EQ(status(), "running");  // created started
  // The steps build on each other and must stay in this order: the second stop is there so that
  // restart is tried on a stopped console, and the two client actions then have to leave it
  // running.
  struct Step {
    const char* action;
    const char* state;
  } steps[] = {{"stop", "stopped"}, {"start", "running"}, {"stop", "stopped"}, {"restart", "running"},
               {"connect_client", "running"}, {"disconnect_client", "running"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.action);
    EXPECT_EQ(emulator_->Api("POST", "/api/consoles/" + id + "/" + s.action, token_).status, 200);
    EXPECT_EQ(status(), s.state);
  }

  EXPECT_EQ(emulator_->Api("DELETE", "/api/consoles/" + id, token_).status, 200);
  EXPECT_EQ(emulator_->Api("GET", "/api/consoles/" + id, token_).status, 404);
  // Deleting removes the console's files on the host as well as its entry in the API.
  EXPECT_FALSE(std::filesystem::exists(emulator_->console_dir(id)));
}

TEST_F(ServiceTest, CreateRefusesAnUnknownStackWithoutAConsole) {
  for (const char* body : {R"({"console":{"container_type":"cobol"}})", R"({"title":"no console member"})", "not json"}) {
    SCOPED_TRACE(body);
    // The status is left open; what counts is that nothing in the answer can be taken for a
    // created console. contains() is false for anything but an object, so the checks also hold for
    // an answer that is not JSON.
    json a = Parse(emulator_->Api("POST", "/api/consoles", token_, body));
    EXPECT_FALSE(a.contains("container_name"));
    EXPECT_FALSE(a.contains("url"));
  }
}

TEST_F(ServiceTest, SeededConsoleKeepsTheGivenFields) {
  json seeded = emulator_->SeedConsole({{"container_name", "seeded-one"},
                                        {"title", "Seeded"},
                                        {"container_type", "ruby"},
                                        {"permalink", "perma1"},
                                        {"created_at", "2016-11-03T10:11:12.123Z"},
                                        {"state", "running"}});
  json one = Parse(emulator_->Api("GET", "/api/consoles/seeded-one", token_))["console"];
  // Seeding answers the same object the API later serves, so a test can keep the seeded value and
  // compare against it.
  EXPECT_EQ(one, seeded);
  EXPECT_EQ(one["title"], "Seeded");
  EXPECT_EQ(one["container_type"], "ruby");
  EXPECT_EQ(one["permalink"], "perma1");
  EXPECT_EQ(one["created_at"], "2016-11-03T10:11:12.123Z");
  EXPECT_EQ(Parse(emulator_->Api("GET", "/api/consoles/seeded-one/status", token_))["state"]["status"], "running");
  // A name already in use and one that would climb out of the data directory are both refused, and
  // SeedConsole turns the refusal into an exception.
  EXPECT_THROW(emulator_->SeedConsole({{"container_name", "seeded-one"}}), std::runtime_error);
  EXPECT_THROW(emulator_->SeedConsole({{"container_name", "../escape"}}), std::runtime_error);
}

TEST_F(ServiceTest, StacksIncludeBashAFrameworkAndInternalDevpadOnes) {
  json stacks = Parse(emulator_->Api("GET", "/api/container_types.json", token_))["container_types"];
  ASSERT_TRUE(stacks.is_array());
  bool bash = false, framework = false, devpad = false;
  for (const auto& s : stacks) {
    for (const char* key : {"identifier", "name", "short_name", "version", "image_name", "group"})
      EXPECT_TRUE(s[key].is_string()) << key;
    bash |= s["identifier"] == "bash";
    framework |= s["group"] == "framework";
    // rfind with position 0 tests for a prefix: it can match at the very start or not at all.
    devpad |= s["identifier"].get<std::string>().rfind("devpad", 0) == 0;
  }
  EXPECT_TRUE(bash && framework && devpad);
}

TEST_F(ServiceTest, InjectedStatusHitsOnlyMatchingPathsAndNormalEndsIt) {
  const std::string console = Seed();
  // The path is a regular expression searched for in the request path. Anchored with "$", it hits
  // ".../status" and leaves the console's own URL alone, as the 200 below shows.
  emulator_->Fault({{"action", "status"}, {"status", 503}, {"path", "/status$"}, {"body", "down for a while"}});
  HttpAnswer hit = emulator_->Api("GET", "/api/consoles/" + console + "/status", token_);
  EXPECT_EQ(hit.status, 503);
  EXPECT_EQ(hit.body, "down for a while");
  EXPECT_EQ(emulator_->Api("GET", "/api/consoles/" + console, token_).status, 200);
  emulator_->Normal();
  EXPECT_EQ(emulator_->Api("GET", "/api/consoles/" + console + "/status", token_).status, 200);
}

// While refusing, the port stays the emulator's: another program handed it meanwhile would
// answer the clients of a test that expects them refused, and keep the emulator from resuming.
TEST_F(ServiceTest, RefuseStopsListeningUntilNormalAndKeepsThePort) {
  emulator_->Fault({{"action", "refuse"}});
  HttpAnswer refused = emulator_->Call("GET", "/version");
  // Status 0 means that no HTTP answer came; the reason is then in `error`, which must speak of
  // connecting, not of a timeout or a broken answer.
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.error.find("connect"), std::string::npos) << refused.error;
  const std::string site = emulator_->get("VARNOOK_SITE");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(site.substr(site.rfind(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, because close() may overwrite errno before the check.
  const int bind_errno = errno;
  ::close(fd);
  EXPECT_EQ(bound, -1);
  // Connecting is refused, yet the address is in use: the emulator keeps its socket bound and has
  // merely stopped listening on it.
  EXPECT_EQ(bind_errno, EADDRINUSE);
  emulator_->Normal();
  EXPECT_EQ(emulator_->Call("GET", "/version").status, 200);
}

TEST_F(ServiceTest, HangFaultsNeverAnswer) {
  for (const char* action : {"hang", "hang_handshake"}) {
    SCOPED_TRACE(action);
    emulator_->Fault({{"action", action}});
    HttpAnswer a = emulator_->Call("GET", "/version", "", {}, 1);
    // A hang shows as status 0 with an error text. Normal and a second call follow for each
    // action, so one stuck connection must not block the next client.
    EXPECT_EQ(a.status, 0);
    EXPECT_NE(a.error, "");
    emulator_->Normal();
    EXPECT_EQ(emulator_->Call("GET", "/version").status, 200);
  }
}

TEST_F(ServiceTest, RequestLogRecordsWhatTheClientSent) {
  const std::string console = Seed();
  // Drops what SetUp and the seeding may have logged, so that the single entry expected below is
  // the exec call.
  emulator_->ClearRequests();
  const std::string body = R"({"commands":"echo \"hi\""})";
  emulator_->Call("POST", "/api/consoles/" + console + "/exec?x=1", body,
                  {"Authorization: Bearer " + token_, "Content-Type: application/json", "User-Agent: probe/1"});
  json log = emulator_->Requests();
  ASSERT_EQ(log.size(), 1u);
  const json& r = log[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/consoles/" + console + "/exec");
  EXPECT_EQ(r["query"], "x=1");
  // The body is logged as the raw text, escaped quotes included, and not parsed and written out
  // again.
  EXPECT_EQ(r["body"], body);
  EXPECT_EQ(r["body_length"], body.size());
  // The log keeps headers as a list of name and value pairs, since an object would lose their
  // order and any repeated name.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : r["headers"]) headers.emplace_back(h[0], h[1]);
  auto pos = [&](const std::string& name) {
    for (std::size_t i = 0; i < headers.size(); ++i)
      if (headers[i].first == name) return static_cast<long>(i);
    return -1L;
  };
  // A missing header gives -1, which would satisfy the "comes before" check that follows, so its
  // presence is checked first.
  EXPECT_GE(pos("Authorization"), 0);
  EXPECT_LT(pos("Authorization"), pos("Content-Type"));  // arrival order kept
  EXPECT_LT(pos("Content-Type"), pos("User-Agent"));
  EXPECT_EQ(headers[static_cast<std::size_t>(pos("User-Agent"))].second, "probe/1");
  emulator_->ClearRequests();
  EXPECT_TRUE(emulator_->Requests().empty());
}

TEST_F(ServiceTest, MalformedRequestsGetAnErrorAndTheServerStaysUp) {
  const std::string site = emulator_->get("VARNOOK_SITE");
  // Leaves host:port, the form that the -connect option of s_client takes.
  const std::string host = site.substr(std::string("https://").size());
  struct Case {
    const char* what;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"bad length", "POST /oauth/token HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 "},
      {"header too big", "GET /version HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::RunOptions options;
    // The raw bytes go through s_client because an ordinary HTTP client would refuse to send them.
    // With -quiet the session details stay out of the output, so it starts with the server's
    // status line, and the end of the input does not close the connection before the answer
    // arrives.
    options.input = c.request;
    options.timeout = std::chrono::seconds(20);
    auto r = testsupport::Run("/usr/bin/openssl",
                              {"s_client", "-quiet", "-connect", host, "-CAfile", emulator_->get("VARNOOK_CA_FILE")},
                              options);
    EXPECT_EQ(r.out.rfind(c.status_line, 0), 0u) << r.out << r.err;
  }
  EXPECT_EQ(emulator_->Call("GET", "/version").status, 200);
}

TEST_F(ServiceTest, ManyConcurrentClientsAreServed) {
  std::vector<std::thread> threads;
  // The threads only count, and the check is made after the joins. Each of the 64 clients makes 3
  // calls, so a single failure among the 192 leaves the total short.
  std::atomic<int> ok{0};
  for (int i = 0; i < 64; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k)
        if (emulator_->Api("GET", "/api/consoles/all.json", token_).status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 64 * 3);
}

TEST(ServiceOptions, QuotaAndTokenLifetimeAreSettings) {
  // A quota of 2 allows two API calls and refuses the third. The token request made before them is
  // not counted, or the second call would already get 429.
  Emulator quota(EmulatorOptions{"", 0, 2});
  std::string token = quota.Token();
  EXPECT_EQ(quota.Api("GET", "/api/consoles/all.json", token).status, 200);
  EXPECT_EQ(quota.Api("GET", "/api/consoles/all.json", token).status, 200);
  EXPECT_EQ(quota.Api("GET", "/api/consoles/all.json", token).status, 429);

  // Long enough that a slow (sanitizer) build still uses the token before it expires.
  Emulator short_lived(EmulatorOptions{"", 3, 0});
  std::string brief = short_lived.Token();
  EXPECT_EQ(short_lived.Api("GET", "/api/consoles/all.json", brief).status, 200);
  // Waits 4.1 s against a lifetime of 3 s, leaving about a second for rounding to whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  EXPECT_EQ(short_lived.Api("GET", "/api/consoles/all.json", brief).status, 401);
}

TEST(ServiceRestart, KeepsConsolesFilesCredentialsAndTokens) {
  Emulator emulator;
  const std::string id = emulator.get("EMULATOR_CLIENT_ID");
  const std::string token = emulator.Token();
  json seeded = emulator.SeedConsole({{"container_name", "kept"}, {"title", "Kept"}});
  HttpAnswer exec = emulator.Api("POST", "/api/consoles/kept/exec", token, R"({"commands":"echo data > note.txt"})");
  ASSERT_EQ(exec.status, 200) << exec.body;
  const std::string site = emulator.get("VARNOOK_SITE");

  // The credentials, address, console and file are compared with values taken before the restart,
  // and the old token is used again without a new exchange, so it has to be part of the saved
  // state.
  emulator.Restart();
  EXPECT_EQ(emulator.get("EMULATOR_CLIENT_ID"), id);
  EXPECT_EQ(emulator.get("VARNOOK_SITE"), site);
  json one = Parse(emulator.Api("GET", "/api/consoles/kept", token));
  EXPECT_EQ(one["console"], seeded);
  HttpAnswer file = emulator.Api("GET", "/api/consoles/kept/read_file?path=note.txt", token);
  EXPECT_EQ(file.body, "data\n");
}

}  // namespace

namespace {

TEST(EmulatorCommandLine, HelpAndBadArguments) {
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // expected in the output
  } cases[] = {
      {{"--help"}, 0, "Usage: varnook-emulator --data DIR"},
      {{}, 2, "--data DIR is required"},
      {{"--data", dir.path(), "--port", "http"}, 2, "--port wants a number"},
      {{"--data", dir.path(), "--quota"}, 2, "--quota needs a value"},
      {{"--data", dir.path(), "--bogus"}, 2, "unknown argument \"--bogus\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = testsupport::Run(EMULATOR_BINARY, c.args);
    EXPECT_EQ(r.status, c.status);
    // Both streams are searched together, so the test does not fix whether a message goes to
    // standard output or standard error.
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  // A rejected command line must leave the data directory untouched: the arguments are checked
  // before the emulator writes its env file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/env"));
}

}  // namespace
