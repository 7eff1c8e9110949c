// Ordinary tools inside a console mounted through the real binary and the kernel,
// checked against what the service (the console's directory on disk) ends up holding.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/mount_fixture.h"

namespace mount_e2e {
namespace {

using testsupport::MountedConsole;

class MountToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<testsupport::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }
  void SetUp() override {
    mount_ = std::make_unique<MountedConsole>(*emulator_);
    ASSERT_TRUE(mount_->ok()) << "mount did not appear; mount printed: " << mount_->mount_result().out
                              << mount_->mount_result().err << "\nlog:\n" << mount_->Log();
  }
  void TearDown() override {
    emulator_->Normal();
    mount_.reset();
  }

  // Puts a file on the service, as if written in the console.
  void Seed(const std::string& relative, const std::string& content) const {
    const std::string file = mount_->service_dir() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    testsupport::WriteFile(file, content);
  }
  bool ServiceHas(const std::string& relative) const {
    return std::filesystem::exists(mount_->service_dir() + "/" + relative);
  }
  std::string Out(const std::string& command) const {
    const auto r = mount_->Shell(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    return r.out;
  }

  static std::unique_ptr<testsupport::Emulator> emulator_;
  std::unique_ptr<MountedConsole> mount_;
};
std::unique_ptr<testsupport::Emulator> MountToolsTest::emulator_;

TEST_F(MountToolsTest, EverydayCommandsReachTheService) {
  Seed("docs/readme.txt", "hello\n");
  Seed("src/main.c", "int main() { return 0; }\n");
  Seed("notes.txt", "old notes\n");
  const std::string odd = "a 'q\" \xc3\xbc.txt";  // spaces, quotes and a non-ASCII letter
  Seed(odd, "odd\n");
  struct Step {
    const char* name;
    std::string command;
    std::optional<std::string> out;                               // exact output, when it matters
    std::map<std::string, std::optional<std::string>> service;  // then on the service; nullopt: gone
  };
  const Step steps[] = {
      {"cat of a file in a never-listed folder", "cat docs/readme.txt", "hello\n", {}},
      {"ls -la lists every entry", "ls -la | awk 'NR > 1 {print $NF}' | grep -v '^\\.*$' | sort",
       "docs\nnotes.txt\nsrc\n" + std::string("\xc3\xbc.txt") + "\n", {}},
      {"a name with quotes and spaces", "cat \"$(printf 'a %sq\" \\303\\274.txt' \"'\")\"", "odd\n", {}},
      {"owner and size", "stat -c '%u %g %s %F' docs/readme.txt",
       std::to_string(getuid()) + " " + std::to_string(getgid()) + " 6 regular file\n", {}},
      {"cp out of the mount", "cp docs/readme.txt \"$HOME/out\" && cat \"$HOME/out\"", "hello\n", {}},
      {"cp into the mount", "printf 'abc' > \"$HOME/in\" && cp \"$HOME/in\" new.txt", "", {{"new.txt", "abc"}}},
      {"mkdir -p", "mkdir -p made/deeper && test -d made/deeper", "", {}},
      {"mv across folders", "mv docs/readme.txt made/deeper/readme.txt", "",
       {{"made/deeper/readme.txt", "hello\n"}, {"docs/readme.txt", std::nullopt}}},
      {"echo >> appends", "echo more >> made/deeper/readme.txt && cat made/deeper/readme.txt", "hello\nmore\n",
       {{"made/deeper/readme.txt", "hello\nmore\n"}}},
      {"patching bytes in the middle keeps the rest",
       "printf 'XY' | dd of=src/main.c bs=1 seek=4 conv=notrunc status=none && cat src/main.c",
       "int XYin() { return 0; }\n", {{"src/main.c", "int XYin() { return 0; }\n"}}},
      {"truncate -s 0", "truncate -s 0 src/main.c && stat -c %s src/main.c", "0\n", {{"src/main.c", ""}}},
      {"editor-style save: write a temporary file, rename it over",
       "printf 'new notes\\n' > .notes.txt.tmp && mv .notes.txt.tmp notes.txt && cat notes.txt", "new notes\n",
       {{"notes.txt", "new notes\n"}, {".notes.txt.tmp", std::nullopt}}},
      {"touch and echo > create files", "touch empty.txt && echo x > fresh.txt", "",
       {{"empty.txt", ""}, {"fresh.txt", "x\n"}}},
      {"a file named like a swap file is still sent", "printf 'js' > ui.switch.js", "", {{"ui.switch.js", "js"}}},
      {"rm", "rm new.txt && ! test -e new.txt", "", {{"new.txt", std::nullopt}}},
      {"rmdir of an emptied folder", "rmdir docs && ! test -e docs", "", {{"docs", std::nullopt}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string out = Out(step.command);
    if (step.out) {
      EXPECT_EQ(out, *step.out);
    }
    for (const auto& [relative, content] : step.service) {
      if (content) {
        EXPECT_TRUE(mount_->WaitForServiceFile(relative, *content))
            << relative << " on the service: " << testsupport::ReadFile(mount_->service_dir() + "/" + relative);
      } else {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !ServiceHas(relative); })) << relative << " still there";
      }
    }
  }
}

// `rm -rf` answers once its removals are queued; an fsync of the folder above waits until
// the service has them all, and a name removed never shows again meanwhile.
TEST_F(MountToolsTest, RmRfOfATreeIsOnTheServiceOnceTheFolderAboveIsSynced) {
  for (int i = 0; i < 30; ++i) {
    Seed("tree/f" + std::to_string(i), "f");
    Seed("tree/a/b/g" + std::to_string(i), "g");
  }
  Seed("tree/a/h", "h");
  EXPECT_EQ(Out("ls tree/a/b | wc -l && rm -rf tree && ls && ! test -e tree && sync . && echo synced"),
            "30\nsynced\n");
  EXPECT_FALSE(ServiceHas("tree"));
  const auto r = mount_->Shell("rm missing.txt; rmdir missing; mkdir -p full/x && rmdir full; rm full");
  EXPECT_NE(r.err.find("missing.txt': No such file or directory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing': No such file or directory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("full': Directory not empty"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("full': Is a directory"), std::string::npos) << r.err;
}

TEST_F(MountToolsTest, RefusedAndConfirmedWrites) {
  struct Case {
    const char* name;
    std::string command;
    const char* error;  // in the command's error output; nullptr: it succeeds
  };
  const Case cases[] = {
      {"a size beyond the file-size limit", "truncate -s 2G big.bin", "File too large"},
      {"a write beyond the file-size limit", "printf x | dd of=far.bin bs=1 seek=2G status=none", "File too large"},
      {"fsync after the service refused the upload",
       "printf lost > refused.txt && dd if=/dev/null of=refused.txt conv=notrunc,fsync status=none",
       "Input/output error"},
  };
  emulator_->Fault({{"action", "status"}, {"status", 422}, {"path", "upload_file.*"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = mount_->Shell(c.command);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  emulator_->Normal();
  // Once fsync has answered, the service holds the bytes: no waiting here.
  ASSERT_EQ(mount_->Shell("printf synced > synced.txt && sync synced.txt").status, 0);
  EXPECT_EQ(testsupport::ReadFile(mount_->service_dir() + "/synced.txt"), "synced");
}

// A removed or renamed-over file lives on for its open descriptors and is never written
// back; names that look like options and folders moved onto empty ones act as POSIX says.
TEST_F(MountToolsTest, NamesGoAndMoveAsPosixSays) {
  Seed("f.txt", "old f\n");
  Seed("g.txt", "g\n");
  struct Step {
    const char* name;
    std::string command;
    std::string out;
    std::map<std::string, std::optional<std::string>> service;  // then on the service; nullopt: gone
  };
  const Step steps[] = {
      {"open, unlink, use as scratch, close; the folder then goes",
       "mkdir d && exec 3<>d/scratch && rm d/scratch && echo scratch >&3 && stat -L -c %s /dev/fd/3 && "
       "cat /dev/fd/3 && exec 3>&- && rmdir d && ! test -e d",
       "8\nscratch\n", {{"d", std::nullopt}}},
      {"a file renamed over while open and written",
       "exec 3>>f.txt && echo more >&3 && mv g.txt f.txt && echo last >&3 && exec 3>&- && cat f.txt", "g\n",
       {{"f.txt", "g\n"}, {"g.txt", std::nullopt}}},
      {"names that look like options", "touch -- -x && mkdir -- -d && echo a > -a && mv -- -a -b && LC_ALL=C ls", "-b\n-d\n"
       "-x\nf.txt\n", {{"-x", ""}, {"-b", "a\n"}, {"-a", std::nullopt}}},
      {"removing them", "rm -- -x -b && rmdir -- -d && LC_ALL=C ls", "f.txt\n",
       {{"-x", std::nullopt}, {"-b", std::nullopt}, {"-d", std::nullopt}}},
      {"a folder moved onto an empty folder replaces it",
       "mkdir ra rb && echo x > ra/x && mv -T ra rb && ls rb && ! test -e ra", "x\n",
       {{"rb/x", "x\n"}, {"ra", std::nullopt}, {"rb/ra", std::nullopt}}},
      {"a folder moved onto a non-empty one is refused",
       "mkdir rc && echo y > rc/y && { mv -T rc rb 2>&1 | grep -o 'Directory not empty'; } && ls rb rc",
       "Directory not empty\nrb:\nx\n\nrc:\ny\n",
       {{"rb/x", "x\n"}, {"rc/y", "y\n"}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(Out(step.command), step.out);
    for (const auto& [relative, content] : step.service) {
      if (content) {
        EXPECT_TRUE(mount_->WaitForServiceFile(relative, *content))
            << relative << " on the service: " << testsupport::ReadFile(mount_->service_dir() + "/" + relative);
      } else {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !ServiceHas(relative); })) << relative << " still there";
      }
    }
  }
}

// Right after the mount starts too, when the token its start-up obtained was revoked with
// the rest, every change renews and goes through at once.
TEST_F(MountToolsTest, ChangesRightAfterTheServiceRevokedTheTokensGoThrough) {
  Seed("a.txt", "a\n");
  Seed("b.txt", "b\n");
  EXPECT_EQ(Out("ls"), "a.txt\nb.txt\n");
  const struct {
    const char* command;
    std::string out;
  } steps[] = {
      {"rm a.txt && ls", "b.txt\n"},
      {"mv b.txt c.txt && ls", "c.txt\n"},
      {"echo new > d.txt && cat c.txt d.txt", "b\nnew\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    emulator_->Fault({{"action", "expire_tokens"}});
    EXPECT_EQ(Out(step.command), step.out) << mount_->Log();
  }
  EXPECT_TRUE(mount_->WaitForServiceFile("d.txt", "new\n"));
  EXPECT_TRUE(mount_->WaitForServiceFile("c.txt", "b\n"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !ServiceHas("a.txt"); })) << mount_->Log();  // may gather a moment
  EXPECT_FALSE(ServiceHas("b.txt"));
}

TEST_F(MountToolsTest, FindAndDuSeeOneInodePerNode) {
  for (const char* f : {"a/1.txt", "a/b/2.txt", "a/b/c/3.txt", "d/4.txt", "5.txt"}) Seed(f, "12345");
  const auto find = mount_->Shell("find . | sort");
  EXPECT_EQ(find.status, 0);
  EXPECT_EQ(find.err, "");
  EXPECT_EQ(find.out, ".\n./5.txt\n./a\n./a/1.txt\n./a/b\n./a/b/2.txt\n./a/b/c\n./a/b/c/3.txt\n./d\n./d/4.txt\n");
  const auto du = mount_->Shell("du -a . > /dev/null");
  EXPECT_EQ(du.status, 0);
  EXPECT_EQ(du.err, "");  // no "file system loop" warnings
  // Every directory and file has a number of its own, and keeps it.
  const std::string first = Out("find . -printf '%i %p\\n' | sort -k2");
  std::set<std::string> numbers;
  std::istringstream lines(first);
  for (std::string n, p; lines >> n >> p;) EXPECT_TRUE(numbers.insert(n).second) << p << " shares inode " << n;
  EXPECT_EQ(numbers.size(), 10u);
  EXPECT_EQ(Out("find . -printf '%i %p\\n' | sort -k2"), first);
}

// A listing is reused for up to a second, by the mount and by the kernel; what changes
// through the mount shows at once, what changes in the console shortly after.
TEST_F(MountToolsTest, ListingsShowChangesMadeHereAtOnceAndInTheConsoleSoon) {
  Seed("d/first.txt", "1");
  EXPECT_EQ(Out("ls d"), "first.txt\n");
  EXPECT_EQ(Out("touch d/here.txt && ls d"), "first.txt\nhere.txt\n");
  Seed("d/there.txt", "3");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Out("ls d") == "first.txt\nhere.txt\nthere.txt\n"; },
                                     std::chrono::seconds(5)));
  std::filesystem::remove(mount_->service_dir() + "/d/first.txt");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Out("ls d") == "here.txt\nthere.txt\n"; },
                                     std::chrono::seconds(5)));
}

// A file's content is reused for up to a second too; a file that grew in the console
// is then read whole, though the kernel still holds its old size.
TEST_F(MountToolsTest, ReadsShowChangesMadeInTheConsoleAfterASecond) {
  Seed("same.txt", "12345");
  Seed("grown.txt", "12345");
  EXPECT_EQ(Out("cat same.txt grown.txt && stat -c %s grown.txt"), "1234512345" "5\n");
  Seed("same.txt", "abcde");
  Seed("grown.txt", "1234567890");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The shell's `read` neither asks the size nor stops short of the kernel's idea of it.
  EXPECT_EQ(Out("read -r line < grown.txt; echo \"$line\"; cat same.txt"), "1234567890\nabcde");
}

TEST_F(MountToolsTest, LargeFolderListsEveryEntryExactlyOnce) {
  // Enough long names that a listing takes several kernel requests.
  const std::string stem(120, 'n');
  for (int i = 0; i < 600; ++i) Seed("big/" + stem + std::to_string(i), "");
  EXPECT_EQ(Out("ls -f big | grep -c " + stem), "600\n");
  EXPECT_EQ(Out("ls -f big | sort | uniq -d"), "");
  EXPECT_EQ(Out("ls -l big | grep -c " + stem), "600\n");
  EXPECT_EQ(Out("stat -c %i big/" + stem + "7 big/" + stem + "8 | sort -u | wc -l"), "2\n");
}

TEST_F(MountToolsTest, GitWorksInsideTheMount) {
  Seed("app.py", "print('hi')\n");
  const std::string git = "git -c user.email=dev@example.test -c user.name=dev -c init.defaultBranch=main ";
  Out(git + "init -q && " + git + "add -A && " + git + "commit -qm first");
  EXPECT_EQ(Out("git log --format=%s"), "first\n");
  EXPECT_EQ(Out("git status --porcelain"), "");
  Out("printf 'print(2)\\n' > app.py && " + git + "commit -qam second");
  EXPECT_EQ(Out("git log --format=%s"), "second\nfirst\n");
  EXPECT_EQ(Out("git show HEAD~1:app.py"), "print('hi')\n");
  EXPECT_TRUE(mount_->WaitForServiceFile("app.py", "print(2)\n"));
  EXPECT_TRUE(mount_->WaitForServiceFile(".git/HEAD", "ref: refs/heads/main\n"));
}

TEST_F(MountToolsTest, FioRandomWritesReadBackWithoutErrors) {
  const auto fio = mount_->Shell(
      "fio --name=verify --filename=fio.dat --size=4m --bs=4k --rw=randwrite --ioengine=psync "
      "--verify=crc32c --do_verify=1 --verify_fatal=1 --output-format=terse --terse-version=3");
  ASSERT_EQ(fio.status, 0) << fio.out << fio.err;
  // Terse field 5 is the job's error number.
  std::istringstream fields(fio.out);
  std::string field;
  for (int i = 0; i < 5; ++i) std::getline(fields, field, ';');
  EXPECT_EQ(field, "0") << fio.out;
  // What the mount reads back is what the service holds.
  const std::string local = testsupport::ReadFile(mount_->path() + "/fio.dat");
  EXPECT_EQ(local.size(), 4u << 20);
  EXPECT_TRUE(mount_->WaitForServiceFile("fio.dat", local));
}

// Larger than what the mount keeps in memory: written in pieces, patched in the middle,
// read back through the kernel, and the same bytes on the service each time.
TEST_F(MountToolsTest, ALargeFileRoundTripsThroughItsPrivateFile) {
  std::string bytes;
  for (unsigned i = 0; bytes.size() < (12u << 20) + 5; ++i) bytes += "line " + std::to_string(i) + "\n";
  testsupport::WriteFile(mount_->base() + "/large.src", bytes);
  ASSERT_EQ(Out("dd if=" + mount_->base() + "/large.src of=large.bin bs=1M status=none && echo done"), "done\n");
  EXPECT_TRUE(mount_->WaitForServiceFile("large.bin", bytes));
  ASSERT_EQ(Out("printf PATCH | dd of=large.bin bs=1 seek=7000000 conv=notrunc status=none && echo done"), "done\n");
  bytes.replace(7000000, 5, "PATCH");
  EXPECT_TRUE(mount_->WaitForServiceFile("large.bin", bytes));
  EXPECT_EQ(testsupport::ReadFile(mount_->path() + "/large.bin"), bytes);
  // Its private copies have no name: nothing is left in the recovery folder.
  EXPECT_EQ(Out("ls -A " + mount_->home() + "/.varnook/recovery/" + mount_->id() + " | grep -v '^journal$' | wc -l"),
            "0\n");
}

}  // namespace
}  // namespace mount_e2e
