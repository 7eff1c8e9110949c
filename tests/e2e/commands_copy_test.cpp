// `copy` in both directions through the real binary against the emulator.
#include <sys/stat.h>

#include <filesystem>

#include "commands_support.h"

namespace commands_e2e {
namespace {

namespace fs = std::filesystem;

// Runs `copy` in a temporary working directory and judges it by what it prints, by the files on
// both sides and by the requests the emulator recorded. SetUp gives a test one console and one
// directory; Local and Remote turn short names into host paths in them, so a test can plant and
// read files without going through the program. The usual path is to plant files, set a fault if
// one is wanted, call Copy and compare. A status fault stays in force until emu().Normal(), and
// recorded requests pile up until ClearRequests().
class CopyTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    console_ = Seed({});
    work_ = std::make_unique<testsupport::TempDir>();
  }
  // Runs with work_ as the current directory, so a relative name in a case, such as out.txt, means
  // Local("out.txt").
  testsupport::RunResult Copy(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> full{"copy"};
    full.insert(full.end(), args.begin(), args.end());
    return Run(full, input, work_->path());
  }
  std::string Local(const std::string& name) const { return work_->path() + "/" + name; }
  // This host directory is the console's /app: Remote("docs/notes.txt") is the file that a copy
  // names as :docs/notes.txt or :/app/docs/notes.txt.
  std::string Remote(const std::string& name) const { return emu().console_dir(console_) + "/" + name; }
  // Names in the working directory, to show that nothing was left behind.
  std::vector<std::string> LocalNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_->path())) names.push_back(e.path().filename().string());
    // directory_iterator gives entries in no fixed order, so the names are sorted to compare with
    // a literal list. It does not descend, so a subdirectory counts as one name.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string console_;
  std::unique_ptr<testsupport::TempDir> work_;
};

TEST_F(CopyTest, DownloadsIntoTheNamedOrTheSameLocalPath) {
  // A fixed mask makes the mode check below independent of the environment the tests run in.
  const mode_t saved_mask = umask(022);  // inherited by the program
  std::string binary(1 << 20, '\0');
  // i * 7 alone would repeat after 256 bytes. The i / 251 term shifts it, so byte 0 is 0 but byte
  // 256 is (1792 + 1) % 256 = 1, and a misplaced block shows up in the comparison.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 251);
  fs::create_directories(Remote("docs"));
  testsupport::WriteFile(Remote("docs/notes.txt"), "notes\n");
  testsupport::WriteFile(Remote("big.bin"), binary);
  testsupport::WriteFile(Remote("a b&c#d.txt"), "odd name\n");
  fs::create_directories(Local("docs"));
  struct Case {
    std::string src, dst, local, content;
  };
  // With "." the source path is kept below the working directory once a leading /app/ is taken
  // off: :/app/docs/notes.txt arrives as docs/notes.txt.
  const Case cases[] = {
      {console_ + ":/app/docs/notes.txt", "out.txt", "out.txt", "notes\n"},
      {console_ + ":docs/notes.txt", ".", "docs/notes.txt", "notes\n"},
      {console_ + ":/app/docs/notes.txt", ".", "docs/notes.txt", "notes\n"},  // below here, not at /app
      {console_ + ":big.bin", "big.bin", "big.bin", binary},
      {console_ + ":a b&c#d.txt", "odd.txt", "odd.txt", "odd name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " " + c.dst);
    const auto r = Copy({c.src, c.dst});
    // A successful copy prints no message, so the reset sequence is the whole of standard output.
    EXPECT_EQ(r.out, kReset);
    EXPECT_EQ(r.err, "");  // no progress line when standard error is not a terminal
    EXPECT_EQ(testsupport::ReadFile(Local(c.local)), c.content);
  }
  struct stat st {};
  ASSERT_EQ(stat(Local("out.txt").c_str(), &st), 0);
  // 0644 is 0666 without the bits of mask 022. The & 0777 drops the file type bits that stat also
  // returns.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  umask(saved_mask);
  // A partial or temporary file left beside the results would add a name here.
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"big.bin", "docs", "odd.txt", "out.txt"}));
}

TEST_F(CopyTest, UploadsIntoTheConsole) {
  testsupport::WriteFile(Local("x.txt"), "local x\n");
  fs::create_directories(Local("sub"));
  testsupport::WriteFile(Local("sub/y.txt"), "local y\n");
  struct Case {
    std::string src, dst, remote, content;
  };
  // ":x.txt" has nothing before its colon and so means the local x.txt. ":." keeps the source
  // path, so sub/y.txt lands in /app/sub/y.txt and not in /app/y.txt.
  const Case cases[] = {
      {"x.txt", console_ + ":docs/x.txt", "docs/x.txt", "local x\n"},
      {"sub/y.txt", console_ + ":.", "sub/y.txt", "local y\n"},
      {":x.txt", console_ + ":colon.txt", "colon.txt", "local x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " " + c.dst);
    emu().ClearRequests();
    EXPECT_EQ(Copy({c.src, c.dst}).out, kReset);
    EXPECT_EQ(testsupport::ReadFile(Remote(c.remote)), c.content);
  }
  // Drops the loop's last upload, which would otherwise make two requests in sent.
  emu().ClearRequests();
  Copy({"sub/y.txt", console_ + ":z.txt"});
  const auto sent = RequestsTo("/upload_file");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["multipart"].size(), 2u);
  EXPECT_EQ(sent[0]["multipart"][0]["name"], "file");
  EXPECT_EQ(sent[0]["multipart"][0]["filename"], "sub/y.txt");  // the path as given, directories included
  EXPECT_EQ(sent[0]["multipart"][0]["content_type"], "application/octet-stream");
  EXPECT_EQ(sent[0]["multipart"][1]["name"], "path");
  // The names are collected in recorded order and compared as a list, so a swapped order or a
  // header sent twice fails as well.
  std::vector<std::string> names;
  for (const auto& h : sent[0]["headers"]) {
    const auto name = h[0].get<std::string>();
    if (name == "Authorization" || name == "Content-Type" || name == "User-Agent") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Type", "User-Agent"}));
}

// Names below the temporary directory that a copy between consoles would use.
std::vector<std::string> CopyFolders() {
  std::vector<std::string> names;
  // rfind with start 0 can match at position 0 alone, which makes it a prefix test.
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("varnook-copy-", 0) == 0) names.push_back(e.path().string());
  return names;
}

TEST_F(CopyTest, ConsoleToConsoleTouchesNoLocalFile) {
  const std::string other = Seed({});
  testsupport::WriteFile(Remote("from.txt"), "remote from\n");
  fs::create_directories(Remote("docs"));
  testsupport::WriteFile(Remote("docs/d.txt"), "remote d\n");
  // These share their names with the remote source and destination but not the content, so a copy
  // that read or wrote in the working directory would show up.
  testsupport::WriteFile(Local("from.txt"), "local from\n");
  testsupport::WriteFile(Local("to.txt"), "local to\n");
  // /tmp is shared with other programs, so the folders already there are the baseline instead of
  // an empty list.
  const auto folders_before = CopyFolders();
  struct Case {
    std::string src, dst, remote, content;  // remote: path below the other console's /app
    int status;
    std::string out;
  };
  // The last case has an empty remote because there is no result to read: the copy must fail with
  // exit status 1 and leave no m.txt behind.
  const Case cases[] = {
      {console_ + ":from.txt", other + ":to.txt", "to.txt", "remote from\n", 0, ""},
      {console_ + ":from.txt", other + ":from.txt", "from.txt", "remote from\n", 0, ""},
      {console_ + ":/app/docs/d.txt", other + ":.", "docs/d.txt", "remote d\n", 0, ""},
      {console_ + ":missing.txt", other + ":m.txt", "", "", 1,
       C("Can't copy " + console_ + ":missing.txt to " + other + ":m.txt: The Varnook API answered 404 Not Found.\n",
         "error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " " + c.dst);
    const auto r = Copy({c.src, c.dst});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out + kReset);
    if (!c.remote.empty()) {
      EXPECT_EQ(testsupport::ReadFile(emu().console_dir(other) + "/" + c.remote), c.content);
    }
    EXPECT_EQ(testsupport::ReadFile(Local("from.txt")), "local from\n");
    EXPECT_EQ(testsupport::ReadFile(Local("to.txt")), "local to\n");
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{"from.txt", "to.txt"}));
    EXPECT_EQ(CopyFolders(), folders_before);
  }
  EXPECT_FALSE(fs::exists(emu().console_dir(other) + "/m.txt"));
}

TEST_F(CopyTest, FailuresAreReportedAndLeaveLocalFilesAlone) {
  // keep.txt is the destination of the failing downloads and the source of the failing uploads, so
  // one check after each case covers both directions.
  testsupport::WriteFile(Local("keep.txt"), "old content\n");
  testsupport::WriteFile(Remote("there.txt"), "remote\n");
  const std::string c = console_;
  struct Case {
    const char* name;
    nlohmann::json fault;  // null: none
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"missing remote file", nullptr, {c + ":missing.txt", "keep.txt"},
       C("Can't copy " + c + ":missing.txt to keep.txt: The Varnook API answered 404 Not Found.\n", "error")},
      {"missing local file", nullptr, {"nofile.txt", c + ":nofile.txt"},
       C("Can't copy nofile.txt to " + c + ":nofile.txt: open nofile.txt: No such file or directory\n", "error")},
      {"unknown console", nullptr, {"nosuch:there.txt", "keep.txt"},
       C("Can't copy nosuch:there.txt to keep.txt: The Varnook API answered 404 Not Found.\n", "error")},
      {"refused request", {{"action", "status"}, {"status", 401}, {"path", "read_file"}},
       {c + ":there.txt", "keep.txt"},
       C("Can't copy " + c + ":there.txt to keep.txt: The Varnook API answered 401 Unauthorized.\n", "error")},
      {"server error on upload", {{"action", "status"}, {"status", 500}, {"path", "upload_file"}},
       {"keep.txt", c + ":k.txt"},
       C("Can't copy keep.txt to " + c + ":k.txt: The Varnook API answered 500 Internal Server Error.\n", "error")},
      {"exhausted usage", {{"action", "status"}, {"status", 429}, {"path", "upload_file"}}, {"keep.txt", c + ":k.txt"},
       C("Can't copy keep.txt to " + c + ":k.txt: The Varnook API answered 429 Too Many Requests.\n", "error")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Removes the previous case's fault, so that a case with a null fault meets the plain
    // emulator.
    emu().Normal();
    if (!k.fault.is_null()) emu().Fault(k.fault);
    EXPECT_EQ(Copy(k.args).out, k.out + kReset);
    EXPECT_EQ(testsupport::ReadFile(Local("keep.txt")), "old content\n");
  }
  emu().Normal();
  fs::create_directories(Local("there.txt"));  // a directory where the download would go
  // The message names there.txt, the path worked out from ".", and not the argument as typed.
  EXPECT_EQ(Copy({c + ":there.txt", "."}).out,
            C("Can't copy " + c + ":there.txt to there.txt: write there.txt: Is a directory\n", "error") + kReset);
  // fs::remove throws on a directory that is not empty, so anything the failed download left
  // inside would fail the test here.
  fs::remove(Local("there.txt"));
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"keep.txt"}));
  EXPECT_FALSE(fs::exists(Remote("nofile.txt")));
  EXPECT_FALSE(fs::exists(Remote("k.txt")));
}

TEST_F(CopyTest, CutShortOrUnreachableTransfersLeaveLocalFilesAlone) {
  testsupport::WriteFile(Local("keep.txt"), "old content\n");
  testsupport::WriteFile(Remote("there.txt"), "remote\n");
  ASSERT_EQ(Run({"list", "--format", "json"}).status, 0);  // stores a usable token first
  emu().Fault({{"action", "refuse"}});
  const std::string start_up = UnreachableStartUp();
  // Download and upload word the same refusal differently: the upload's text adds "(Connection
  // Refused)".
  EXPECT_EQ(Copy({console_ + ":there.txt", "keep.txt"}).out,
            start_up + C("Can't copy " + console_ + ":there.txt to keep.txt: Can't connect to the Varnook API. Please try again.\n",
                         "error") + kReset);
  EXPECT_EQ(Copy({"keep.txt", console_ + ":k.txt"}).out,
            start_up + C("Can't copy keep.txt to " + console_ +
                             ":k.txt: Can't connect to the Varnook API (Connection Refused). Please try again.\n",
                         "error") + kReset);
  EXPECT_EQ(testsupport::ReadFile(Local("keep.txt")), "old content\n");
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"keep.txt"}));
}

TEST_F(CopyTest, ArgumentsThatNameNoConsoleCopyNothing) {
  // The source exists, so the silence expected below cannot come from a missing file.
  testsupport::WriteFile(Local("a.txt"), "a\n");
  // Two local paths, too few arguments, too many, and two paths with a slash before the colon:
  // ./a:b has a colon and still names no console.
  const std::vector<std::vector<std::string>> cases = {
      {"a.txt", "b.txt"}, {"a.txt"}, {"a.txt", console_ + ":b.txt", "extra"}, {"./a:b", "/tmp/a:b"}};
  for (const auto& args : cases) {
    emu().ClearRequests();
    EXPECT_EQ(Copy(args).out, kReset);
    EXPECT_TRUE(RequestsTo("/api/consoles/").empty());
  }
  EXPECT_EQ(LocalNames(), (std::vector<std::string>{"a.txt"}));
  const std::string intro =
      C("Copy a file from/to a console. Don't forget to include ':' after the Id of your console.\n", "response");
  // Without arguments both names are asked for, and standard input answers in order, one line
  // each: the source, then the destination.
  EXPECT_EQ(Copy({}, "a.txt\n" + console_ + ":asked.txt\n").out,
            intro + C("Source: ", "prompt") + C("Destination: ", "prompt") + kReset);
  EXPECT_EQ(testsupport::ReadFile(Remote("asked.txt")), "a\n");
}

}  // namespace
}  // namespace commands_e2e
