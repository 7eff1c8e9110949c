// The shell's history file: what is kept, its size limit, its permissions and two
// writers at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "frontend/history_file.h"
#include "support/process.h"

namespace {

using frontend::AppendHistory;
using frontend::LoadHistory;

// A blank or tab at the start keeps a line out of the history, even when a command follows it.
TEST(HistoryFileTest, RecordsOnlyTypedCommands) {
  const struct {
    const char* line;
    bool kept;
  } cases[] = {
      {"list", true},        {"exec abc echo hi", true}, {"", false},
      {" configure", false}, {"\tsecret", false},        {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(frontend::IsRecordable(c.line), c.kept) << '"' << c.line << '"';
}

TEST(HistoryFileTest, AppendsPrivatelyAndKeepsTheNewestLines) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/history";
  // A file that does not exist yet loads as an empty history.
  EXPECT_TRUE(LoadHistory(path).empty());
  for (int i = 0; i < 7; ++i) ASSERT_EQ(AppendHistory(path, "line " + std::to_string(i), 5), "");
  EXPECT_EQ(LoadHistory(path), (std::vector<std::string>{"line 2", "line 3", "line 4", "line 5", "line 6"}));
  EXPECT_EQ(LoadHistory(path, 2), (std::vector<std::string>{"line 5", "line 6"}));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file left readable by others is made private again; a line feed cannot split an entry.
  chmod(path.c_str(), 0644);
  ASSERT_EQ(AppendHistory(path, "two\nparts", 5), "");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadHistory(path).back(), "two parts");
  EXPECT_EQ(LoadHistory(path).size(), 5u);
}

TEST(HistoryFileTest, TwoWritersAtOnceLoseNothing) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/history";
  // Two writers make 600 lines, below the limit of 1000 they pass, so trimming cannot account for
  // a missing line.
  constexpr int kEach = 300;
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = fork();
    ASSERT_GE(children[w], 0);
    // The child leaves through _exit, so it neither unwinds into the test runner nor runs
    // destructors on its copy of dir. Its exit status is how a failed append reaches the parent.
    if (children[w] == 0) {
      for (int i = 0; i < kEach; ++i)
        if (!AppendHistory(path, "writer" + std::to_string(w) + " line " + std::to_string(i), 1000).empty())
          _exit(1);
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = LoadHistory(path);
  // Each line is unique by writer and number, so equal counts in the list and the set rule out
  // both losses and repeats.
  const std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(lines.size(), 2u * kEach);
  EXPECT_EQ(distinct.size(), 2u * kEach);

  // Past the limit, both writers trim under the lock and the newest lines stay.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(AppendHistory(path, "more " + std::to_string(i), 1000), "");
  // Reading with 5000 shows that the file itself was cut: 600 + 500 lines were written and 1000
  // remain.
  const auto trimmed = LoadHistory(path, 5000);
  EXPECT_EQ(trimmed.size(), 1000u);
  EXPECT_EQ(trimmed.back(), "more 499");
}

}  // namespace
