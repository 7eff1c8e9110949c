/*
 * Runs the configuration functions against a real file under a temporary HOME and compares file
 * bytes, permission bits, return values and printed text. The fixture points HOME at one directory
 * for the whole suite and deletes the configuration directory before each test, so a test has to
 * create that directory before it can save. Forked children serve where a test needs its own
 * process limits or two writers at once. They inherit HOME and work on the same file, and the
 * parent judges them by exit status, output and what the file holds afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "frontend/output.h"
#include "frontend/settings.h"
#include "state/config.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Expected text goes through the same colouring call as the frontend's, so comparisons do not
// hard-code how an error is coloured.
std::string errorLine(const std::string& s) { return frontend::color(s, "error") + "\n"; }

// The mask 07777 drops the file type bits and keeps the permissions with setuid, setgid and
// sticky, so an unexpected special bit also fails a comparison with 0755 or 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs `body` in a child process and returns what it printed.
std::string inChild(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Text still buffered here would be copied into the child by fork and flushed into the pipe,
  // where it would look like output of the body.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    body();
    // _exit does not flush stdio, so the flush has to come first or the captured text is lost.
    // Returning instead of calling _exit would let the child carry on with the remaining tests.
    std::fflush(stdout);
    _exit(0);
  }
  // The parent's copy of the write end must go, because read reports end of file only once no
  // process holds that end open; otherwise the loop below would never finish.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // The pipe is drained before waitpid: a child that fills it blocks until someone reads, and
  // waiting first would leave both processes stuck.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

class ConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testsupport::TempDir();
    setenv("HOME", home_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  // remove_all accepts a missing path, so this also works before the first test has created
  // anything.
  void SetUp() override { fs::remove_all(dir()); }

  static std::string dir() { return home_->path() + "/.varnook"; }
  static std::string file() { return dir() + "/config"; }
  static std::string perms() { return frontend::msg_rwperms(); }
  // Finds temporary files that a save left beside the configuration file. The directory must
  // exist, since directory_iterator throws when it cannot open it.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir()))
      if (e.path().extension() == ".tmp") names.push_back(e.path().filename());
    return names;
  }

  static testsupport::TempDir* home_;
};
testsupport::TempDir* ConfigTest::home_ = nullptr;

TEST_F(ConfigTest, FirstRunCreatesDirectoryAndEmptyFile) {
  EXPECT_EQ(state::GetCredentialsFromFile(), (std::pair<std::string, std::string>{"", ""}));
  // Under this umask a plain mkdir with 0755 would give 0755 & ~0077 = 0700, so the 0755 expected
  // below shows that the mode does not depend on the caller's umask.
  const mode_t saved = umask(0077);
  EXPECT_EQ(state::CreateConfigDir(), "");
  umask(saved);
  EXPECT_EQ(modeOf(dir()), 0755u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(ReadFile(file()), "");

  // A second call must leave an existing file's content alone.
  WriteFile(file(), "[credentials]\nclient_id = kept\n");
  EXPECT_EQ(state::CreateConfigDir(), "");
  EXPECT_EQ(state::GetCredentialsFromFile().first, "kept");
  EXPECT_EQ(perms(), "Make sure you have read and write permissions to " + dir() + " directory.");
}

TEST_F(ConfigTest, CreateFailsWhenTheFileCannotBeCreated) {
  // A regular file occupies the directory's path, so neither the directory nor a file inside it
  // can be created.
  WriteFile(home_->path() + "/.varnook", "a file where the directory should be");
  EXPECT_NE(state::CreateConfigDir(), "");
  fs::remove(home_->path() + "/.varnook");
}

TEST_F(ConfigTest, SavesWriteTheWholeFileWithMode0600) {
  ASSERT_EQ(state::CreateConfigDir(), "");
  // With umask 0 nothing is masked off, so 0600 must come from the mode the save itself asks for.
  const mode_t saved = umask(0);
  EXPECT_EQ(state::SaveCredentialsToFile("my-id", "my-secret"), "");
  umask(saved);
  EXPECT_EQ(ReadFile(file()), "[credentials]\nclient_id     = my-id\nclient_secret = my-secret\n\n");
  EXPECT_EQ(modeOf(file()), 0600u);

  testing::internal::CaptureStdout();
  state::SaveTokenToFile("tok;en");
  EXPECT_EQ(state::SaveMountsToFile("web", "/home/u/a;b"), "");
  EXPECT_EQ(state::SaveMountsToFile("api", "/home/u/back`tick"), "");
  EXPECT_EQ(state::SaveMountsToFile("idle", ""), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Keys are padded to the widest in their own section: client_secret has 13 characters, so
  // client_id gets 4 extra spaces, while the mounts align to the 4 of idle. A semicolon would
  // start a comment, hence the backquotes; a value holding a backquote takes triple quotes
  // instead.
  EXPECT_EQ(ReadFile(file()),
            "[credentials]\n"
            "client_id     = my-id\n"
            "client_secret = my-secret\n"
            "access_token  = `tok;en`\n"
            "\n"
            "[mounts]\n"
            "web  = `/home/u/a;b`\n"
            "api  = \"\"\"/home/u/back`tick\"\"\"\n"
            "idle = \n"
            "\n");
  EXPECT_EQ(state::GetTokenAccessFromFile(), "tok;en");
  EXPECT_EQ(state::GetMountsFromFile("web"), "/home/u/a;b");
  EXPECT_EQ(state::GetMountsFromFile("api"), "/home/u/back`tick");
  EXPECT_EQ(state::GetAllMountsFromFile(), (std::vector<std::string>{"web", "api", "idle"}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ConfigTest, LookupsDoNotWriteAndRemovalKeepsTheRest) {
  ASSERT_EQ(state::CreateConfigDir(), "");
  const std::string original =
      "; my notes\n[credentials]\nclient_id = a\n[mounts]\n# first\none = /m/1\ntwo = /m/2\nthree = /m/3\n";
  WriteFile(file(), original);
  EXPECT_EQ(state::GetMountsFromFile("nosuch"), "");
  EXPECT_EQ(ReadFile(file()), original);

  EXPECT_EQ(state::RemoveMountFromFile("two"), "");
  EXPECT_EQ(state::RemoveMountFromFile("nosuch"), "");
  // Removal rewrites the file in the writer's layout: one is padded to the width of three, and a
  // blank line now closes each section. Comments survive, and removing an unknown name counts as
  // success.
  EXPECT_EQ(ReadFile(file()),
            "; my notes\n[credentials]\nclient_id = a\n\n[mounts]\n# first\none   = /m/1\nthree = /m/3\n\n");
}

TEST_F(ConfigTest, UnloadableFileMakesEveryAccessorFailAsSpecified) {
  struct Setup {
    std::string name;
    std::function<void()> prepare;
  };
  const Setup setups[] = {
      {"malformed", [] { WriteFile(file(), "[credentials]\nclient_id = a\nfoo\n"); }},
      {"missing", [] {}},
      {"a directory", [] { fs::create_directory(file()); }},
  };
  for (const auto& setup : setups) {
    // SetUp runs once per test, not once per case, so each round rebuilds the directory itself.
    // The missing case therefore has a directory without a file in it.
    fs::remove_all(dir());
    fs::create_directory(dir());
    setup.prepare();
    const std::string before = fs::is_regular_file(file()) ? ReadFile(file()) : "";
    SCOPED_TRACE(setup.name);

    // These five calls must stay silent and signal failure through their result alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(state::GetCredentialsFromFile(), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(state::GetTokenAccessFromFile(), "");
    EXPECT_NE(state::SaveCredentialsToFile("x", "y"), "");
    EXPECT_NE(state::SaveMountsToFile("c", "/m"), "");
    EXPECT_NE(state::RemoveMountFromFile("c"), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // These calls print instead, and the first line differs between them, so each is captured
    // separately and matched with its own text.
    const struct {
      std::function<void()> call;
      std::string printed;
    } printing[] = {
        {[] { state::SaveTokenToFile("t"); }, errorLine("Error2.") + errorLine(perms())},
        {[] { EXPECT_EQ(state::GetMountsFromFile("c"), ""); }, errorLine("Error1.") + errorLine(perms())},
        {[] { EXPECT_TRUE(state::GetAllMountsFromFile().empty()); },
         errorLine("Error.") + errorLine(perms())},
    };
    for (const auto& p : printing) {
      testing::internal::CaptureStdout();
      p.call();
      EXPECT_EQ(testing::internal::GetCapturedStdout(), p.printed);
    }
    if (fs::is_regular_file(file())) {
      EXPECT_EQ(ReadFile(file()), before);
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ConfigTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
  ASSERT_EQ(state::CreateConfigDir(), "");
  ASSERT_EQ(state::SaveCredentialsToFile("id", "secret"), "");
  const std::string before = ReadFile(file());
  // No file may grow in the child, so every save fails while loads still work.
  const std::string out = inChild([] {
    // The limit is set in a child because an unprivileged process cannot raise a lowered hard
    // limit again. It governs files but not pipes, so the child can still print.
    rlimit limit{0, 0};
    setrlimit(RLIMIT_FSIZE, &limit);
    // By default SIGXFSZ kills the process; when it is ignored, the write fails with an error that
    // the save can handle.
    signal(SIGXFSZ, SIG_IGN);
    state::SaveTokenToFile("new-token");
    if (!state::SaveMountsToFile("c", "/m").empty()) std::printf("mount save reported a failure\n");
    if (!state::RemoveMountFromFile("c").empty()) std::printf("mount removal reported a failure\n");
    if (state::SaveCredentialsToFile("x", "y").empty()) std::printf("credentials save reported success\n");
  });
  // Exactly four lines are expected, so any printf in the child that fires breaks the match. The
  // mount calls must thus return an empty string even here, and the credentials save a message.
  EXPECT_EQ(out, errorLine("Error.") + errorLine(perms()) + errorLine(perms()) + errorLine(perms()));
  EXPECT_EQ(ReadFile(file()), before);
  EXPECT_TRUE(leftovers().empty());
}

// Each save loads the file and writes it back whole, so two unguarded writers could overwrite each
// other's additions. Distinct prefixes make every lost mount visible as a missing key.
TEST_F(ConfigTest, ConcurrentProcessesLoseNoChange) {
  ASSERT_EQ(state::CreateConfigDir(), "");
  constexpr int kRounds = 100;
  auto writer = [](const std::string& prefix) {
    return [prefix] {
      for (int i = 0; i < kRounds; ++i) {
        if (!state::SaveMountsToFile(prefix + std::to_string(i), "/m/" + std::to_string(i)).empty()) _exit(3);
        // Only one process writes the token, so its final value is known: token-99, from the last
        // round.
        if (prefix == "b") state::SaveTokenToFile("token-" + std::to_string(i));
      }
    };
  };
  std::vector<pid_t> children;
  for (const std::string prefix : {"a", "b"}) {
    const pid_t pid = fork();
    if (pid == 0) {
      writer(prefix)();
      std::fflush(stdout);
      _exit(0);
    }
    children.push_back(pid);
  }
  // Waiting starts after both forks, so that the writers overlap; the _exit(3) of a failed save
  // shows up here as a nonzero status.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto keys = state::GetAllMountsFromFile();
  EXPECT_EQ(keys.size(), 2u * kRounds);
  for (const std::string prefix : {"a", "b"})
    for (int i = 0; i < kRounds; ++i)
      EXPECT_EQ(state::GetMountsFromFile(prefix + std::to_string(i)), "/m/" + std::to_string(i))
          << prefix << i;
  EXPECT_EQ(state::GetTokenAccessFromFile(), "token-" + std::to_string(kRounds - 1));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
