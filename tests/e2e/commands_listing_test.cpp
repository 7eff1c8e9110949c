// `list`, `inspect` and `stacks` through the real binary against the emulator.
#include <functional>

#include "commands_support.h"

namespace commands_e2e {
namespace {

// Checks the commands that only read, by giving the emulator chosen answers and comparing the
// printed table, JSON or error exactly, and by looking at which requests went out and with which
// token. Answer replaces a listing until emu().Normal(); the config helpers read and edit the file
// under home() that the binary also uses, so they belong between two runs. Pad builds one expected
// table cell, filled to the column width plus a gap of two spaces. Its text must not be longer
// than width, because the unsigned subtraction would wrap round.
std::string Pad(const std::string& text, size_t width) { return text + std::string(width - text.size(), ' ') + "  "; }

class ListingTest : public CommandsTest {
 protected:
  // Answers the listing path with `body` (and `status`) instead of the emulator's own data.
  void Answer(const std::string& path, const std::string& body, int status = 200) const {
    // path is a pattern, as in "/all\\.json$", which catches the text listing but not the path
    // /api/consoles/all used for JSON.
    emu().Fault({{"action", "status"}, {"status", status}, {"path", path}, {"body", body}});
  }
  void AddMount(const std::string& console, const std::string& path) const {
    const std::string config = home() + "/.varnook/config";
    // Appends a whole [mounts] section to what the file already holds, so a second call would
    // repeat the section heading.
    testsupport::WriteFile(config, testsupport::ReadFile(config) + "[mounts]\n" + console + " = " + path + "\n");
  }
  std::string ShortUrl() const { return emu().get("VARNOOK_SHORT_URL"); }
  std::string ConfigValue(const std::string& key) const {
    const std::string text = testsupport::ReadFile(home() + "/.varnook/config");
    // The newline before and the space after make this match a whole key at the start of a line,
    // so a longer key that contains the name is passed over. A key on the very first line is not
    // found.
    const auto at = text.find("\n" + key + " ");
    if (at == std::string::npos) return "";
    const auto value = text.find("= ", at) + 2;
    // For "\naccess_token = abc\n" at is 0, value is 16 and the line ends at 19, which gives the
    // three characters abc. On a last line without a newline, find returns npos and substr simply
    // runs to the end.
    return text.substr(value, text.find('\n', value) - value);
  }
  std::string StoredToken() const { return ConfigValue("access_token"); }
  // Replaces (or with "" removes) the digest that ties the stored token to the credentials.
  void ForgetTokenOwner(const std::string& instead = "") const {
    const std::string config = home() + "/.varnook/config";
    std::string text = testsupport::ReadFile(config);
    const auto at = text.find("\ntoken_owner ");
    if (at == std::string::npos) return;
    // The search starts after the newline at `at`, which would otherwise be found again. The
    // replaced range takes in the newline before the line but not the one after it, so removing
    // the line leaves its neighbours on lines of their own.
    const auto end = text.find('\n', at + 1);
    text.replace(at, end - at, instead.empty() ? "" : "\ntoken_owner = " + instead);
    testsupport::WriteFile(config, text);
  }
  // Returns "" for a request without the header, which never equals a "Bearer ..." text.
  static std::string Authorization(const nlohmann::json& request) {
    for (const auto& header : request["headers"])
      if (header[0] == "Authorization") return header[1].get<std::string>();
    return "";
  }
  static std::vector<std::string> Sent(const std::vector<nlohmann::json>& requests) {
    std::vector<std::string> sent;
    for (const auto& r : requests) sent.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return sent;
  }
};

TEST_F(ListingTest, ListShowsTheTableWithCutTitlesTimesAndMounts) {
  // One title at the limit of 23 characters and one just over it: t23 is shown whole, t24 as its
  // first 20 characters and "...", again 23 wide.
  const std::string t23 = "12345678901234567890123", t24 = "123456789012345678901234";
  // The entry with an empty container_name must not get a row. The time of beta has no fraction of
  // a second and is shown as 0001-01-01 00:00:00, while alpha and gamma, with milliseconds, keep
  // their date and lose the fraction.
  Answer("/all\\.json$", nlohmann::json{{"consoles",
                                         {{{"container_name", "alpha"}, {"title", t23}, {"container_type", "bash"},
                                           {"created_at", "2016-11-03T10:11:12.345Z"}, {"permalink", "pa"}},
                                          {{"container_name", "beta"}, {"title", t24}, {"container_type", "python"},
                                           {"created_at", "2016-11-03T10:11:12Z"}, {"permalink", "pb"}},
                                          {{"container_name", ""}, {"title", "ghost"}},
                                          {{"container_name", "gamma"}, {"title", "NODE app"},
                                           {"container_type", "nodejs"}, {"created_at", "2020-02-29T01:02:03.004Z"},
                                           {"permalink", "pc"}}}}}
                             .dump());
  // Has to be in the file before the run; it is what turns gamma's MOUNTED cell from NO to YES.
  AddMount("gamma", "/tmp/gamma");
  const auto r = Run({"list"});
  const std::string s = ShortUrl();
  // Columns are as wide as their widest cell or heading: TYPE is 6 for python, CONSOLE ID is 10
  // for its own heading. NO is wrapped in colour codes that must not count as width, so its
  // padding is written out: five spaces to fill 7, and two for the gap.
  EXPECT_EQ(r.out,
            C(Pad("CONSOLE ID", 10) + Pad("TITLE", 23) + Pad("TYPE", 6) + Pad("CREATED", 19) + Pad("MOUNTED", 7) + "URL",
              "table") + "\n" +
                C(Pad("alpha", 10) + Pad(t23, 23) + Pad("bash", 6) + Pad("2016-11-03 10:11:12", 19) +
                      C("NO", "off") + "       " + s + "pa",
                  "data") + "\n" +
                C(Pad("beta", 10) + Pad("12345678901234567890...", 23) + Pad("python", 6) +
                      Pad("0001-01-01 00:00:00", 19) + C("NO", "off") + "       " + s + "pb",
                  "data") + "\n" +
                C(Pad("gamma", 10) + Pad("NODE app", 23) + Pad("nodejs", 6) + Pad("2020-02-29 01:02:03", 19) +
                      Pad("YES", 7) + s + "pc",
                  "data") + "\n" + kReset);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ListingTest, ListTextOutcomesOtherThanATable) {
  const std::string none = C("Aww, you haven't created any consoles yet. Try 'varnook create'.\n", "error");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string out;
  };
  // An empty list and an absent member both count as no consoles, but entries that are all without
  // an id give a bare heading, with columns only as wide as the headings. A body that cannot be
  // read as a list is an error even with status 200, and a wrong type is reported by its place,
  // consoles[0].title.
  const Case cases[] = {
      {"no consoles", 200, R"({"consoles":[]})", none},
      {"consoles member absent", 200, R"({"total":0})", none},
      {"only consoles without an id", 200, R"({"consoles":[{"container_name":""}]})",
       C(Pad("CONSOLE ID", 10) + Pad("TITLE", 5) + Pad("TYPE", 4) + Pad("CREATED", 7) + Pad("MOUNTED", 7) + "URL",
         "table") + "\n"},
      {"an HTML page is a failure, not 'no consoles'", 200, "<html>oops</html>",
       C("the service answered HTTP 200 with a text/plain page, not the list of consoles\n", "error")},
      {"a member of the wrong type is a failure, not a table with a guess in it", 200,
       R"({"consoles":[{"container_name":"x","title":7,"container_type":"bash","created_at":"","permalink":"p"}]})",
       C("cannot decode consoles[0].title: number where a text is expected\n", "error")},
      {"exhausted usage", 429, R"({"error":"Too Many Requests"})", ""},
      {"a server error is not 'no consoles'", 500, "<html>down</html>",
       C("The Varnook API answered 500 Internal Server Error.\n", "error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu().Normal();
    Answer("/all\\.json$", c.body, c.status);
    // The 429 case has an empty out in the table and gets its expected text here.
    std::string out = c.status == 429 ? UsageMessage() : c.out;
    if (auto at = out.find("{short}"); at != std::string::npos) out.replace(at, 7, ShortUrl());
    EXPECT_EQ(Run({"list"}).out, out + kReset);
  }
}

TEST_F(ListingTest, ListAsksForANewTokenOnceWhenTheTokenIsRefused) {
  // The refusal applies to every try, so this also shows that the command gives up after the
  // second one.
  Answer("/all\\.json$", R"({"error":"Unauthorized"})", 401);
  emu().ClearRequests();
  const auto r = Run({"list"});
  // The message appears once, although the list was refused twice.
  EXPECT_EQ(r.out, C("The Varnook API refused the access token. Run 'varnook configure' to check your credentials.\n",
                     "error") + kReset);
  EXPECT_EQ(RequestsTo("/all.json").size(), 2u);
  // The start-up token serves the credential check; only the refusal asks for another.
  EXPECT_EQ(RequestsTo("/oauth/token").size(), 2u);
}

TEST_F(ListingTest, ListAsksForOneTokenThenTheListOnOneConnection) {
  // The two formats ask different paths: text goes to all.json and json to all.
  const std::pair<const char*, const char*> cases[] = {{"text", "GET /api/consoles/all.json"},
                                                      {"json", "GET /api/consoles/all"}};
  for (const auto& [format, list] : cases) {
    SCOPED_TRACE(format);
    ForgetTokenOwner();  // no stored token known to be these credentials'
    emu().ClearRequests();
    ASSERT_EQ(Run({"list", "--format", format}).status, 0);
    const auto requests = emu().Requests();
    // Sent gives the requests in recorded order, so the token exchange must come first and nothing
    // may follow the list.
    EXPECT_EQ(Sent(requests), (std::vector<std::string>{"POST /oauth/token", list}));
    for (const auto& r : requests) {
      EXPECT_EQ(r["connection"], requests[0]["connection"]) << r["path"];
    }
  }
}

TEST_F(ListingTest, ListGoesOutBesideTheTokenExchangeOnlyWithATokenTiedToTheStoredCredentials) {
  struct Case {
    const char* name;
    // Runs between the first list and the one under test, and changes the config file or the
    // emulator for that case.
    std::function<void()> before;  // after a first list stored a token tied to the credentials
    bool early;                    // the list goes out with the stored token
    std::size_t lists;
  };
  const Case cases[] = {
      {"tied token", [] {}, true, 1},
      // A hand-edited file (other credentials, or another token) breaks the tie.
      {"tie broken", [this] { ForgetTokenOwner("0123"); }, false, 1},
      // Sent with the stored token, refused: the list is asked again with the new token.
      {"stored token expired", [this] { emu().Fault({{"action", "expire_tokens"}}); }, true, 2},
  };
  // A console to look for in the output: finding its id shows that the list really arrived, also
  // after a refusal.
  const std::string id = emu().SeedConsole({{"state", "running"}})["container_name"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Done again for each case, because it stores a fresh tied token and so repairs what the case
    // before it broke.
    ASSERT_EQ(Run({"list"}).status, 0);
    c.before();
    // Read before the run under test, which replaces the stored token with a new one.
    const std::string stored = StoredToken();
    emu().ClearRequests();
    const auto r = Run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
    const auto lists = RequestsTo("/all.json");
    // Must hold before front() and back() are used, which need at least one element.
    ASSERT_EQ(lists.size(), c.lists);
    // One exchange even when the stored token has expired: the token it yields also serves for the
    // second list.
    EXPECT_EQ(RequestsTo("/oauth/token").size(), 1u);
    // Compares two truths: the first list carries the old token exactly when the case expects it
    // to go out early.
    EXPECT_EQ(Authorization(lists.front()) == "Bearer " + stored, c.early);
    // The stored token is the one the command obtained; a list sent again carries it.
    EXPECT_NE(StoredToken(), stored);
    // Left out for an early list that was accepted, since that single request carried the old
    // token.
    if (!c.early || c.lists > 1) {
      EXPECT_EQ(Authorization(lists.back()), "Bearer " + StoredToken());
    }
  }
}

TEST_F(ListingTest, ListReportsAnUnreachableService) {
  ASSERT_EQ(Run({"list", "--format", "json"}).status, 0);  // stores a usable token first
  emu().Fault({{"action", "refuse"}});
  const auto r = Run({"list"});
  EXPECT_EQ(r.out, UnreachableStartUp() +
                       C("Can't connect to the Varnook API (Connection Refused). Please try again.\n", "error") +
                       kReset);
}

TEST_F(ListingTest, ListStopsAtATableLineOf64KiB) {
  // 70000 characters take the row of b past 64 KiB, which is 65536 bytes.
  const std::string long_link(70000, 'x');
  Answer("/all\\.json$", nlohmann::json{{"consoles",
                                         {{{"container_name", "a"}, {"permalink", "p"}},
                                          {{"container_name", "b"}, {"permalink", long_link}},
                                          {{"container_name", "c"}, {"permalink", "q"}}}}}
                             .dump());
  const auto r = Run({"list"});
  // The row before the long one is still printed, and c after it is lost. The entries have no
  // title, type or time, so a shows empty cells and the date 0001-01-01 00:00:00, which widens
  // CREATED to 19.
  EXPECT_EQ(r.out, C(Pad("CONSOLE ID", 10) + Pad("TITLE", 5) + Pad("TYPE", 4) + Pad("CREATED", 19) +
                         Pad("MOUNTED", 7) + "URL",
                     "table") + "\n" +
                       C(Pad("a", 10) + Pad("", 5) + Pad("", 4) + Pad("0001-01-01 00:00:00", 19) + C("NO", "off") +
                             "       " + ShortUrl() + "p",
                         "data") + "\n" + kReset);
  EXPECT_EQ(r.err, "reading standard input: token too long\n");
}

TEST_F(ListingTest, ListAsJsonPrintsAGoodBodyUnchangedAndReportsTheRest) {
  const std::string refused =
      "The Varnook API refused the access token. Run 'varnook configure' to check your credentials.\n";
  // Standard output holds the document and nothing else; every message goes to standard error.
  struct Case {
    int status;
    std::string body, out, err;
    int exit_status;
  };
  // The percent sign shows that the body is not used as a format string on its way out.
  const std::string good = R"({"consoles":[{"container_name":"x","title":"50% done"}]})";
  const Case cases[] = {
      {200, good, good + "\n", "", 0},
      {500, "<html>\n<body>down</body>\n</html>", "", C("The Varnook API answered 500 Internal Server Error.\n", "error"),
       1},
      {401, R"({"error":"Unauthorized"})", "", C(refused, "error"), 1},
      {200, "<html>fine</html>", "",
       C("the service answered HTTP 200 with a text/plain page, not the list of consoles\n", "error"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    emu().Normal();
    Answer("/api/consoles/all$", c.body, c.status);
    const auto r = Run({"list", "--format=json"});
    EXPECT_EQ(r.out, c.out);
    // In this format the colour reset goes to standard error too, even after a success, so that
    // standard output can be parsed as it is.
    EXPECT_EQ(r.err, c.err + kReset);
    EXPECT_EQ(r.status, c.exit_status);
  }
  emu().Normal();
  emu().Fault({{"action", "refuse"}});
  const auto unreachable = Run({"list", "--format", "json"});
  EXPECT_EQ(unreachable.out, "");
  EXPECT_EQ(unreachable.err,
            UnreachableStartUp() + C("Can't connect to the Varnook API (Connection Refused). Please try again.\n",
                                     "error") + kReset);
}

TEST_F(ListingTest, InspectShowsTheConsoleWithOrWithoutTitle) {
  const std::string titled = Seed({{"title", "My app"}, {"container_type", "ruby"}, {"permalink", "k1"}});
  const std::string untitled = Seed({{"title", ""}, {"container_type", "bash"}, {"permalink", "k2"}});
  const std::string domain = emu().get("VARNOOK_DOMAIN");
  auto lines = [&](const std::string& id, const std::string& title, const std::string& type, const std::string& link) {
    std::string out = C("Console Id: " + id + " \n", "response");
    if (!title.empty()) out += C("Console Title: " + title + " \n", "response");
    return out + C("Console Type: " + type + " \n", "response") +
           C("Console URL: " + ShortUrl() + link + " \n", "response") +
           C("External URL: https://" + id + "-" + type + "." + domain + " \n", "response");
  };
  const std::string invalid = C("This is not a valid console. Please try again \n", "error");
  struct Case {
    std::vector<std::string> args;
    std::string input, out;
  };
  std::string upper = titled;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An argument after the id is ignored, and without an id the command asks for one. The id in
  // capitals is turned down like an unknown one, so ids are matched with regard to case.
  const Case cases[] = {
      {{"inspect", titled}, "", lines(titled, "My app", "ruby", "k1")},
      {{"inspect", untitled, "ignored"}, "", lines(untitled, "", "bash", "k2")},
      {{"inspect"}, untitled + "\n", C("Console Id: ", "prompt") + lines(untitled, "", "bash", "k2")},
      {{"inspect", "no-such-console"}, "", invalid},
      {{"inspect", upper}, "", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(Run(c.args, c.input).out, c.out + kReset);
  }
}

TEST_F(ListingTest, StacksLeaveOutDevpadAndFollowTheFormat) {
  // devpad and devpad-x must disappear, while devpa, which is one letter short, and mydevpad,
  // which merely ends in the word, must stay.
  Answer("container_types", nlohmann::json{{"container_types",
                                            {{{"identifier", "devpad"}, {"name", "D"}, {"group", "internal"}},
                                             {{"identifier", "devpa"}, {"name", "Devpa"}, {"group", "language"}},
                                             {{"identifier", "devpad-x"}, {"name", "DX"}, {"group", "internal"}},
                                             {{"identifier", "mydevpad"}, {"name", "My devpad"},
                                              {"short_name", "Mine"}, {"group", "framework"}}}}}
                                .dump());
  EXPECT_EQ(Run({"stacks"}).out,
            C(Pad("IDENTIFIER", 10) + Pad("NAME", 9) + "GROUP", "table") + "\n" +
                C(Pad("devpa", 10) + Pad("Devpa", 9) + "language", "data") + "\n" +
                C(Pad("mydevpad", 10) + Pad("My devpad", 9) + "framework", "data") + "\n" + kReset);
  // Members the service left out appear as empty strings: devpa has no short_name and gets "".
  // ordered_json fixes the member order, and dump(2) the indent of two spaces.
  EXPECT_EQ(Run({"stacks", "--format", "json"}).out,
            nlohmann::ordered_json::array(
                {{{"identifier", "devpa"}, {"name", "Devpa"}, {"short_name", ""}, {"version", ""},
                  {"image_name", ""}, {"group", "language"}},
                 {{"identifier", "mydevpad"}, {"name", "My devpad"}, {"short_name", "Mine"}, {"version", ""},
                  {"image_name", ""}, {"group", "framework"}}})
                    .dump(2) +
                "\n");  // the colour reset, like any message, goes to standard error

  // Without this the list of types set above would still be in force.
  emu().Normal();
  Answer("container_types", R"({"error":"Internal Server Error"})", 500);
  EXPECT_EQ(Run({"stacks"}).out, C("The Varnook API answered 500 Internal Server Error.\n", "error") + kReset);
  emu().Normal();
  Answer("container_types", R"({"other":[]})");
  // An answer without container_types gives a bare heading and no message, unlike `list`, which
  // says that there are no consoles.
  EXPECT_EQ(Run({"stacks"}).out, C(Pad("IDENTIFIER", 10) + Pad("NAME", 4) + "GROUP", "table") + "\n" + kReset);
}

}  // namespace
}  // namespace commands_e2e
