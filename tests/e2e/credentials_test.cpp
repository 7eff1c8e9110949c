// `configure`, the credential check and the start-up initialisation, through the
// real binary against the emulator.
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/emulator.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using testsupport::Emulator;
using testsupport::TempDir;

// Runs the program with a temporary home for each row and checks four things together: the exact
// output, the exit status, the token exchanges the emulator recorded and the configuration file
// left behind. A run first tries an exchange at start-up, before the command itself, so expected
// output and request counts include that step. The helpers build the expected text in pieces that
// join in the order the dialogue prints them. One emulator serves the whole suite, so its request
// log and faults have to be reset between runs.
std::string C(const std::string& text, const std::string& kind) {
  const std::string palette = kind == "error" ? "196" : kind == "prompt" ? "133" : "81";
  return "\x1b[38;5;" + palette + "m" + text + "\x1b[38;5;68m";
}
const std::string kExit = "\x1b[39m";
// Has no line break, unlike the two messages below, so whatever is printed next follows on the
// same line.
const std::string kAuthorizationError = C("Authorization error", "error");
const std::string kNotAuthorized = C("It looks like you didn't authorize your credentials.", "error") + "\n";
const std::string kCantConnect =
    C("Can't connect to the Varnook API. Please verify your connection or try again.", "error") + "\n";

// The configuration file's credentials section as key -> value.
std::map<std::string, std::string> storedCredentials(const std::string& home) {
  std::map<std::string, std::string> out;
  const std::string path = home + "/.varnook/config";
  if (!std::filesystem::exists(path)) return out;
  std::istringstream in(testsupport::ReadFile(path));
  std::string line, section;
  while (std::getline(in, line)) {
    // The header line itself is kept as the section name, so the comparison below includes the
    // brackets.
    if (line.rfind("[", 0) == 0) section = line;
    // Splits at the first " = ", so a value that contains the same three characters stays whole.
    const auto eq = line.find(" = ");
    if (section != "[credentials]" || eq == std::string::npos) continue;
    // Keys may be padded to line up. From "client_id    = abc" the cut leaves "client_id" with
    // trailing spaces, which the loop below removes; otherwise a lookup by the plain key would
    // miss it.
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    out[key] = line.substr(eq + 3);
  }
  return out;
}

class CredentialsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = std::make_unique<Emulator>();
    emulator_->Admin("POST", "/admin/update", {{"version", "1.22\n"}});
  }
  static void TearDownTestSuite() { emulator_.reset(); }
  // Runs before each test, not before each table row, which is why the loops below clear the log
  // again themselves.
  void SetUp() override {
    emulator_->Normal();
    emulator_->ClearRequests();
  }
  static std::string id() { return emulator_->get("EMULATOR_CLIENT_ID"); }
  static std::string secret() { return emulator_->get("EMULATOR_CLIENT_SECRET"); }
  static std::string site() { return emulator_->get("VARNOOK_SITE"); }
  static std::string email() { return "support@varnook.io"; }
  // Keeps the order of arrival, so the last element is the run's latest exchange. A body that is
  // not JSON makes the parse throw and fails the test.
  static std::vector<json> tokenRequests() {
    std::vector<json> out;
    for (const auto& r : emulator_->Requests())
      if (r["path"] == "/oauth/token") out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  // The first "Done." completes the "Testing credentials... " line that prompts() ends with. When
  // both values come from flags that line is not printed, and the output starts with "Done."
  // directly.
  static std::string saved() {
    return C("Done.\n", "response") + C("Saving credentials... ", "response") + C("Done.\n", "response") +
           C("While where\u2019re on beta, please write us your thoughts/bugs at " + email() + "\n", "response");
  }
  // The questions follow each other without line breaks because piped answers are not echoed. The
  // text stops in mid-line, so that either saved() or a refusal can be added to it.
  static std::string prompts() {
    return C("Get your API Key from " + site() + "/dashboard/profile \n", "response") + C("Client ID: ", "prompt") +
           C("Client Secret: ", "prompt") + C("Testing credentials... ", "response");
  }
  static std::unique_ptr<Emulator> emulator_;
};
std::unique_ptr<Emulator> CredentialsTest::emulator_;

TEST_F(CredentialsTest, Configure) {
  struct Case {
    std::string name;
    bool configured_before;
    std::vector<std::string> args;
    std::string input;
    std::string output;             // after the start-up's own output
    std::string sent_id, sent_secret;  // of the last exchange; empty: no exchange after start-up
    bool saved;
  };
  const std::string refused = "Error:  Not Authorized\n";
  // The dialogue without "Testing credentials... ": incomplete or empty answers are rejected
  // before an exchange is tried.
  const std::string asked = C("Get your API Key from " + site() + "/dashboard/profile \n", "response") +
                            C("Client ID: ", "prompt") + C("Client Secret: ", "prompt");
  const auto nothing_saved = [&](const std::string& why) {
    return asked + C("Nothing saved: " + why + ".", "error") + "\n";
  };
  // A row with an empty sent_id and sent_secret expects no exchange beyond start-up. With the id
  // flag alone the secret is empty but the id is not, so that row still expects an exchange,
  // carrying an empty secret. The carriage-return row is refused because "\r" is sent as part of
  // both values.
  const Case cases[] = {
      {"piped answers", false, {"configure"}, id() + "\n" + secret() + "\n", prompts() + saved(), id(), secret(),
       true},
      {"both flags", false, {"configure", "--id", id(), "--secret", secret()}, "", saved(), id(), secret(), true},
      {"id flag only", false, {"configure", "--id", id()}, "", refused, id(), "", false},
      {"refused answers keep the old file", true, {"configure"}, "wrong\nworse\n", prompts() + refused, "wrong",
       "worse", false},
      {"carriage returns stay in the values", false, {"configure"}, id() + "\r\n" + secret() + "\r\n",
       prompts() + refused, id() + "\r", secret() + "\r", false},
      {"no answers at all", true, {"configure"}, "", nothing_saved("the input ended before both were given"), "", "",
       false},
      {"input ends after the id", true, {"configure"}, id() + "\n", nothing_saved("the input ended before both were given"),
       "", "", false},
      {"empty id", true, {"configure"}, "\n" + secret() + "\n", nothing_saved("the client id is empty"), "", "", false},
      {"empty secret", true, {"configure"}, id() + "\n\n", nothing_saved("the client secret is empty"), "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    if (c.configured_before) testsupport::ConfigureHome(*emulator_, home.path());
    const std::string config_before =
        c.configured_before ? testsupport::ReadFile(home.path() + "/.varnook/config") : "";
    // Done right before the run, so that requests from the previous row or from preparing the home
    // are not counted.
    emulator_->ClearRequests();
    const auto run = testsupport::Varnook(c.args, emulator_->VarnookOptions(home.path(), c.input));
    EXPECT_EQ(run.status, c.saved ? 0 : 1);
    // A home without credentials fails its start-up exchange and prints the error before the
    // command's own output.
    const std::string startup = c.configured_before ? "" : kAuthorizationError;
    EXPECT_EQ(run.out, startup + c.output + kExit);
    // Coloured text is closed by an escape, so a secret printed as coloured text would be followed
    // directly by the escape character.
    EXPECT_EQ(run.out.find(secret() + "\x1b"), std::string::npos);

    const auto sent = tokenRequests();
    if (c.sent_id.empty() && c.sent_secret.empty()) {
      EXPECT_EQ(sent.size(), 1u);  // only the start-up's own exchange
    } else {
      // Must stop the test here, since back() on an empty vector is undefined.
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back()["client_id"], c.sent_id);
      EXPECT_EQ(sent.back()["client_secret"], c.sent_secret);
    }

    const auto stored = storedCredentials(home.path());
    if (c.saved) {
      EXPECT_EQ(stored.at("client_id"), id());
      EXPECT_EQ(stored.at("client_secret"), secret());
      EXPECT_EQ(stored.at("access_token").size(), 64u);
      // Neither the secret nor the new token may reach the log, even when saving succeeds.
      const std::string log = testsupport::ReadFile(home.path() + "/.varnook/varnook.log");
      EXPECT_EQ(log.find(secret()), std::string::npos);
      EXPECT_EQ(log.find(stored.at("access_token")), std::string::npos);
    } else if (c.configured_before) {
      // Compares the whole file, so a refused or broken-off dialogue may not touch other settings
      // either.
      EXPECT_EQ(testsupport::ReadFile(home.path() + "/.varnook/config"), config_before);
    } else {
      // Also holds when no file was written, because a missing file reads as an empty map.
      EXPECT_EQ(stored.count("client_id"), 0u);
      EXPECT_EQ(stored.count("access_token"), 0u);
    }
  }
}

TEST_F(CredentialsTest, CredentialCheckOutcomes) {
  enum class Home { Configured, WrongSecret, Empty };
  struct Case {
    std::string name;
    Home home;
    json fault;
    std::string site;      // replaces the emulator's address when set
    std::string expected;  // the whole output (when the service is down, only its start)
    size_t exchanges;      // token requests the run made
    int status;
  };
  const std::string configure_refused = prompts() + "Error:  Not Authorized\n";
  // Limited to the token path, so the failure comes from the exchange alone.
  const auto token_fault = [](int status, const std::string& body) {
    return json{{"action", "status"}, {"status", status}, {"path", "^/oauth/token$"}, {"body", body}};
  };
  const auto no_token = [](const std::string& why) { return C("Can't get an access token: " + why + ".", "error") + "\n"; };
  // Refused or missing credentials open the configure dialogue; a service that is down, overloaded
  // or answers without a token must not. Those rows count two exchanges, as the check tries again
  // after start-up got no token. A refused connection never becomes a request, hence zero.
  const Case cases[] = {
      // The check takes the token the start-up obtained for the same credentials.
      {"valid credentials", Home::Configured, {{"action", "normal"}}, "", "", 1, 0},
      {"service down", Home::Configured, {{"action", "refuse"}}, "", kAuthorizationError + kCantConnect + kCantConnect,
       0, 1},
      {"refused credentials", Home::WrongSecret, {{"action", "normal"}}, "",
       kAuthorizationError + kNotAuthorized + configure_refused, 3, 1},
      {"no credentials", Home::Empty, {{"action", "normal"}}, "", kAuthorizationError + kNotAuthorized + configure_refused,
       2, 1},
      {"empty token", Home::Configured, token_fault(200, "{}"), "", no_token("the service answered without a token"),
       2, 1},
      {"html page", Home::Configured, token_fault(200, "<html>maintenance</html>"), "",
       no_token("the service answered without a token"), 2, 1},
      {"unavailable", Home::Configured, token_fault(503, "{}"), "",
       no_token("the Varnook API answered 503 Service Unavailable"), 2, 1},
      {"too many requests", Home::Configured, token_fault(429, "{}"), "",
       no_token("the Varnook API answered 429 Too Many Requests"), 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    if (c.home != Home::Empty) testsupport::ConfigureHome(*emulator_, home.path());
    if (c.home == Home::WrongSecret) {
      const std::string path = home.path() + "/.varnook/config";
      std::string config = testsupport::ReadFile(path);
      // If the secret were not in the file as plain text, replace would throw, and the row could
      // not pass with valid credentials by mistake.
      config.replace(config.find(secret()), secret().size(), "not-the-secret");
      testsupport::WriteFile(path, config);
    }
    const std::string config_before = testsupport::ReadFile(home.path() + "/.varnook/config");
    emulator_->ClearRequests();
    // Set after the home is configured, so the fault meets only the run under test.
    emulator_->Fault(c.fault);
    // Answers a wrongly opened dialogue would save.
    const auto run = testsupport::Varnook({"check"}, emulator_->VarnookOptions(home.path(), "x\ny\n"));
    // Lifted before the checks, so it cannot disturb the set-up of the next row.
    emulator_->Normal();
    EXPECT_EQ(run.status, c.status);
    if (c.home == Home::Configured && c.status != 0) {  // a failed exchange stores nothing
      EXPECT_EQ(testsupport::ReadFile(home.path() + "/.varnook/config"), config_before);
    }
    if (c.name == "service down") {
      EXPECT_EQ(run.out.substr(0, c.expected.size()), c.expected);  // the version check's own notice follows
    } else {
      EXPECT_EQ(run.out, c.expected + kExit);
    }
    EXPECT_EQ(tokenRequests().size(), c.exchanges);
  }

  // Any other failure is shown as it is.
  TempDir home;
  testsupport::ConfigureHome(*emulator_, home.path());
  auto options = emulator_->VarnookOptions(home.path());
  // The .invalid domain is reserved and never resolves, which gives a failure that is neither a
  // refused connection nor an HTTP status. The library's text is expected unchanged instead of the
  // general connection message.
  options.env["VARNOOK_SITE"] = "https://name.invalid";
  const auto run = testsupport::Varnook({"check"}, options);
  EXPECT_NE(run.out.find(C("Could not resolve host: name.invalid", "error") + "\n"), std::string::npos) << run.out;
}

}  // namespace
