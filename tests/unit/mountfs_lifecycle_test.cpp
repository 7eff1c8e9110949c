// The text rules of the mount lifecycle: folder and volume names, mount and
// registry paths, how unmount failures are told apart, and the empty-directory test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "mountfs/kernel/fuse_adapter.h"
#include "mountfs/lifecycle/lifecycle.h"
#include "mountfs/lifecycle/mount.h"
#include "mountfs/lifecycle/paths.h"
#include "support/process.h"

namespace mountfs {
namespace {

// The title decides where the folder name comes from: with a title it is the permalink, without
// one it is the id, so a mount of an untitled app ignores "perma". Whichever is chosen must be a
// single path component: empty text, ".", ".." and text with a slash are refused. The volume name
// is only a label and is built even for refused rows.
TEST(MountLifecycle, FolderAndVolumeNames) {
  struct Case {
    const char* title;
    const char* permalink;
    const char* id;
    const char* folder;  // nullptr: refused
    const char* volume;
  };
  const Case cases[] = {
      {"", "perma", "abc123", "abc123", "abc123 (Varnook)"},
      {"My app", "my-app", "abc123", "my-app", "My app (Varnook)"},
      {"T", "..", "abc123", nullptr, "T (Varnook)"},
      {"T", ".", "abc123", nullptr, "T (Varnook)"},
      {"T", "a/../../etc", "abc123", nullptr, "T (Varnook)"},
      {"T", "", "abc123", nullptr, "T (Varnook)"},
      {"", "perma", "../x", nullptr, "../x (Varnook)"},
      {"", "perma", "", nullptr, " (Varnook)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + "|" + c.permalink + "|" + c.id);
    const auto folder = FolderName(c.title, c.permalink, c.id);
    if (c.folder) {
      EXPECT_TRUE(folder.ok()) << folder.err;
      EXPECT_EQ(folder.value, c.folder);
    } else {
      EXPECT_FALSE(folder.ok());
    }
    EXPECT_EQ(VolumeName(c.title, c.id), c.volume);
  }
}

// The third argument stands for the working directory. A relative base stays relative in the mount
// point but not in the registry: "projects" gives "projects/f" to mount and "/w/projects/f" to
// register. The last two columns come from separate functions and must agree in each row.
TEST(MountLifecycle, MountAndRegistryPaths) {
  struct Case {
    const char* base;
    const char* mount_point;  // what the mount process creates
    const char* registry;     // what it registers
    const char* announced;    // what the foreground command prints
  };
  const Case cases[] = {
      {"", "f", "/w/f", "/w/f"},
      {"/Volumes/work", "/Volumes/work/f", "/Volumes/work/f", "/Volumes/work/f"},
      {"projects", "projects/f", "/w/projects/f", "/w/projects/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const std::string mount_point = MountPointIn(c.base, "f");
    EXPECT_EQ(mount_point, c.mount_point);
    EXPECT_EQ(RegistryPath(c.base, mount_point, "/w"), c.registry);
    EXPECT_EQ(BackgroundMountPoint(c.base, "f", "/w"), c.announced);
  }
}

// The exit status counts as well as the message: the mtab text means not mounted after status 1,
// but the same text after status 2 falls to kOther.
TEST(MountLifecycle, UnmountFailureClasses) {
  struct Case {
    const char* text;
    UnmountFailure want;
  };
  const Case cases[] = {
      {"exit status 1: fusermount: entry for /m/x not found in /etc/mtab", UnmountFailure::kNotMounted},
      {"exit status 1: fusermount3: entry for /m/x not found in /etc/mtab", UnmountFailure::kNotMounted},
      {"exit status 1: fusermount3: failed to unmount /m/x: Device or resource busy", UnmountFailure::kBusy},
      {"exit status 1: fusermount3: failed to unmount /m/x: Invalid argument", UnmountFailure::kNotMountPoint},
      {"exit status 1: fusermount3: failed to unmount /m/x: invalid argument", UnmountFailure::kNotMountPoint},
      {"exit status 1: fusermount3: failed to unmount /m/x: No such file or directory", UnmountFailure::kMissing},
      {"exit status 2: fusermount: entry for /m/x not found in /etc/mtab", UnmountFailure::kOther},
      {"exec: \"fusermount3\": No such file", UnmountFailure::kOther},
      {"", UnmountFailure::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClassifyUnmountFailure(c.text), c.want);
  }
}

TEST(MountLifecycle, RunQuietReportsExitStatusAndLastErrorLine) {
  EXPECT_EQ(RunQuiet("true", {}), "");
  // Of several stderr lines only the last is kept, behind the exit status, which is the form
  // ClassifyUnmountFailure takes.
  EXPECT_EQ(RunQuiet("sh", {"-c", "echo first >&2; echo 'fusermount3: it failed' >&2; exit 1"}),
            "exit status 1: fusermount3: it failed");
  // The arguments reach the program as they are, never through a shell.
  EXPECT_EQ(RunQuiet("sh", {"-c", "echo \"$1\" >&2; exit 3", "sh", "a b; $(touch x) 'q'"}),
            "exit status 3: a b; $(touch x) 'q'");
  // A program that cannot be started must still give some text, since an empty string means
  // success.
  EXPECT_NE(RunQuiet("/nonexistent/program", {}), "");
}

TEST(MountLifecycle, IsEmptyDir) {
  testsupport::TempDir dir;
  EXPECT_EQ(IsEmptyDir(dir.path()), std::make_pair(true, Error()));
  // A dot file counts as content, so a folder that merely looks empty is not reported as empty.
  testsupport::WriteFile(dir.path() + "/.hidden", "x");
  EXPECT_EQ(IsEmptyDir(dir.path()), std::make_pair(false, Error()));
  // Both a filled and a missing folder give false; only the error text tells them apart.
  const auto missing = IsEmptyDir(dir.path() + "/missing");
  EXPECT_FALSE(missing.first);
  EXPECT_NE(missing.second, "");
}

TEST(MountLifecycle, FuseOptionValuesAreEscaped) {
  EXPECT_EQ(EscapeFuseOption("plain (Varnook)"), "plain (Varnook)");
  // A bare comma would end the value and let "subtype=x" pass as an option of its own. The
  // backslash is doubled so that it is not taken as an escape.
  EXPECT_EQ(EscapeFuseOption("a,b\\c,subtype=x"), "a\\,b\\\\c\\,subtype=x");
}

// Each warming call holds a connection of its own only while the others are on their
// way too: all of them at once, and the caller is not kept waiting for any.
TEST(MountLifecycle, WarmConnectionsMakesItsCallsAllAtOnceInTheBackground) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    unsigned started = 0, ended = 0;
    bool open = false;
  };
  // Each call's copy of the lambda shares ownership, so the state outlives the test body if a wait
  // below times out while calls are still running.
  auto shared = std::make_shared<Shared>();
  constexpr unsigned kCount = 8;
  WarmConnections(
      [shared] {
        std::unique_lock<std::mutex> guard(shared->mu);
        ++shared->started;
        shared->cv.notify_all();
        // Waiting releases the mutex, which lets the other calls in to count themselves.
        shared->cv.wait(guard, [&] { return shared->open; });
        ++shared->ended;
        shared->cv.notify_all();
      },
      kCount);
  std::unique_lock<std::mutex> guard(shared->mu);
  // Returned before any call could end: none may until all have started.
  EXPECT_EQ(shared->ended, 0u);
  // No call can leave before the gate opens, so the count reaches 8 only if all 8 are in flight
  // together; running them in turn would stall at 1 until the timeout. A failure here does not end
  // the test, so the gate still opens.
  EXPECT_TRUE(shared->cv.wait_for(guard, std::chrono::seconds(10), [&] { return shared->started == kCount; }));
  shared->open = true;
  shared->cv.notify_all();
  // Compared with the calls that started, not with kCount, so a shortfall above is not reported a
  // second time here.
  EXPECT_TRUE(shared->cv.wait_for(guard, std::chrono::seconds(10), [&] { return shared->ended == shared->started; }));
}

}  // namespace
}  // namespace mountfs
