// Mounting and unmounting through the real `mount`, `bgmount` and `unmount`
// commands: the clean, busy and vanished paths, refusals, and the end of a mount
// process that still has uploads queued.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "commands_support.h"
#include "mountfs/lifecycle/lifecycle.h"
#include "support/mount_fixture.h"

namespace mount_e2e {
namespace {

using commands_e2e::C;
using commands_e2e::kReset;
using testsupport::IsMountPoint;
using testsupport::MountedConsole;
using testsupport::WaitUntil;

// A mount a test makes beside its fixture's, unmounted however the test ends; `id`, when
// given, names a console of its own whose background processes are ended too.
struct StrayMount {
  std::string path, id;
  ~StrayMount() {
    if (IsMountPoint(path)) testsupport::Run("/usr/bin/fusermount3", {"-uz", path});
    if (!id.empty())
      for (int pid : testsupport::BackgroundMountPids(id)) ::kill(pid, SIGKILL);
  }
};

namespace fs = std::filesystem;

class MountLifecycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<testsupport::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }
  void TearDown() override { emulator_->Normal(); }

  // A mounted console; the test stops when the mount did not appear.
  std::unique_ptr<MountedConsole> Mounted(const nlohmann::json& console = nlohmann::json::object()) {
    auto m = std::make_unique<MountedConsole>(*emulator_, console);
    EXPECT_TRUE(m->ok()) << m->mount_result().out << m->mount_result().err << "\nlog:\n" << m->Log();
    return m;
  }
  static std::string Unmounted(const std::string& id) {
    return C("Console " + id + " succesfully unmounted\n", "response");
  }
  static std::string Config(const MountedConsole& m) { return testsupport::ReadFile(m.home() + "/.varnook/config"); }

  static std::unique_ptr<testsupport::Emulator> emulator_;
};
std::unique_ptr<testsupport::Emulator> MountLifecycleTest::emulator_;

TEST_F(MountLifecycleTest, TitledConsoleMountsUnderItsPermalinkWithItsTitleAsVolumeName) {
  auto m = Mounted({{"title", "Docs, v1 \\ beta"}, {"permalink", "docs-v1"}});
  ASSERT_TRUE(m->ok());
  EXPECT_EQ(m->path(), m->base() + "/docs-v1");
  const auto [type, source] = testsupport::MountTypeAndSource(m->path());
  EXPECT_EQ(type, "fuse.Docs, v1 \\ beta (Varnook)");
  EXPECT_EQ(source, "Docs, v1 \\ beta (Varnook)");
}

TEST_F(MountLifecycleTest, CleanUnmountSendsEverythingAndRemovesDirectoryAndEntry) {
  auto m = Mounted();
  ASSERT_TRUE(m->ok());
  ASSERT_EQ(m->Shell("mkdir sub && printf 'kept' > sub/f.txt").status, 0);
  EXPECT_EQ(m->Varnook({"unmount", m->id()}).out, Unmounted(m->id()) + kReset);
  EXPECT_FALSE(IsMountPoint(m->path()));
  EXPECT_FALSE(fs::exists(m->path()));
  EXPECT_TRUE(m->WaitForServiceFile("sub/f.txt", "kept"));
  EXPECT_EQ(Config(*m).find(m->id()), std::string::npos);
  EXPECT_EQ(m->Varnook({"unmount", m->id()}).out,
            "A mount point for container " + m->id() + " doesn't exist\n" + kReset);
}

TEST_F(MountLifecycleTest, BusyUnmountKeepsTheMountAndLosesNothing) {
  auto m = Mounted();
  ASSERT_TRUE(m->ok());
  const int fd = ::open((m->path() + "/open.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "written while busy", 18), 18);
  const auto busy = m->Varnook({"unmount", m->id()});
  EXPECT_EQ(busy.out, C("Can't unmount. Mount point for console " + m->id() + " is busy.\n", "error") + kReset);
  EXPECT_EQ(busy.status, 1);
  EXPECT_TRUE(IsMountPoint(m->path()));
  EXPECT_NE(Config(*m).find(m->path()), std::string::npos);  // still registered
  ::close(fd);
  EXPECT_EQ(m->Varnook({"unmount", m->id()}).out, Unmounted(m->id()) + kReset);
  EXPECT_TRUE(m->WaitForServiceFile("open.txt", "written while busy"));
}

// `mount` tells what the background process did, and only then: "Done" once it has
// mounted, otherwise the reason and where the log is, with status 1.
TEST_F(MountLifecycleTest, MountReportsTheBackgroundOutcome) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const MountedConsole&)> args;  // after "mount"
    int status;
    std::function<std::string(const MountedConsole&)> says;
    bool mounted;
  };
  const Case cases[] = {
      {"mounted", [](const MountedConsole& m) { return std::vector<std::string>{m.id(), m.base()}; }, 0,
       [](const MountedConsole& m) { return "Done * Mounted on " + m.path() + " \n"; }, true},
      {"a base folder that does not exist",
       [](const MountedConsole& m) { return std::vector<std::string>{m.id(), m.base() + "/missing"}; }, 1,
       [](const MountedConsole& m) { return "The mount's log is " + m.home() + "/.varnook/varnook.log\n"; }, false},
      {"an unknown console", [](const MountedConsole& m) { return std::vector<std::string>{"nosuch", m.base()}; }, 1,
       [](const MountedConsole&) { return std::string("This is not a valid console. Please try again \n"); }, false},
      {"an existing mount point",
       [](const MountedConsole& m) {
         fs::create_directories(m.path());
         return std::vector<std::string>{m.id(), m.base()};
       },
       1, [](const MountedConsole& m) { return "Mount point " + m.path() + " already exists"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MountedConsole m(*emulator_, nlohmann::json::object(), false);
    const StrayMount guard{m.path(), m.id()};
    std::vector<std::string> args{"mount"};
    for (const auto& a : c.args(m)) args.push_back(a);
    const auto r = m.Varnook(args);
    EXPECT_EQ(r.status, c.status) << r.out << "\nlog:\n" << m.Log();
    EXPECT_NE(r.out.find(c.says(m)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Done * Mounted") != std::string::npos, c.mounted) << r.out;
    EXPECT_EQ(r.err.find("D-Bus"), std::string::npos) << r.err;  // a failed notification goes to the log only
    // "Done" is said once the mount is there, not before.
    EXPECT_EQ(IsMountPoint(m.path()), c.mounted);
    if (c.mounted) {
      EXPECT_EQ(m.Varnook({"unmount", m.id()}).status, 0);
    }
  }
}

TEST_F(MountLifecycleTest, TerminateEndsAnIdleMountAndItsEntry) {
  auto m = Mounted();
  ASSERT_TRUE(m->ok());
  const auto pids = testsupport::BackgroundMountPids(m->id());
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return testsupport::BackgroundMountPids(m->id()).empty(); }));
  EXPECT_FALSE(IsMountPoint(m->path()));
  // The process ends only after its entry is gone: `list` never shows a mount that is not there.
  EXPECT_EQ(Config(*m).find(m->id()), std::string::npos) << Config(*m) << "\nlog:\n" << m->Log();
}

TEST_F(MountLifecycleTest, UnmountOfAMountThatVanishedCleansTheEntry) {
  struct Case {
    const char* name;
    std::function<void(const MountedConsole&)> vanish;
  };
  const Case cases[] = {
      {"unmounted behind its back, empty directory left",
       [](const MountedConsole& m) { testsupport::Run("/usr/bin/fusermount3", {"-uz", m.path()}); }},
      {"unmounted and its directory removed",
       [](const MountedConsole& m) {
         testsupport::Run("/usr/bin/fusermount3", {"-uz", m.path()});
         fs::remove(m.path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Mounted();
    ASSERT_TRUE(m->ok());
    const auto identity = testsupport::MountIdentityOf(m->path());
    c.vanish(*m);
    ASSERT_TRUE(WaitUntil([&] { return !IsMountPoint(m->path()); }));
    // Its process ends too, within the time its own unmount would wait for it (it may still
    // be sending); while it is ending, the unmount rightly says it waits for it. What it
    // waited on after 20 s is kept for the message should it not end at all.
    const auto gone = [&] { return testsupport::BackgroundMountPids(m->id()).empty(); };
    std::string slow;
    if (!WaitUntil(gone)) slow = testsupport::DescribeBackgroundMounts(m->id());
    if (!WaitUntil(gone, mountfs::kDrainLimit + std::chrono::seconds(10) - std::chrono::seconds(20))) {
      std::vector<std::string> log;
      std::istringstream lines(m->Log());
      for (std::string line; std::getline(lines, line);) log.push_back(line.substr(0, 200));
      std::string tail;
      for (std::size_t i = log.size() > 5 ? log.size() - 5 : 0; i < log.size(); ++i) tail += log[i] + "\n";
      // A detached mount lives on while a process uses it, and its process rightly serves that
      // one; only a use by this test or by the mount's own process is a fault here.
      const auto mount_pids = testsupport::BackgroundMountPids(m->id());
      std::string users;
      bool ours = false;
      for (const auto& [pid, who] : testsupport::MountUsers(identity)) {
        users += who + "; ";
        ours = ours || pid == ::getpid() || std::count(mount_pids.begin(), mount_pids.end(), pid) > 0;
      }
      if (!users.empty() && !ours) GTEST_SKIP() << "the vanished mount is still used by " << users;
      FAIL() << "the mount's process outlived its mount; now:\n"
             << testsupport::DescribeBackgroundMounts(m->id()) << "its log ends:\n" << tail << "its users: " << users
             << "\nafter 20 s:\n" << slow;
    }
    EXPECT_EQ(m->Varnook({"unmount", m->id()}).out,
              C("Console " + m->id() + " succesfully cleaned\n", "response") + kReset);
    EXPECT_FALSE(fs::exists(m->path()));
    EXPECT_EQ(Config(*m).find(m->id()), std::string::npos);
  }
}

TEST_F(MountLifecycleTest, SecondMountOfAConsoleIsRefused) {
  auto m = Mounted();
  ASSERT_TRUE(m->ok());
  testsupport::TempDir other;
  // Should a second mount not be refused, it goes too (the fixture ends the console's processes).
  const StrayMount guard{other.path() + "/" + m->id(), ""};
  // The registered mount is found and the user declines to move it.
  EXPECT_EQ(m->Varnook({"mount", m->id(), other.path()}, "no\n").out,
            C("Container " + m->id() + " is already mounted in " + m->path() + ". \n", "response") +
                C("Do you want to unmount and then mount to a different directory? [ yes ]: ", "prompt") + kReset);
  // Nobody to answer (the input ended): the mount stays as it is, not moved to the working directory.
  const auto pids = testsupport::BackgroundMountPids(m->id());
  EXPECT_EQ(m->Varnook({"mount", m->id(), other.path()}).status, 1);
  EXPECT_EQ(testsupport::BackgroundMountPids(m->id()), pids);
  EXPECT_TRUE(IsMountPoint(m->path()));
  // The background handler itself, with nobody to answer.
  EXPECT_EQ(m->Varnook({"bgmount", m->id(), other.path()}).out,
            "Container " + m->id() + " is already mounted in " + m->path() +
                " \nDo you want to unmount and then mount to a different directory?[yes]" + kReset);
  // Even with the registry entry lost, the running mount process holds the console.
  std::string config = Config(*m);
  const auto line = config.find("\n" + m->id() + " ");
  ASSERT_NE(line, std::string::npos) << config;
  config.erase(line + 1, config.find('\n', line + 1) - line);
  testsupport::WriteFile(m->home() + "/.varnook/config", config);
  const auto again = m->Varnook({"bgmount", m->id(), other.path()});
  EXPECT_NE(again.out.find("Console " + m->id() + " is already mounted by another process"), std::string::npos)
      << again.out << "\nthe mount's log:\n" << m->Log();
  EXPECT_FALSE(IsMountPoint(other.path() + "/" + m->id()));
  EXPECT_TRUE(IsMountPoint(m->path()));
}

TEST_F(MountLifecycleTest, MountOverANonEmptyDirectoryIsRefused) {
  MountedConsole m(*emulator_, nlohmann::json::object(), false);
  fs::create_directories(m.path());
  testsupport::WriteFile(m.path() + "/mine.txt", "mine");
  const auto r = m.Varnook({"bgmount", m.id(), m.base()});
  EXPECT_NE(r.out.find(C("Mount point " + m.path() + " is not empty, please empty it or mount in a different directory \n",
                         "error")),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(IsMountPoint(m.path()));
  EXPECT_EQ(testsupport::ReadFile(m.path() + "/mine.txt"), "mine");
}

TEST_F(MountLifecycleTest, UnsafeFolderNameIsRefusedBeforeAnythingStarts) {
  MountedConsole m(*emulator_, {{"title", "Dotted"}, {"permalink", ".."}}, false);
  EXPECT_EQ(m.Varnook({"mount", m.id(), m.base()}).out,
            C("The console's folder name \"..\" is not a usable directory name\n", "error") + kReset);
  EXPECT_TRUE(testsupport::BackgroundMountPids(m.id()).empty());
}

TEST_F(MountLifecycleTest, UnmountAllUnmountsEveryRegisteredConsole) {
  auto m = Mounted();
  ASSERT_TRUE(m->ok());
  const std::string second = emulator_->SeedConsole({{"state", "running"}})["container_name"].get<std::string>();
  const std::string second_path = m->base() + "/" + second;
  const StrayMount guard{second_path, second};
  m->Varnook({"mount", second, m->base()});
  ASSERT_TRUE(WaitUntil([&] { return IsMountPoint(second_path); }));
  EXPECT_EQ(m->Varnook({"unmount", "all"}).out, Unmounted(m->id()) + Unmounted(second) + kReset);
  EXPECT_FALSE(IsMountPoint(m->path()));
  EXPECT_FALSE(IsMountPoint(second_path));
  EXPECT_EQ(m->Varnook({"unmount", "all"}).out, kReset);
}

TEST_F(MountLifecycleTest, TerminateSignalSendsQueuedUploadsBeforeTheProcessEnds) {
  auto m = Mounted();
  ASSERT_TRUE(m->ok());
  // The service turns uploads away for now, so they stay queued and retried.
  emulator_->Fault({{"action", "status"}, {"status", 503}, {"path", "upload_file"}});
  ASSERT_EQ(m->Shell("printf one > a.txt && printf two > b.txt").status, 0);
  const auto pids = testsupport::BackgroundMountPids(m->id());
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsMountPoint(m->path()); }));
  emulator_->Normal();
  EXPECT_TRUE(m->WaitForServiceFile("a.txt", "one", std::chrono::seconds(50)));
  EXPECT_TRUE(m->WaitForServiceFile("b.txt", "two", std::chrono::seconds(10)));
  EXPECT_TRUE(WaitUntil([&] { return testsupport::BackgroundMountPids(m->id()).empty(); }));
}

TEST_F(MountLifecycleTest, ASignalToABusyMountDetachesItAfterSendingWhatWasQueued) {
  // A terminate signal to a mount started by `mount`; a hang-up to one started in the foreground.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    MountedConsole m(*emulator_, nlohmann::json::object(), signal == SIGTERM);
    if (signal == SIGHUP) {
      auto options = emulator_->VarnookOptions(m.home());
      options.cwd = m.base();
      testsupport::Run("/bin/bash", {"-c", std::string("'") + VARNOOK_BINARY + "' bgmount " + m.id() + " '" +
                                               m.base() + "' >/dev/null 2>&1 &"},
                       options);
      ASSERT_TRUE(WaitUntil([&] { return IsMountPoint(m.path()); })) << m.Log();
    }
    ASSERT_TRUE(IsMountPoint(m.path())) << m.Log();
    emulator_->Fault({{"action", "status"}, {"status", 503}, {"path", "upload_file"}});
    ASSERT_EQ(m.Shell("printf queued > a.txt").status, 0);
    const int fd = ::open((m.path() + "/busy.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const auto pids = testsupport::BackgroundMountPids(m.id());
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], signal), 0);
    emulator_->Normal();
    EXPECT_TRUE(m.WaitForServiceFile("a.txt", "queued"));
    EXPECT_TRUE(WaitUntil([&] { return testsupport::BackgroundMountPids(m.id()).empty(); })) << m.Log();
    EXPECT_FALSE(IsMountPoint(m.path())) << m.Log();
    EXPECT_FALSE(fs::exists(m.path()));
    EXPECT_EQ(Config(m).find(m.path()), std::string::npos) << Config(m);
    ::close(fd);
  }
}

}  // namespace
}  // namespace mount_e2e
