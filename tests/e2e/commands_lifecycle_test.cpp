// `create`, `start`, `stop`, `restart`, `remove` and `exec` through the real binary.
#include <regex>

#include "commands_support.h"

namespace commands_e2e {
namespace {

// Checks the commands that change or use a console by comparing their whole standard output and
// the requests the emulator recorded for them. A test usually sets a fault with Status, clears the
// recorded requests, runs the binary and then looks at RequestsTo. The fault from Status holds
// until emu().Normal(), so a test that goes on to another outcome resets it first. The id of a new
// console is not known beforehand, so Created reads it from the output and then looks up the rest
// in the emulator.
class LifecycleTest : public CommandsTest {
 protected:
  // path is a pattern matched against the request path, so callers anchor it: "^/api/consoles$"
  // catches the create request but not /api/consoles/abc/stop.
  void Status(const std::string& path, int status) const {
    emu().Fault({{"action", "status"}, {"status", status}, {"path", path}});
  }
  std::string Creating() const { return C("Creating console ...", "response"); }
  std::string CreateError() const {
    // The first part begins with a space because it finishes the line that Creating() began. The
    // two parts are separate C() calls, as each is coloured on its own.
    return C(" Error.\n", "error") +
           C("There was an error creating the console. Please verify if you choose the right type.\n", "error");
  }
  // The three lines of a created console, with the id and URL the emulator gave it.
  std::string Created(const std::string& out, std::string* id) const {
    std::smatch m;
    // The id is the run of characters other than spaces after the label. Without a match, id stays
    // untouched and the returned text makes the caller's comparison fail with a readable reason.
    if (!std::regex_search(out, m, std::regex("Console ID:  ([^ ]+) \n"))) return "(no console id in output)";
    *id = m[1];
    std::string url;
    // Looking the URL up by the printed id ties that id to the emulator: an id it does not know
    // leaves url empty.
    for (const auto& c : emu().Admin("GET", "/admin/consoles"))
      if (c["container_name"] == *id) url = c["url"];
    return C(" Done! \n", "response") + C("Console ID:  " + *id + " \n", "response") +
           C("Console URL: " + url + " \n", "response");
  }
};

TEST_F(LifecycleTest, CreateSendsTheRecordAndPrintsTheNewConsole) {
  const std::string type_prompt = C("Type (bash, ruby, python, ... ) [ bash ]: ", "prompt");
  const std::string title_prompt = C("Title [ ]: ", "prompt");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input, prompts;
    // An ordered_json keeps its members in the order written, which matters because the body is
    // compared as text.
    nlohmann::ordered_json sent;  // the "console" member of the request
    bool framework = false;
  };
  auto record = [](const char* size, const char* type, const char* title, const char* host, const char* mode) {
    return nlohmann::ordered_json{{"container_size", size}, {"container_type", type}, {"title", title},
                                  {"hostname", host}, {"current_mode", mode}};
  };
  // An empty --size= falls back to medium, and an empty type in the dialogue to bash. The quotes
  // need escaping in the JSON body, and the title line ends in \r\n to show that the \r does not
  // get into the title. One flag is enough to skip the dialogue, so those cases have no prompts.
  const Case cases[] = {
      {"only the title flag", {"create", "--title", "demo"}, "", "", record("medium", "bash", "demo", "", "draft")},
      {"an empty size flag", {"create", "--size=", "--type", "python", "--hostname", "h\"x"}, "", "",
       record("medium", "python", "", "h\"x", "draft")},
      {"the dialogue with an empty type", {"create"}, "\nMy \"quoted\" title\r\n", type_prompt + title_prompt,
       record("medium", "bash", "My \"quoted\" title", "", "draft")},
      {"the dialogue with a framework", {"create"}, "rails\n\n", type_prompt + title_prompt,
       record("medium", "rails", "", "", "draft"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().ClearRequests();
    const auto r = Run(c.args, c.input);
    std::string id;
    // Created also fills id, so it has to run before the Rails line below is built from it.
    std::string expected = c.prompts + Creating() + Created(r.out, &id);
    if (c.framework)
      expected += C("Rails URL: https://" + id + "-rails." + emu().get("VARNOOK_DOMAIN") + " \n", "response");
    EXPECT_EQ(r.out, expected + kReset);
    const auto sent = RequestsTo("/api/consoles");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    const nlohmann::ordered_json body = {{"console", c.sent}};
    // Compares the raw text, so member order and spacing count: the first case sends
    // {"console":{"container_size":"medium","container_type":"bash", and so on, without blanks.
    EXPECT_EQ(sent[0]["body"].get<std::string>(), body.dump());
    for (const auto& h : sent[0]["headers"]) EXPECT_NE(h[0].get<std::string>(), "Content-Type");
  }
}

TEST_F(LifecycleTest, CreateReportsRefusalAndExhaustedUsage) {
  // No fault is set here: the emulator itself turns down the type.
  EXPECT_EQ(Run({"create", "--type", "nosuch"}).out, Creating() + CreateError() + kReset);
  Status("^/api/consoles$", 429);
  // Exhausted usage keeps the " Error." ending but replaces the advice about the type with the
  // usage message. A 401, below, gets the same advice as an unknown type.
  EXPECT_EQ(Run({"create", "--title", "x"}).out, Creating() + C(" Error.\n", "error") + UsageMessage() + kReset);
  emu().Normal();
  Status("^/api/consoles$", 401);
  EXPECT_EQ(Run({"create", "--title", "x"}).out, Creating() + CreateError() + kReset);
}

TEST_F(LifecycleTest, StartStopRestartSayDoneOnlyWhenTheServiceAgreed) {
  const std::string id = Seed({{"state", "stopped"}});
  const std::string error = C("Error.\n", "error");
  struct Case {
    const char* name;
    std::string verb, doing, console;
    int fault_status;  // 0: none
    std::string ending;
  };
  // The first three cases act on one console in turn and leave it running. The faulted ones after
  // them must not change that, or the state check at the end fails.
  const Case cases[] = {
      {"start", "start", "Starting", id, 0, C("Done.\n", "response")},
      {"stop", "stop", "Stopping", id, 0, C("Done.\n", "response")},
      {"restart", "restart", "Restarting", id, 0, C("Done.\n", "response")},
      {"no such console", "start", "Starting", "nosuch", 0, error + C("There is no console nosuch.\n", "error")},
      {"server error", "stop", "Stopping", id, 500,
       error + C("The Varnook API answered 500 Internal Server Error.\n", "error")},
      {"refused token", "restart", "Restarting", id, 401,
       error + C("The Varnook API refused the access token. Run 'varnook configure' to check your credentials.\n",
                 "error")},
      {"exhausted usage", "start", "Starting", id, 429, error + UsageMessage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().Normal();
    // The slash keeps the verbs apart: "/start$" does not match a path that ends in /restart.
    if (c.fault_status) Status("/" + c.verb + "$", c.fault_status);
    emu().ClearRequests();
    EXPECT_EQ(Run({c.verb, c.console}).out,
              C(c.doing + " console " + c.console + " ... ", "response") + c.ending + kReset);
    const auto sent = RequestsTo("/" + c.verb);
    // One request even for the 401 case: a refused token is reported here without a second try.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
  }
  emu().Normal();
  const auto consoles = emu().Admin("GET", "/admin/consoles");
  for (const auto& c : consoles) {
    if (c["container_name"] == id) {
      EXPECT_EQ(c["state"], "running");  // restart leaves it running
    }
  }
}

TEST_F(LifecycleTest, ConsoleIdsReachTheServiceIntact) {
  // Unencoded, the / would split the path, the ? would begin a query and the # a fragment, while
  // %41 would be decoded to A.
  const std::string odd = "a b/c%41\"d?e#f";
  emu().ClearRequests();
  EXPECT_EQ(Run({"stop", odd}).out, C("Stopping console " + odd + " ... ", "response") + C("Error.\n", "error") +
                                        C("There is no console " + odd + ".\n", "error") + kReset);
  const auto sent = RequestsTo("/stop");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/consoles/" + odd + "/stop");  // as the service decodes it
  EXPECT_EQ(sent[0]["query"], "");
}

TEST_F(LifecycleTest, LifecycleReportsAnUnreachableService) {
  const std::string id = Seed({});
  ASSERT_EQ(Run({"list", "--format", "json"}).status, 0);  // stores a usable token first
  emu().Fault({{"action", "refuse"}});
  const std::string start_up = UnreachableStartUp();
  EXPECT_EQ(Run({"stop", id}).out, start_up + C("Stopping console " + id + " ... ", "response") +
                                       C("Error.\n", "error") +
                                       C("Can't connect to the Varnook API. Please try again.\n", "error") + kReset);
  // The question comes before the attempt to remove, so it is asked even when the service cannot
  // be reached.
  EXPECT_EQ(Run({"remove", id}, "yes\n").out,
            start_up + C("Are you sure you want to remove the console? [yes]: ", "prompt") +
                C("Removing console " + id + " ... ", "response") + C("Error.\n", "error") +
                C("Can't connect to the Varnook API. Please try again.\n", "error") + kReset);
}

TEST_F(LifecycleTest, RemoveOnlyOnAnExactYes) {
  const std::string question = C("Are you sure you want to remove the console? [yes]: ", "prompt");
  struct Case {
    std::string answer;
    bool removes;
  };
  // A \r before the line end is dropped, but case and length count. The [yes] in the question is
  // no default: a bare Enter, or the end of input, keeps the console.
  const Case cases[] = {{"yes\n", true}, {"yes\r\n", true}, {"Yes\n", false}, {"y\n", false}, {"\n", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A new console for each answer, since an accepted one removes it.
    const std::string id = Seed({});
    emu().ClearRequests();
    const auto r = Run({"remove", id}, c.answer);
    if (c.removes) {
      EXPECT_EQ(r.out, question + C("Removing console " + id + " ... ", "response") + C("Done.\n", "response") + kReset);
      EXPECT_EQ(RequestsTo("/api/consoles/" + id).size(), 1u);
    } else {
      EXPECT_EQ(r.out, question + C("Console " + id + " was not removed.\n", "response") + kReset);
      EXPECT_TRUE(RequestsTo("/api/consoles/" + id).empty());
    }
  }
  EXPECT_EQ(Run({"remove", "nosuch"}, "yes\n").out,
            question + C("Removing console nosuch ... ", "response") + C("Error.\n", "error") +
                C("There is no console nosuch.\n", "error") + kReset);
  // The pattern has no end anchor and so covers any id. That is why abc, which was never seeded,
  // gets the usage message and not "There is no console".
  Status("/api/consoles/", 429);
  EXPECT_EQ(Run({"remove", "abc"}, "yes\n").out, question + C("Removing console abc ... ", "response") +
                                                     C("Error.\n", "error") + UsageMessage() + kReset);
}

TEST_F(LifecycleTest, ExecPrintsOutputVerbatimAndFailuresAsErrors) {
  const std::string id = Seed({});
  // The shell receives printf '%s\n' "a\"b\\c" '100%' "$(printf 'x\ty')" and prints three lines:
  // a"b\c, then 100%, then x and y with a tab between them.
  const std::string tricky = "printf '%s\\n' \"a\\\"b\\\\c\" '100%' \"$(printf 'x\\ty')\"";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input, out;
  };
  // Percent signs show that output is not taken as a format string. With both values missing, the
  // id is asked for first and the command second. A command split into two arguments is not
  // joined: nothing runs and nothing is printed.
  const Case cases[] = {
      {"percent signs", {"exec", id, "echo 100%d %s done"}, "", C("100%d %s done\n", "response")},
      {"quotes, backslashes and tabs", {"exec", id, tricky}, "", C("a\"b\\c\n100%\nx\ty\n", "response")},
      {"line ends in the command", {"exec", id, "echo one\necho two"}, "", C("one\ntwo\n", "response")},
      {"asked for the command", {"exec", id}, "echo hi\n", C("Command: ", "prompt") + C("hi\n", "response")},
      {"asked for both", {"exec"}, id + "\necho hi\n",
       C("Console Id: ", "prompt") + C("Command: ", "prompt") + C("hi\n", "response")},
      {"three arguments do nothing", {"exec", id, "echo", "hi"}, "", ""},
      {"no such console", {"exec", "nosuch", "echo hi"}, "", C("There is no console nosuch.\n", "error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args, c.input).out, c.out + kReset);
  }
  emu().ClearRequests();
  Run({"exec", id, tricky});
  const auto sent = RequestsTo("/exec");
  ASSERT_EQ(sent.size(), 1u);
  // Parsing the body undoes the JSON escapes, so this compares the command exactly as it was
  // typed.
  EXPECT_EQ(nlohmann::json::parse(sent[0]["body"].get<std::string>())["commands"], tricky);

  Status("/exec$", 429);
  EXPECT_EQ(Run({"exec", id, "echo hi"}).out, UsageMessage() + kReset);
  emu().Normal();
  Status("/exec$", 500);
  EXPECT_EQ(Run({"exec", id, "echo hi"}).out,
            C("The Varnook API answered 500 Internal Server Error.\n", "error") + kReset);
}

}  // namespace
}  // namespace commands_e2e
