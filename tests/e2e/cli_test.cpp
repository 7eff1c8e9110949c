// The real binary with a temporary HOME. The service and the update server are
// pointed at a closed loopback port, so the library's start-up token exchange
// fails at once ("Authorization error") and nothing leaves the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/process.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::Varnook;
using testsupport::WriteFile;

namespace {

// A coloured message ends by switching to colour 68, not to the terminal's default; kReset brings
// the default back and is expected once, at the end of most outputs. kAuthError is built from kEnd
// and so has to stay below it.
const std::string kEnd = "\x1b[38;5;68m";
const std::string kReset = "\x1b[39m";
const std::string kAuthError = "\x1b[38;5;196mAuthorization error" + kEnd;

std::string error(const std::string& s) { return "\x1b[38;5;196m" + s + kEnd; }
std::string response(const std::string& s) { return "\x1b[38;5;81m" + s + kEnd; }
std::string prompt(const std::string& s) { return "\x1b[38;5;133m" + s + kEnd; }

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits. When stat fails, the test is marked failed and the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string nowUtc() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Each test gets a fresh fixture and so its own empty home, while all runs within one test share
// that home and see the files earlier runs left.
class CliTest : public ::testing::Test {
 protected:
  std::string varnookDir() const { return home_.path() + "/.varnook"; }
  std::string configFile() const { return varnookDir() + "/config"; }
  std::string perms() const {
    return error("Make sure you have read and write permissions to " + varnookDir() + " directory.") + "\n";
  }

  // A home whose day's version check is already done, so runs print only their own output.
  void checkedToday() {
    // The directory has to exist before the file can be written into it. A test of the very first
    // run must not call this, as it would find both already there.
    fs::create_directories(varnookDir());
    WriteFile(configFile(), "[update]\nlast_update = " + nowUtc() + "\n");
  }

  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    RunOptions options;
    options.input = input;
    options.timeout = std::chrono::seconds(30);
    options.env = {{"HOME", home_.path()},
                   {"TZ", "UTC"},
                   {"VARNOOK_SITE", "https://127.0.0.1:9"},
                   {"VARNOOK_REPO_URL", "https://127.0.0.1:9"}};
    return Varnook(args, options);
  }

  TempDir home_;
};

// Three runs with the same arguments differ only in what they find in the home: nothing, then the
// directory, then a log whose mode was widened by hand.
TEST_F(CliTest, FirstRunCreatesDirectoryAndFileAndTheNextRunTheLog) {
  const RunResult first = run({"foo"});
  EXPECT_EQ(first.status, 2);  // an unknown command
  EXPECT_EQ(modeOf(varnookDir()), 0755u);
  EXPECT_EQ(modeOf(configFile()), 0600u);
  // The log is opened before the directory exists, so the first run logs nothing.
  EXPECT_FALSE(fs::exists(varnookDir() + "/varnook.log"));

  const RunResult second = run({"foo"});
  EXPECT_EQ(second.status, 2);
  // This copy from the second run is used twice: as the prefix the log must still have after the
  // third run, and as the lines whose form is checked.
  const std::string log = ReadFile(varnookDir() + "/varnook.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(modeOf(varnookDir() + "/varnook.log"), 0600u);  // it records ids, paths and error bodies
  // A log left by an older build with a wider mode is narrowed and keeps its lines.
  ASSERT_EQ(chmod((varnookDir() + "/varnook.log").c_str(), 0755), 0);
  run({"foo"});
  EXPECT_EQ(modeOf(varnookDir() + "/varnook.log"), 0600u);
  // rfind with position 0 matches only at the start, so the result is 0 when the old text is
  // intact and new lines, if there are any, follow it.
  EXPECT_EQ(ReadFile(varnookDir() + "/varnook.log").rfind(log, 0), 0u);
  // Standard error is not a terminal here: key=value lines.
  const std::regex line_form(
      R"(time=("[^"]+"|[-.0-9A-Za-z]+) level=(debug|info|warning|error|fatal|panic) (msg=.* )?)");
  std::istringstream lines(log);
  // The whole line has to match, including the space that the pattern requires at its end, after
  // the level or after the message.
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, line_form)) << line;
}

TEST_F(CliTest, OutputsOfTheCommandLine) {
  checkedToday();
  const std::string app_help = run({"help"}).out;
  ASSERT_EQ(app_help.rfind(kAuthError + prompt("NAME:") + "\n", 0), 0u) << app_help;
  // The help text without the leading error and the closing reset, so that the cases below can put
  // "Incorrect Usage." in front of it. The assertion above ensures that the prefix being cut is
  // really there.
  const std::string help_body =
      app_help.substr(kAuthError.size(), app_help.size() - kAuthError.size() - kReset.size());
  const std::string list_help = run({"list", "--help"}).out;
  const std::string list_body =
      list_help.substr(kAuthError.size(), list_help.size() - kAuthError.size() - kReset.size());
  // The two ways to ask for a command's help differ: "list --help" shows the line of the help
  // flag, "help list" leaves it out.
  EXPECT_NE(list_body.find(" --help, -h"), std::string::npos) << list_body;
  EXPECT_EQ(run({"help", "list"}).out.find(" --help, -h"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int status;
  };
  const std::string not_recognized =
      response("Command not recognized. Have you tried 'varnook help'?") + "\n";
  // Usage mistakes end with status 2, an unknown help topic with 3, an invalid console id with 1.
  // The reason goes to standard error, except for the console id, which is refused on standard
  // output. An unknown topic is the one outcome without the closing reset. An empty line and the
  // end of input are both taken as an empty console id.
  const Case cases[] = {
      {{"foo"}, "", kAuthError + not_recognized + kReset, "varnook: unknown command 'foo'\n", 2},
      {{"foo", "list"}, "", kAuthError + not_recognized + kReset, "varnook: unknown command 'foo'\n", 2},
      {{"Help"}, "", kAuthError + not_recognized + kReset, "varnook: unknown command 'Help'. Did you mean 'help'?\n",
       2},
      {{"help", "nosuch"}, "", kAuthError, "No help topic for 'nosuch'\n", 3},
      {{"h", "nosuch", "list"}, "", kAuthError, "No help topic for 'nosuch'\n", 3},
      {{"--help"}, "", app_help, "", 0},
      {{"-h"}, "", app_help, "", 0},
      {{"h"}, "", app_help, "", 0},
      {{"--version"}, "", kAuthError + "varnook version 1.22\n" + kReset, "", 0},
      {{"-v", "foo"}, "", kAuthError + "varnook version 1.22\n" + kReset, "", 0},
      {{"--bogus"}, "", kAuthError + "Incorrect Usage.\n\n" + help_body + kReset,
       "varnook: flag provided but not defined: -bogus\n", 2},
      {{"--version=maybe"}, "", kAuthError + "Incorrect Usage.\n\n" + help_body + kReset,
       "varnook: invalid boolean value \"maybe\" for -version\n", 2},
      {{"list", "--format"}, "", kAuthError + "Incorrect Usage.\n\n" + list_body + kReset,
       "varnook: list: flag needs an argument: -format\n", 2},
      {{"list", "--size=1"}, "", kAuthError + "Incorrect Usage.\n\n" + list_body + kReset,
       "varnook: list: flag provided but not defined: -size\n", 2},
      {{"exit"}, "", kAuthError + "\x1b[38;5;81mBye!\x1b[39m\n" + kReset, "", 0},
      {{"unmount", "a", "b"}, "", kAuthError + kReset, "varnook: unmount takes one console id, or all\n", 2},
      {{"unmount"},
       "\n",
       kAuthError + prompt("Console Id: ") + error("This is not a valid console. Please try again \n") +
           kReset,
       "",
       1},
      {{"unmount"},
       "",
       kAuthError + prompt("Console Id: ") + error("This is not a valid console. Please try again \n") +
           kReset,
       "",
       1},
  };
  // The cases share one home. EXPECT lets the remaining cases run after a mismatch, and the
  // printed arguments tell which one failed.
  for (const auto& c : cases) {
    const RunResult r = run(c.args, c.input);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << where;
    EXPECT_EQ(r.err, c.err) << where;
    EXPECT_EQ(r.status, c.status) << where;
  }
}

TEST_F(CliTest, UnusableConfigurationPrintsOnlyThePermissionMessage) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> prepare;
    std::string where;  // for a file that does not parse: its line and what is wrong there
  };
  const Case cases[] = {
      {"malformed",
       [](const std::string& dir) {
         fs::create_directories(dir);
         WriteFile(dir + "/config", "[credentials]\nclient_id = x\nfoo\n");
       },
       "line 3: key without \"=\" or \":\""},
      {"binary",
       [](const std::string& dir) {
         fs::create_directories(dir);
         // The length is given because the text begins with a NUL, at which a plain C string would
         // end and leave the file empty.
         WriteFile(dir + "/config", std::string("\x00\x01\xfe\n\x7f", 5));
       },
       "line 1: key without \"=\" or \":\""},
      {"a directory", [](const std::string& dir) { fs::create_directories(dir + "/config"); }, ""},
      {"cannot be created", [](const std::string& dir) { WriteFile(dir, "a file, not a directory"); }, ""},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, be it a directory tree or a plain file.
    fs::remove_all(varnookDir());
    c.prepare(varnookDir());
    // Empty for the cases where config is not a regular file; the comparison after the runs is
    // skipped for them.
    const std::string before = fs::is_regular_file(configFile()) ? ReadFile(configFile()) : "";
    // The first list names its type so that the type of the braced ones can be deduced from it.
    // The empty list is a start without a command, which has to end here too instead of waiting in
    // the shell.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help"}, {"foo"}, {"exit"}, {}, {"configure", "--id", "x"}}) {
      const RunResult r = run(args);
      const std::string named =
          c.where.empty() ? "" : error("The configuration file " + configFile() + " cannot be read at " + c.where) + "\n";
      // The output is compared whole, so it also shows that the command itself printed nothing, be
      // it help, exit or configure.
      EXPECT_EQ(r.out, kAuthError + perms() + named + kReset) << c.name << " " << ::testing::PrintToString(args);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 1);
    }
    if (fs::is_regular_file(configFile())) {
      // After five runs, among them a configure that was given an id, the unreadable file must
      // still hold its old bytes.
      EXPECT_EQ(ReadFile(configFile()), before) << c.name;
    }
  }
}

TEST_F(CliTest, LongAndBinaryInputsAreHandled) {
  checkedToday();
  const std::string long_word(100000, 'x');  // close to the kernel's limit for one argument
  const std::string not_recognized =
      response("Command not recognized. Have you tried 'varnook help'?") + "\n";
  EXPECT_EQ(run({long_word}).out, kAuthError + not_recognized + kReset);
  const std::string binary("\x01\xff\x1b[", 4);
  const RunResult r = run({"help", binary});
  // The topic is echoed byte for byte, control characters and invalid UTF-8 included.
  EXPECT_EQ(r.err, "No help topic for '" + binary + "'\n");
  EXPECT_EQ(r.status, 3);
  // A console id of 1048576 characters arrives on standard input instead, where the limit on
  // arguments does not apply. It ends with status 0, unlike the empty id above, which gives 1.
  const RunResult answer = run({"unmount"}, std::string(1 << 20, 'y') + "\n");
  EXPECT_EQ(answer.status, 0);
}

}  // namespace
