// The program's own token against the emulator: when an exchange is made, what
// it sends, and what the configuration file holds afterwards.
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "api/tokens.h"
#include "frontend/settings.h"
#include "state/config.h"
#include "support/emulator.h"
#include "support/scripted_server.h"
#include "varnook/client.h"

namespace {

using nlohmann::json;
using testsupport::Emulator;

// Runs the token exchange against one emulator and one temporary home folder that all tests of the
// suite share. SetUp lifts faults and empties the request log before each test, but the
// configuration file stays as the last test left it. So each test first writes the file it needs,
// then makes its calls, and then compares the returned token, the stored token and the logged
// requests.
class TokensTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = std::make_unique<Emulator>();
    home_ = std::make_unique<testsupport::TempDir>();
    // The home folder has to be in place before InitProcessValues and before any test writes its
    // configuration, so the tests work on a throwaway file.
    setenv("HOME", home_->path().c_str(), 1);
    // The expected texts carry their colours, and standard output here is no terminal.
    setenv("CLICOLOR_FORCE", "1", 1);
    // setenv copies the text, so a pointer into a temporary string is enough here.
    for (const char* name : {"VARNOOK_SITE", "VARNOOK_CA_FILE"}) setenv(name, emulator_->get(name).c_str(), 1);
    frontend::InitProcessValues();
    std::filesystem::create_directories(home_->path() + "/.varnook");
  }
  static void TearDownTestSuite() {
    emulator_.reset();
    home_.reset();
  }
  void SetUp() override {
    emulator_->Normal();
    emulator_->ClearRequests();
  }
  static void writeConfig(const std::string& text) { testsupport::WriteFile(frontend::config_file(), text); }
  // Replaces the whole file. With an empty token the access_token key is still written, just
  // without a value.
  static void storeCredentials(const std::string& token) {
    writeConfig("[credentials]\nclient_id = " + emulator_->get("EMULATOR_CLIENT_ID") +
                "\nclient_secret = " + emulator_->get("EMULATOR_CLIENT_SECRET") + "\naccess_token = " + token +
                "\n");
  }
  static std::unique_ptr<Emulator> emulator_;
  static std::unique_ptr<testsupport::TempDir> home_;
};
std::unique_ptr<Emulator> TokensTest::emulator_;
std::unique_ptr<testsupport::TempDir> TokensTest::home_;

TEST_F(TokensTest, IncompleteCredentialsSendNothing) {
  // In turn: an empty file, an id without a secret, an id with an empty secret, and a secret
  // without an id.
  const std::string cases[] = {
      "",
      "[credentials]\nclient_id = someone\n",
      "[credentials]\nclient_id = someone\nclient_secret =\n",
      "[credentials]\nclient_secret = s3cret\n",
  };
  for (const auto& config : cases) {
    writeConfig(config);
    const auto token = api::GetTokenAccess();
    EXPECT_EQ(token.err, "No Credentials") << config;
    EXPECT_EQ(token.value, "");
  }
  // A fifth case, no file at all, has to give the same error as an incomplete one.
  std::filesystem::remove(frontend::config_file());
  EXPECT_EQ(api::GetTokenAccess().err, "No Credentials");
  // The log was emptied in SetUp, so this covers all five calls above.
  EXPECT_TRUE(emulator_->Requests().empty());
}

TEST_F(TokensTest, ExchangeOutcomesAndTheStoredToken) {
  const std::string refused_message =
      "\x1b[38;5;196mCan't connect to the Varnook API. Please verify your connection or try again.\x1b[38;5;68m\n";
  // An empty err marks the one case that succeeds. The field stored is what the file must hold
  // after the call, which is "previous" for each failure.
  struct Case {
    std::string name;
    json fault;
    std::string err, token, stored, printed;
  } cases[] = {
      {"refused credentials", {{"action", "status"}, {"status", 401}, {"path", "^/oauth/token$"}}, "Not Authorized",
       "", "previous", ""},
      // Anything but a success with a token keeps the stored one.
      {"no access_token", {{"action", "status"}, {"status", 200}, {"path", "^/oauth/token$"}, {"body", "{}"}},
       "the service answered without a token", "", "previous", ""},
      {"server error page",
       {{"action", "status"}, {"status", 500}, {"path", "^/oauth/token$"}, {"body", "<html>oops</html>"}},
       "bad status: 500 Internal Server Error", "", "previous", ""},
      {"unavailable", {{"action", "status"}, {"status", 503}, {"path", "^/oauth/token$"}},
       "bad status: 503 Service Unavailable", "", "previous", ""},
      {"numbers where texts are expected",
       {{"action", "status"},
        {"status", 200},
        {"path", "^/oauth/token$"},
        {"body", R"({"access_token":"tok","expires_in":7200,"created_at":1700000000})"}},
       "", "tok", "tok", ""},
      {"service down", {{"action", "refuse"}}, "Disconnected", "", "previous", refused_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because a success replaces the token: the case with numbers
    // leaves "tok", and the "service down" case after it expects "previous".
    storeCredentials("previous");
    emulator_->Fault(c.fault);
    testing::internal::CaptureStdout();
    const auto token = api::GetTokenAccess();
    // Ending the capture first lets failures of the later expectations reach the real output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(token.err, c.err);
    EXPECT_EQ(token.value, c.token);
    EXPECT_EQ(state::GetTokenAccessFromFile(), c.stored);
    emulator_->Normal();
  }
}

TEST_F(TokensTest, EachCallExchangesAndTheLastTokenIsStored) {
  // Starts with no token, so the one found in the file at the end can only come from an exchange.
  storeCredentials("");
  const auto first = api::GetTokenAccess();
  const auto second = api::GetTokenAccess();
  ASSERT_TRUE(first.ok() && second.ok()) << first.err << second.err;
  EXPECT_EQ(second.value.size(), 64u);
  // Different values show that the second call made its own exchange instead of handing back the
  // stored token.
  EXPECT_NE(first.value, second.value);
  EXPECT_EQ(state::GetTokenAccessFromFile(), second.value);

  const auto requests = emulator_->Requests();
  // Stops the test here if the count is wrong, since requests[0] is read next.
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/oauth/token");
  // The body is compared as text, so key order matters. ordered_json keeps grant_type first as
  // written, while plain json would sort client_id and client_secret before it.
  EXPECT_EQ(r["body"], nlohmann::ordered_json({{"grant_type", "client_credentials"},
                             {"client_id", emulator_->get("EMULATOR_CLIENT_ID")},
                             {"client_secret", emulator_->get("EMULATOR_CLIENT_SECRET")}})
                           .dump());
  std::vector<std::string> names;
  for (const auto& h : r["headers"]) {
    names.push_back(h[0]);
    if (h[0] == "User-Agent") {
      EXPECT_EQ(h[1], frontend::user_agent());
    }
  }
  // The credentials travel in the body alone, so no Authorization header may appear.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Authorization"), 0);
}

TEST_F(TokensTest, ConcurrentStoresLeaveOneWholeToken) {
  storeCredentials("");
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed,
  // and the elements are read only after the joins.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = api::GetTokenAccess().value; });
  for (auto& t : threads) t.join();
  const std::set<std::string> tokens(got.begin(), got.end());
  // Two equal tokens, or two failed calls with empty values, would leave fewer than 8 members.
  EXPECT_EQ(tokens.size(), got.size());
  // Any of the eight may be stored last, but it must be one of them whole, not a mix of two
  // writes.
  EXPECT_EQ(tokens.count(state::GetTokenAccessFromFile()), 1u);
  // Storing a token rewrites a file that also holds the credentials, so these must survive all
  // eight stores.
  const auto [client_id, client_secret] = state::GetCredentialsFromFile();
  EXPECT_EQ(client_id, emulator_->get("EMULATOR_CLIENT_ID"));
  EXPECT_EQ(client_secret, emulator_->get("EMULATOR_CLIENT_SECRET"));
}

TEST_F(TokensTest, AnExchangeThatFoundNoAnswerInTimeIsNotMadeAgainWithinTheMinuteButToRenew) {
  // A command does not wait twice for a silent service; a connection reset at once (the
  // service restarting) is no reason not to ask again a moment later. A renewal after a
  // refused token asks again: the refusal came from a service that answers by now (a mount
  // ending right after a hang would otherwise keep its changes unsent for the next mount).
  using std::chrono::milliseconds;
  // Only the fourth limit differs from the call at the end of the test: 300 ms here keeps the
  // unanswered cases short, 10000 ms there applies to whatever runs afterwards.
  varnook::SetTimeLimitsForTesting(milliseconds(5000), milliseconds(5000), milliseconds(20000), milliseconds(300));
  struct Case {
    const char* name;
    bool silent;     // the first exchange is never answered; else its connection is reset
    bool renewal;    // the second call renews a refused token
    // True means two requests and the token "renewed"; false means one request, an empty token and
    // the first call's error repeated.
    bool asked_again;
  } cases[] = {{"reset at once", false, false, true},
               {"no answer in time", true, false, false},
               {"a renewal after no answer in time", true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeCredentials("previous");
    // The handler needs the server it is passed to, which does not exist yet. It captures this
    // pointer by reference, and the pointer is set before the first request can arrive.
    testsupport::ScriptedServer* self = nullptr;
    testsupport::ScriptedServer server([&, first = true](int conn, const std::string&) mutable {
      // True only for the first request of this server; the flag lives in the handler, so each
      // case starts anew.
      if (std::exchange(first, false)) {
        if (c.silent) {
          self->WaitForStop();
        } else {
          // Lingering switched on with a time of zero makes closing the socket send a reset
          // instead of an orderly end.
          const linger reset{1, 0};
          ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        return false;
      }
      testsupport::ScriptedServer::Send(
          conn, testsupport::ScriptedServer::Complete(200, "application/json", R"({"access_token":"renewed"})").bytes);
      return false;
    });
    self = &server;
    // A copy taken before the variable is changed, so the shared emulator's address can be put
    // back after the two calls.
    const std::string site = frontend::site();
    setenv("VARNOOK_SITE", server.url().c_str(), 1);
    // Captured only to keep messages of the failed exchanges out of the test output; the text is
    // dropped.
    testing::internal::CaptureStdout();
    const auto first = api::GetTokenAccess();
    const auto second = c.renewal ? api::RenewTokenAccess() : api::GetTokenAccess();
    testing::internal::GetCapturedStdout();
    setenv("VARNOOK_SITE", site.c_str(), 1);
    varnook::NoteExchangeFailure(net::Response{});  // forgets the failure for the tests after this one
    EXPECT_FALSE(first.ok());
    EXPECT_EQ(server.requests().size(), c.asked_again ? 2u : 1u);
    EXPECT_EQ(second.value, c.asked_again ? "renewed" : "");
    if (!c.asked_again) {
      EXPECT_EQ(second.err, first.err);
    }
  }
  varnook::SetTimeLimitsForTesting(milliseconds(5000), milliseconds(5000), milliseconds(20000), milliseconds(10000));
}

}  // namespace
