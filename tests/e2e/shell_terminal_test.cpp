// The shell at a terminal: line editing, history and completion, driven through a
// pseudo-terminal against the emulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "support/emulator.h"
#include "support/process.h"
#include "support/pty_session.h"

namespace {

using testsupport::PtySession;

// What an xterm sends for these keys: ESC [ A for the up arrow, and for a control key the letter's
// code with just its low five bits kept, so R (0x52) becomes 0x12.
const std::string kUp = "\x1b[A";
const std::string kCtrlD = "\x04";
const std::string kCtrlR = "\x12";
const std::string kCtrlU = "\x15";

// The emulator is shared by the whole suite, while the home directory and the seeded console are
// new for each test. History therefore starts empty, but the request log carries over: a test that
// counts requests clears it first.
class ShellTerminalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<testsupport::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }
  void SetUp() override {
    home_ = std::make_unique<testsupport::TempDir>();
    testsupport::ConfigureHome(*emulator_, home_->path());
    emulator_->Normal();
    id_ = emulator_->SeedConsole({{"title", "Pty"}})["container_name"].get<std::string>();
  }

  // Starts the program without arguments, which gives the interactive shell, and returns once the
  // first prompt takes keys. TERM is fixed so that the key sequences above fit whatever terminal
  // the tests themselves run in.
  std::unique_ptr<PtySession> Shell() const {
    auto env = emulator_->VarnookOptions(home_->path()).env;
    env["TERM"] = "xterm";
    auto shell = std::make_unique<PtySession>(std::vector<std::string>{VARNOOK_BINARY}, env, home_->path());
    Ready(*shell);
    return shell;
  }
  // The next prompt is up and the editor reads keys.
  static std::string Ready(PtySession& shell) {
    // Both waits are needed, in this order: the prompt text alone does not show that the editor
    // has switched the terminal over, and a Tab or arrow sent too early would be handled by the
    // terminal's own line editing.
    std::string seen = shell.Expect("Varnook> ");
    shell.WaitForKeyMode();
    return seen;
  }
  // What inspecting the seeded console prints first.
  std::string Inspected() const { return "Console Id: " + id_ + " "; }
  std::string HistoryPath() const { return home_->path() + "/.varnook/history"; }
  // Counts logged requests whose path contains the listing's; the comparison adds 1 or 0 for each.
  size_t ListingRequests() const {
    size_t n = 0;
    for (const auto& r : emulator_->Requests())
      n += r["path"].get<std::string>().find("/consoles/all") != std::string::npos;
    return n;
  }

  static std::unique_ptr<testsupport::Emulator> emulator_;
  std::unique_ptr<testsupport::TempDir> home_;
  std::string id_;
};
std::unique_ptr<testsupport::Emulator> ShellTerminalTest::emulator_;

TEST_F(ShellTerminalTest, ArrowUpAndCtrlRRecallEarlierLines) {
  auto shell = Shell();
  shell->Send("inspect " + id_ + "\r");
  shell->Expect(Inspected());
  Ready(*shell);
  shell->Send(kUp + "\r");
  shell->Expect(Inspected());
  Ready(*shell);
  // Puts a different command after the inspect lines, so that Ctrl-R has to find its match further
  // back than the last line.
  shell->Send("start a b\r");
  Ready(*shell);
  shell->Send(kCtrlR + "insp\r");
  shell->Expect(Inspected());
  Ready(*shell);
  shell->Send("exit\r");
  shell->Expect("Bye!");
  EXPECT_EQ(shell->Wait(), 0);
}

TEST_F(ShellTerminalTest, TabCompletesCommandWordsAndConsoleIdsFromOneListing) {
  auto shell = Shell();
  // All but the last three characters, so a completion has exactly those three to add, and they
  // are what the test waits for.
  const std::string prefix = id_.substr(0, id_.size() - 3);
  // Cleared after the shell is up, so requests made while it starts are not counted.
  emulator_->ClearRequests();
  shell->Send("ins\t");
  shell->Expect("pect ");
  EXPECT_EQ(ListingRequests(), 0u);
  shell->Send(prefix + "\t");
  shell->Expect(id_.substr(prefix.size()));
  shell->Send(kCtrlU + "stop " + prefix + "\t");
  shell->Expect(id_.substr(prefix.size()));
  EXPECT_EQ(ListingRequests(), 1u);  // the second Tab used the kept listing
  // Tab and Return in one go: the command has to run with the completed id, or the console would
  // not be found.
  shell->Send(kCtrlU + "inspect " + prefix + "\t\r");
  shell->Expect(Inspected());
  Ready(*shell);
  shell->Send(kCtrlD);
  EXPECT_EQ(shell->Wait(), 0);
}

TEST_F(ShellTerminalTest, FailedListingCompletesNothingAndPrintsNothing) {
  // The fault is limited to the listing's path, so other requests are still answered.
  emulator_->Fault({{"action", "status"}, {"status", 500}, {"path", "^/api/consoles/all"}});
  auto shell = Shell();
  shell->Send("inspect " + id_.substr(0, 3) + "\t");
  // The X marks where the cursor stood after Tab. Had the id been completed, X would follow the
  // full id instead of its first three characters.
  shell->Send("X\r");
  const std::string seen = Ready(*shell);
  emulator_->Normal();
  EXPECT_NE(seen.find(id_.substr(0, 3) + "X"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(id_), std::string::npos) << seen;
  shell->Send("exit\r");
  EXPECT_EQ(shell->Wait(), 0);
}

TEST_F(ShellTerminalTest, SilentServiceCompletesNothingAndTheLineGoesOn) {
  auto shell = Shell();
  // This fault names no path, so it is set once the prompt is up and the start cannot wait on it.
  emulator_->Fault({{"action", "hang"}});  // requests are read and never answered
  shell->Send("inspect " + id_.substr(0, 3) + "\t");
  shell->Send("X");
  // The listing gives up (after 2 s), completes nothing, and the key typed meanwhile arrives.
  const std::string seen = shell->Expect(id_.substr(0, 3) + "X", std::chrono::seconds(10));
  EXPECT_EQ(seen.find(id_), std::string::npos) << seen;
  emulator_->Normal();
  // Ctrl-U drops the unfinished inspect line, so that exit is read as a command of its own.
  shell->Send(kCtrlU + "exit\r");
  EXPECT_EQ(shell->Wait(), 0);
}

TEST_F(ShellTerminalTest, HistorySurvivesARestartAndHoldsNoPromptAnswer) {
  {
    auto shell = Shell();
    shell->Send("inspect\r");
    shell->Expect("Console Id: ");
    // The question for the id is no "Varnook> " prompt, so Ready would not do here.
    shell->WaitForKeyMode();
    shell->Send("typed-answer\r");
    Ready(*shell);
    // The leading space is what keeps this line out of the history.
    shell->Send(" start kept-out\r");
    Ready(*shell);
    shell->Send("inspect " + id_ + "\r");
    shell->Expect(Inspected());
    Ready(*shell);
    shell->Send(kCtrlD);  // on an empty line: leaves as at the end of input
    shell->Expect("Bye!");
    EXPECT_EQ(shell->Wait(), 0);
  }
  // Five lines were sent counting Ctrl-D, and two are kept, oldest first: the answer to the
  // question and the line with the leading space are missing.
  EXPECT_EQ(testsupport::ReadFile(HistoryPath()), "inspect\ninspect " + id_ + "\n");
  struct stat st {};
  ASSERT_EQ(stat(HistoryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto shell = Shell();
  // A new process with the same home: the up arrow can get this line from the file alone.
  shell->Send(kUp + "\r");
  shell->Expect(Inspected());
  shell->Send("exit\r");
  EXPECT_EQ(shell->Wait(), 0);
}

TEST_F(ShellTerminalTest, CtrlCAtThePromptSaysByeAndEndsWithZero) {
  auto shell = Shell();
  shell->Send("some words");
  shell->Send("\x03");
  shell->Expect("Bye!");
  EXPECT_EQ(shell->Wait(), 0);
}

TEST_F(ShellTerminalTest, PipedSessionKeepsNoHistoryAndNeverLists) {
  emulator_->ClearRequests();
  // Without a terminal Tab is an ordinary character, so "ins" must neither grow to "inspect" nor
  // cause a listing.
  const auto result =
      testsupport::Varnook({}, emulator_->VarnookOptions(home_->path(), "ins\t\nstart a b\nexit\n"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.find("pect"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(HistoryPath()));
  EXPECT_EQ(ListingRequests(), 0u);
}

TEST_F(ShellTerminalTest, BashCompletionOffersCommandsFlagsAndConsoleIds) {
  // The function t does what bash does at a Tab: it fills COMP_WORDS, points COMP_CWORD at the
  // last word, calls the completion and prints the offers on one line, separated by spaces.
  const std::string script =
      "source '" SOURCE_DIR
      "/contrib/bash-completion/varnook'\n"
      "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=();\n"
      "      _varnook; echo \"${COMPREPLY[*]}\"; }\n"
      "t varnook st\nt varnook -\nt varnook list --\nt varnook list --format j\n"
      "t varnook inspect " +
      id_.substr(0, id_.size() - 2) +
      "\nt varnook unmount al\n"
      "t varnook inspect " +
      id_ + " ''\n";
  auto options = emulator_->VarnookOptions(home_->path());
  // The built program's directory comes first, so a call to varnook by name finds this build.
  options.env["PATH"] = std::filesystem::path(VARNOOK_BINARY).parent_path().string() + ":/usr/bin:/bin";
  const auto result = testsupport::Run("/bin/bash", {"-c", script}, options);
  // One line for each call of t, in order. The last call already has its id and completes an empty
  // word, so its line is blank.
  EXPECT_EQ(result.out,
            "stacks start stop\n--help -h --version -v\n--format --help\njson\n" + id_ + "\nall\n\n")
      << result.err;
}

}  // namespace
