// A mount that loses the service and gets it back, through the real binary and the
// kernel, with the link monitor's periods shortened by bgmount's test-only argument.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/mount_fixture.h"

namespace mount_e2e {
namespace {

using testsupport::IsMountPoint;
using testsupport::MountedConsole;
using testsupport::WaitUntil;
namespace fs = std::filesystem;

// Runs the real binary against an emulated console, works on the mount with shell commands, and
// cuts or hangs the service with an emulator fault. The outcome is then checked in the console's
// folder, the mount's log, the unmount output and the desktop notifications. One emulator serves
// the whole suite, so a fault outlives the test that set it until Normal() clears it; TearDown
// does so even after a failed assertion. Put writes straight into the console's folder and stands
// for a change made in the console, while Shell goes through the mount.
class MountOfflineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<testsupport::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }
  void TearDown() override { emulator_->Normal(); }

  // Desktop notifications land in a file through a stand-in notify-send.
  void SetUp() override {
    const std::string tool = bin_.path() + "/notify-send";
    // After the shift, $2 is the third argument of the original call: called with A B C, the
    // script appends the line C. The temporary stream closes at the end of this statement, so the
    // script is complete before anything can run it.
    std::ofstream(tool) << "#!/bin/sh\nshift\nprintf '%s\\n' \"$2\" >> " << bin_.path() << "/notes\n";
    // A file made by ofstream has no execute bit, and without it the PATH search would pass over
    // the script.
    fs::permissions(tool, fs::perms::owner_all);
  }
  // The text of every notification so far in this test, each followed by a newline. The folder is
  // new for each test, so exact comparisons see nothing from an earlier one.
  std::string Notes() const { return testsupport::ReadFile(bin_.path() + "/notes"); }

  // Mounts `m` in the background with short monitor periods, or with the test-only `settings` given.
  bool Mount(MountedConsole& m, const std::string& settings = "link-periods-ms-for-testing=300,150") const {
    auto options = emulator_->VarnookOptions(m.home());
    options.cwd = m.base();
    options.env["PATH"] = bin_.path() + ":/usr/local/bin:/usr/bin:/bin";
    // The shell puts the mount in the background and exits, so Run returns while the mount lives
    // on. `settings` stands outside the quotes on purpose: two settings separated by a space must
    // reach bgmount as two arguments.
    testsupport::Run("/bin/bash",
                     {"-c", std::string("nohup '") + VARNOOK_BINARY + "' bgmount " + m.id() + " '" + m.base() +
                                "' " + settings + " >/dev/null 2>&1 &"},
                     options);
    // The shell's status says nothing about a command started with &, so the mount point's
    // appearance is the sign of success.
    return WaitUntil([&] { return IsMountPoint(m.path()); });
  }
  // Polls until `text` occurs at least `times` times, reading the log afresh on each try. Lines
  // logged before the call count too: to wait for a second occurrence, pass 2, or the first one
  // satisfies the wait at once.
  static bool LogHas(const MountedConsole& m, const std::string& text, int times = 1) {
    return WaitUntil([&] {
      const std::string log = m.Log();
      int found = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
      return found >= times;
    });
  }
  // Cuts the link to the service and waits until the mount has seen it.
  static void GoOffline(const MountedConsole& m) {
    emulator_->Fault({{"action", "refuse"}});
    // A failed ASSERT leaves only this helper, not the test, so tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop there.
    ASSERT_TRUE(LogHas(m, "Link to the service: offline")) << m.Log();
  }
  // Mounts, lets `look` make the mount know the files, then goes offline.
  void MountAndGoOffline(MountedConsole& m, const std::string& look) const {
    ASSERT_TRUE(Mount(m)) << m.Log();
    ASSERT_EQ(m.Shell(look).status, 0);
    GoOffline(m);
  }
  // Creates or overwrites a file in the console's folder without going through the mount, making
  // its parent folders first: "dir/x.txt" also creates dir.
  static void Put(const MountedConsole& m, const std::string& relative, const std::string& content) {
    fs::create_directories(fs::path(m.service_dir() + "/" + relative).parent_path());
    std::ofstream(m.service_dir() + "/" + relative, std::ios::binary) << content;
  }

  static std::unique_ptr<testsupport::Emulator> emulator_;
  testsupport::TempDir bin_;
};
std::unique_ptr<testsupport::Emulator> MountOfflineTest::emulator_;

// The edits depend on each other's order: x must exist before x/a.txt can be written, and of the
// three saves to s.txt the last must win.
TEST_F(MountOfflineTest, EditsWhileOfflineReachTheServiceInOrderOnceItIsBack) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  Put(m, "b.txt", "bee");
  Put(m, "keep.txt", "kept text");
  Put(m, "pic.png", "\x89PNG....");
  fs::create_directories(m.service_dir() + "/old");
  ASSERT_TRUE(Mount(m)) << m.Log();
  ASSERT_EQ(m.Shell("ls >/dev/null").status, 0);
  // Nothing reads keep.txt before the link is cut, so its offline read depends on the pre-fetch
  // having finished.
  ASSERT_TRUE(LogHas(m, "Pre-fetch of the mount's files finished")) << m.Log();

  ASSERT_NO_FATAL_FAILURE(GoOffline(m));
  // The commands are chained with &&, so the final status is 0 only if each edit before the last
  // one succeeded offline as well.
  const auto edits = m.Shell(
      "mkdir x && printf one > x/a.txt && rm b.txt && rmdir old && touch t.txt && "
      "for i in 1 2 3; do printf \"save$i\" > s.txt; done && cat keep.txt");
  EXPECT_EQ(edits.status, 0) << edits.err;
  EXPECT_EQ(edits.out, "kept text");  // pre-fetched
  const auto unfetched = m.Shell("cat pic.png");
  EXPECT_NE(unfetched.status, 0);  // never fetched: an error, not an empty file
  EXPECT_EQ(unfetched.out, "");

  emulator_->Normal();
  ASSERT_TRUE(LogHas(m, "Link to the service: online")) << m.Log();
  EXPECT_TRUE(m.WaitForServiceFile("x/a.txt", "one"));
  EXPECT_TRUE(m.WaitForServiceFile("s.txt", "save3"));
  EXPECT_TRUE(m.WaitForServiceFile("t.txt", ""));
  // Compared whole, not searched: the backlog must give one notification, not one for each
  // replayed change.
  EXPECT_TRUE(WaitUntil([&] { return Notes() == "Your files were succesfully synced\n"; })) << Notes();
  // The deletions need no wait of their own, as the notification awaited above comes once the
  // replay is done.
  EXPECT_FALSE(fs::exists(m.service_dir() + "/b.txt"));
  EXPECT_FALSE(fs::exists(m.service_dir() + "/old"));
  // The failed offline read must not have changed the console's copy either.
  EXPECT_EQ(testsupport::ReadFile(m.service_dir() + "/pic.png"), "\x89PNG....");
  m.ForceUnmount();
}

// Files larger than what the mount keeps in memory are not pre-fetched, but one read or
// written here stays on disk after its close and still reads while offline.
TEST_F(MountOfflineTest, ALargeFileReadOrWrittenBeforeStaysReadableOffline) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  // 9 << 20 is 9 * 1048576 = 9437184 bytes.
  std::string read_before(9 << 20, 'r'), written(9 << 20, 'w');
  // A marker at offsets 1000 to 1004 in otherwise uniform bytes shows whether that part comes back
  // in its place.
  read_before.replace(1000, 5, "HELLO");
  Put(m, "read.txt", read_before);
  Put(m, "never.txt", std::string(9 << 20, 'n'));
  ASSERT_TRUE(Mount(m)) << m.Log();
  testsupport::WriteFile(m.base() + "/written.src", written);
  ASSERT_EQ(m.Shell("ls >/dev/null && cat read.txt >/dev/null && cp ../written.src written.txt").status, 0);
  // The upload must be complete before the link is cut, so that the offline read is of a file
  // already sent and closed, not of a change still waiting.
  ASSERT_TRUE(m.WaitForServiceFile("written.txt", written)) << m.Log();
  ASSERT_TRUE(LogHas(m, "Pre-fetch of the mount's files finished")) << m.Log();

  ASSERT_NO_FATAL_FAILURE(GoOffline(m));
  EXPECT_EQ(testsupport::ReadFile(m.path() + "/read.txt"), read_before);
  EXPECT_EQ(testsupport::ReadFile(m.path() + "/written.txt"), written);
  EXPECT_NE(m.Shell("cat never.txt >/dev/null").status, 0);  // unknown, not empty
  m.ForceUnmount();
}

TEST_F(MountOfflineTest, AKilledMountWhileOfflineLeavesTheJournalAndTheNextMountReplaysIt) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  Put(m, "b.txt", "bee");
  ASSERT_NO_FATAL_FAILURE(MountAndGoOffline(m, "ls >/dev/null"));
  ASSERT_EQ(m.Shell("printf 'late work' > new.txt && rm b.txt").status, 0);
  // SIGKILL cannot be caught, so the mount gets no chance to save anything on its way out: only
  // what it had already put on disk survives. It must die before the service returns, or it could
  // replay the changes itself.
  for (int pid : testsupport::BackgroundMountPids(m.id())) ::kill(pid, SIGKILL);
  m.ForceUnmount();
  emulator_->Normal();
  // The service answers again, but no mount process is left to send the file.
  EXPECT_FALSE(fs::exists(m.service_dir() + "/new.txt"));
  // The registry still names the dead mount; unmount cleans it and says where the changes wait.
  const auto unmounted = m.Varnook({"unmount", m.id()});
  EXPECT_NE(unmounted.out.find("not yet on the service are kept in " + m.home() + "/.varnook/recovery/" + m.id()),
            std::string::npos)
      << unmounted.out;

  // The same console and home folder as before, so this mount finds the changes the killed one
  // kept.
  ASSERT_TRUE(Mount(m)) << m.Log();
  EXPECT_TRUE(m.WaitForServiceFile("new.txt", "late work"));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(m.service_dir() + "/b.txt"); }));
  EXPECT_NE(Notes().find("changes that an earlier mount of console " + m.id() + " kept in"), std::string::npos)
      << Notes();
  m.ForceUnmount();
}

TEST_F(MountOfflineTest, UnmountWhileOfflineKeepsEveryChangeAndTheNextMountSendsIt) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  Put(m, "doc.txt", "v0");
  ASSERT_NO_FATAL_FAILURE(MountAndGoOffline(m, "cat doc.txt >/dev/null"));
  // Two saves of one file: only the last, v2, has to be on the service in the end.
  ASSERT_EQ(m.Shell("printf v1 > doc.txt && printf v2 > doc.txt && mkdir later").status, 0);
  const auto unmounted = m.Varnook({"unmount", m.id()});
  EXPECT_NE(unmounted.out.find("changes to /app of console " + m.id() + " not yet on the service are kept in " +
                               m.home() + "/.varnook/recovery/" + m.id()),
            std::string::npos)
      << unmounted.out;
  // The old process must be gone before the second mount starts, so that what arrives later was
  // sent by the new one.
  EXPECT_TRUE(WaitUntil([&] { return testsupport::BackgroundMountPids(m.id()).empty(); })) << m.Log();
  // The service still refuses requests here, so the console keeps the content from before the
  // edits.
  EXPECT_EQ(testsupport::ReadFile(m.service_dir() + "/doc.txt"), "v0");
  EXPECT_TRUE(WaitUntil([&] { return Notes().find("kept in") != std::string::npos; })) << Notes();

  emulator_->Normal();
  ASSERT_TRUE(Mount(m)) << m.Log();
  EXPECT_TRUE(m.WaitForServiceFile("doc.txt", "v2"));
  EXPECT_TRUE(WaitUntil([&] { return fs::is_directory(m.service_dir() + "/later"); }));
  EXPECT_TRUE(WaitUntil([&] { return Notes().find("Your files were succesfully synced") != std::string::npos; }));
  m.ForceUnmount();
}

TEST_F(MountOfflineTest, ARefusedReplayWaitsForTheNextCycleWithoutHoldingBackTheRest) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  Put(m, "b.txt", "bee");
  ASSERT_NO_FATAL_FAILURE(MountAndGoOffline(m, "ls >/dev/null"));
  ASSERT_EQ(m.Shell("printf up > u.txt && mkdir d && rm b.txt").status, 0);

  emulator_->Normal();
  // Only requests whose path matches upload_file get the 403; creating d and removing b.txt go
  // through, which shows that one refused change does not block the others.
  emulator_->Fault({{"action", "status"}, {"status", 403}, {"path", "upload_file"}});
  EXPECT_TRUE(WaitUntil([&] { return fs::is_directory(m.service_dir() + "/d"); }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(m.service_dir() + "/b.txt"); }));
  // Its creation may have gone through; its content has not.
  EXPECT_NE(testsupport::ReadFile(m.service_dir() + "/u.txt"), "up");
  // No success message may appear while u.txt still waits.
  EXPECT_EQ(Notes(), "");

  emulator_->Normal();
  EXPECT_TRUE(m.WaitForServiceFile("u.txt", "up"));
  EXPECT_TRUE(WaitUntil([&] { return Notes() == "Your files were succesfully synced\n"; })) << Notes();
  m.ForceUnmount();
}

TEST_F(MountOfflineTest, CallsWaitingOnAHungServiceEndAtTheCallersSignal) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  Put(m, "a.txt", "alpha");
  // No monitor cycle and the usual 30 s without a byte: only the signal can end the waits.
  ASSERT_TRUE(Mount(m, "link-periods-ms-for-testing=600000,600000")) << m.Log();
  ASSERT_EQ(m.Shell("ls >/dev/null && cat a.txt >/dev/null && sleep 1.1").status, 0);  // nothing left fresh
  emulator_->Fault({{"action", "hang"}});
  // `timeout` ends each with a terminate signal after a second (status 124).
  const auto hung = m.Shell(
      "for c in 'ls' 'stat new' 'cat a.txt' 'mkdir m' 'touch t'; do timeout 1 $c >/dev/null 2>&1; echo $?; done",
      std::chrono::seconds(25));
  // 124 is the status `timeout` gives when it had to end the command, so one that answered or
  // failed by itself would print another number. Five waits of a second stay well below the
  // shell's 25.
  EXPECT_EQ(hung.out, "124\n124\n124\n124\n124\n") << hung.err;
  emulator_->Normal();
  const auto after = m.Shell("ls");
  EXPECT_EQ(after.out, "a.txt\n");
  // The interrupted mkdir and touch must not take effect later, once the service answers again.
  EXPECT_FALSE(fs::exists(m.service_dir() + "/m"));
  EXPECT_FALSE(fs::exists(m.service_dir() + "/t"));
  m.ForceUnmount();
}

TEST_F(MountOfflineTest, RequestsLeftUnansweredTakeTheMountOfflineWithinMoments) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  Put(m, "a.txt", "alpha");
  // No regular cycle: only the requests that time out (after half a second here) tell.
  ASSERT_TRUE(Mount(m, "link-periods-ms-for-testing=600000,600000,300 remote-stall-ms-for-testing=500")) << m.Log();
  ASSERT_EQ(m.Shell("cat a.txt >/dev/null && sleep 1.1").status, 0);
  emulator_->Fault({{"action", "hang"}});
  // Its result does not matter: it is there to send a request that stays unanswered and times out.
  m.Shell("ls >/dev/null");
  ASSERT_TRUE(LogHas(m, "Link to the service: offline")) << m.Log();
  // From memory now, without waiting on the service.
  const auto offline = m.Shell("ls && cat a.txt && printf beta > b.txt && cat b.txt", std::chrono::seconds(5));
  // ls runs before b.txt exists, so it lists a.txt alone; the two cats then print alpha and beta
  // with no newline between them.
  EXPECT_EQ(offline.out, "a.txt\nalphabeta") << offline.err;
  emulator_->Normal();
  m.ForceUnmount();
}

TEST_F(MountOfflineTest, RenamesWhileOfflineAreReplayedInOrder) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  Put(m, "a.txt", "alpha");
  Put(m, "f.txt", "v1");
  Put(m, "dir/x.txt", "x");
  // Reading all three files first gives the mount their contents, which the final cat needs after
  // the moves.
  ASSERT_NO_FATAL_FAILURE(MountAndGoOffline(m, "cat a.txt f.txt dir/x.txt >/dev/null"));
  // A plain move, a folder's, a file made and moved here, and a save through a temporary
  // file renamed over the old one (as rsync and many editors do).
  const auto moved = m.Shell(
      "mv a.txt b.txt && mv dir dir2 && printf new > n.txt && mv n.txt n2.txt && "
      "printf v2 > .f.txt.tmp && mv .f.txt.tmp f.txt && cat b.txt f.txt dir2/x.txt");
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "alphav2x");

  emulator_->Normal();
  EXPECT_TRUE(m.WaitForServiceFile("b.txt", "alpha"));
  EXPECT_TRUE(m.WaitForServiceFile("dir2/x.txt", "x"));
  EXPECT_TRUE(m.WaitForServiceFile("n2.txt", "new"));
  EXPECT_TRUE(m.WaitForServiceFile("f.txt", "v2"));
  EXPECT_TRUE(WaitUntil([&] { return Notes().find("Your files were succesfully synced") != std::string::npos; }))
      << Notes();
  // Both the old names and the short-lived ones must be absent: n.txt and .f.txt.tmp existed only
  // while offline, and replaying their renames must leave neither behind.
  for (const char* gone : {"a.txt", "n.txt", "dir", ".f.txt.tmp"}) EXPECT_FALSE(fs::exists(m.service_dir() + "/" + gone)) << gone;
  m.ForceUnmount();
}

TEST_F(MountOfflineTest, AGitCommitWhileOfflineReachesTheServiceWhole) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  Put(m, "app.py", "print(1)\n");
  // Identity and branch name are given on the command line, so the commits do not depend on any
  // git configuration in the home folder.
  const std::string git = "git -c user.email=dev@example.test -c user.name=dev -c init.defaultBranch=main ";
  ASSERT_TRUE(Mount(m)) << m.Log();
  ASSERT_EQ(m.Shell(git + "init -q && " + git + "add -A && " + git + "commit -qm first").status, 0);
  ASSERT_NO_FATAL_FAILURE(GoOffline(m));
  const auto committed = m.Shell("printf 'print(2)\\n' > app.py && " + git + "commit -qam second && git log --format=%s");
  EXPECT_EQ(committed.status, 0) << committed.err;
  EXPECT_EQ(committed.out, "second\nfirst\n");

  emulator_->Normal();
  EXPECT_TRUE(WaitUntil([&] { return Notes().find("Your files were succesfully synced") != std::string::npos; }))
      << Notes();
  // The console's copy is a whole repository with both commits.
  const auto log = testsupport::Run("/bin/sh", {"-c", "cd '" + m.service_dir() + "' && git log --format=%s && git status --porcelain"});
  // git status --porcelain prints nothing for an unchanged work tree, so output of exactly the two
  // log lines shows that app.py and the index arrived along with the commits.
  EXPECT_EQ(log.out, "second\nfirst\n") << log.err;
  m.ForceUnmount();
}

TEST_F(MountOfflineTest, AnOfflineSaveOverAFileChangedInTheConsoleIsKeptBesideIt) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  Put(m, "doc.txt", "v0");
  ASSERT_NO_FATAL_FAILURE(MountAndGoOffline(m, "cat doc.txt >/dev/null"));
  ASSERT_EQ(m.Shell("printf mine > doc.txt").status, 0);
  // Written while the link is down, so the mount can learn of it only when it replays its own
  // save.
  Put(m, "doc.txt", "theirs");  // changed in the console meanwhile

  emulator_->Normal();
  std::string copy;
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& entry : fs::directory_iterator(m.service_dir())) {
      const std::string name = entry.path().filename().string();
      // The name alone is not enough: the copy may appear before its bytes do, so the search goes
      // on until it holds "mine".
      if (name.rfind("doc.txt.offline-", 0) == 0 && testsupport::ReadFile(entry.path().string()) == "mine") copy = name;
    }
    return !copy.empty();
  }));
  // The time in the name varies, so only its length is compared: 16 characters up to the last
  // fixed dash, then 8 digits, a dash and 6 digits make 31.
  EXPECT_EQ(copy.size(), std::string("doc.txt.offline-20260101-000000").size()) << copy;
  EXPECT_EQ(testsupport::ReadFile(m.service_dir() + "/doc.txt"), "theirs");
  const auto unmounted = m.Varnook({"unmount", m.id()});
  EXPECT_NE(unmounted.out.find("/app/doc.txt was changed in the console"), std::string::npos) << unmounted.out;
  EXPECT_NE(unmounted.out.find("/app/" + copy), std::string::npos) << unmounted.out;
  m.ForceUnmount();
}

TEST_F(MountOfflineTest, AFileSavedOfflineOverAConsoleChangeAndThenMovedEndsAtItsNewName) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  Put(m, "doc.txt", "v0");
  ASSERT_NO_FATAL_FAILURE(MountAndGoOffline(m, "cat doc.txt >/dev/null"));
  // The save meets a conflict under the old name, but the move gives it a name of its own.
  ASSERT_EQ(m.Shell("printf mine > doc.txt && mv doc.txt new.txt").status, 0);
  Put(m, "doc.txt", "theirs");  // changed in the console meanwhile

  emulator_->Normal();
  EXPECT_TRUE(WaitUntil([&] { return testsupport::ReadFile(m.service_dir() + "/new.txt") == "mine"; }));
  EXPECT_EQ(testsupport::ReadFile(m.service_dir() + "/doc.txt"), "theirs");
  // With the two versions already under different names, no extra copy may be left beside them.
  for (const auto& entry : fs::directory_iterator(m.service_dir()))
    EXPECT_EQ(entry.path().filename().string().find(".offline-"), std::string::npos) << entry.path();
  const auto unmounted = m.Varnook({"unmount", m.id()});
  EXPECT_NE(unmounted.out.find("/app/doc.txt was changed in the console"), std::string::npos) << unmounted.out;
  EXPECT_NE(unmounted.out.find("to /app/new.txt"), std::string::npos) << unmounted.out;
  m.ForceUnmount();
}

}  // namespace
}  // namespace mount_e2e
