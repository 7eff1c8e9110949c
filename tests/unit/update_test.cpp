/*
 * Checks the steps of replacing the running program with a newer build: comparing versions,
 * deciding whether a check is due, holding the download, judging whether it is a complete program
 * for this machine, and installing it over the old one. The install and ELF checks return a reason
 * as text, where an empty string means success. A time written by the formatter has to be readable
 * by the parser, since the due check works from that text. A temporary download deletes its file
 * on destruction unless it was released, which is what its owner does after a successful install.
 * The install tests work in scratch directories on two file systems, because moving and copying
 * are separate paths.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "state/update_install.h"
#include "state/update_install.h"
#include "state/update_time.h"
#include "state/version_compare.h"
#include "support/process.h"

namespace {

using namespace std::chrono;
using state::Clock;
namespace fs = std::filesystem;

// A version is read as one decimal number, so 1.3 is newer than 1.22 and 1.220 equals it. Text
// that is not entirely such a number, like 1.22.1, does not count as newer.
TEST(VersionCompare, DecimalNumbersNotParts) {
  struct Row { const char* latest; bool newer; };
  // `inf`, `1e3`, `0x2` and a leading space are forms that strtod would accept, so these rows keep
  // the parser stricter than that.
  const Row rows[] = {
      {"1.23", true},   {"1.3", true},     {"2", true},       {"+1.5", true},  {"1.22", false},
      {"1.220", false}, {"1.21", false},   {"1.22.1", false}, {"garbage", false}, {"", false},
      {"inf", false},   {"1e3", false},    {" 1.3", false},   {"1.3 ", false}, {"-3", false},
      {".", false},     {"0x2", false},
  };
  for (const auto& row : rows) EXPECT_EQ(state::IsNewerVersion(row.latest, "1.22"), row.newer) << row.latest;
  EXPECT_DOUBLE_EQ(state::VersionNumber(".5"), 0.5);
  EXPECT_DOUBLE_EQ(state::VersionNumber("1."), 1.0);
  EXPECT_DOUBLE_EQ(state::VersionNumber("-1.5"), -1.5);
}

TEST(UpdateTime, ParsesOnlyWholeTimes) {
  // The UTC moment the valid rows are measured against. Offsets are subtracted: 10:11:12+01:00 and
  // 05:41:12-03:30 both come to 09:11:12.
  const auto reference = sys_days(2016y / November / 3) + 9h + 11min + 12s;
  struct Row { const char* text; bool ok; nanoseconds after; };
  const Row rows[] = {
      {"2016-11-03T09:11:12Z", true, 0ns},
      {"2016-11-03T10:11:12+01:00", true, 0ns},
      {"2016-11-03T05:41:12-03:30", true, 0ns},
      {"2016-11-03T09:11:12.25Z", true, 250ms},
      {"2016-11-03T09:11:12.000000001Z", true, 1ns},
      {"2016-11-03 09:11:12Z", false, 0ns},
      {"2016-11-03t09:11:12Z", false, 0ns},
      {"2016-11-03T09:11:12", false, 0ns},
      {"2016-11-03T09:11:12z", false, 0ns},
      {"2016-11-03T09:11:12+0100", false, 0ns},
      {"2016-11-03T09:11:12Zjunk", false, 0ns},
      {"2016-11-03T09:11:12.Z", false, 0ns},
      {"2016-13-03T09:11:12Z", false, 0ns},
      {"2016-02-30T09:11:12Z", false, 0ns},
      {"2016-11-03T24:00:00Z", false, 0ns},
      {"2016-11-03T09:60:00Z", false, 0ns},
      {"16-11-03T09:11:12Z", false, 0ns},
      {"", false, 0ns},
      {"yesterday", false, 0ns},
  };
  for (const auto& row : rows) {
    const auto parsed = state::ParseRfc3339(row.text);
    // ASSERT, not EXPECT, because the result is dereferenced below and must hold a value there.
    ASSERT_EQ(parsed.has_value(), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(*parsed, reference + row.after) << row.text;
    }
  }
}

TEST(UpdateTime, FormatsLocalTimeWithItsOffset) {
  // Copied into a string because the setenv calls below may invalidate the pointer from getenv.
  // `had` is kept apart so that an unset variable is not restored as an empty one.
  const std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  const bool had = std::getenv("TZ") != nullptr;
  const auto when = sys_days(2016y / November / 3) + 9h + 11min + 12s + 700ms;
  struct Row { const char* tz; const char* text; };
  // POSIX TZ strings count hours west of UTC, so the signs look reversed: `XYZ-1` is one hour east
  // and prints +01:00.
  const Row rows[] = {
      {"UTC0", "2016-11-03T09:11:12Z"},
      {"XYZ-1", "2016-11-03T10:11:12+01:00"},
      {"XYZ+3:30", "2016-11-03T05:41:12-03:30"},
  };
  for (const auto& row : rows) {
    setenv("TZ", row.tz, 1);
    tzset();
    const std::string text = state::FormatRfc3339Local(time_point_cast<Clock::duration>(when));
    EXPECT_EQ(text, row.text) << row.tz;
    // The text carries whole seconds, so the 700 ms of `when` are lost and the round trip is
    // compared with the floored time.
    EXPECT_EQ(state::ParseRfc3339(text), time_point_cast<Clock::duration>(floor<seconds>(when))) << row.tz;
  }
  if (had) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // The C library keeps its own copy of the zone, so it must be told again after the variable is
  // restored.
  tzset();
}

TEST(UpdateTime, CheckIsDueOncePerDay) {
  const auto now = time_point_cast<Clock::duration>(sys_days(2026y / December / 15) + 11h);
  const auto at = [](Clock::time_point t) { return state::FormatRfc3339Local(t); };
  struct Row { std::string last_update; bool due; };
  // The limit is exclusive: exactly 24 hours is not yet due, one second more is. An unreadable
  // time makes the check due, while a time in the future does not, even 30 hours ahead.
  const Row rows[] = {
      {at(now - 23h), false},
      {at(now - 24h), false},
      {at(now - 24h - 1s), true},
      {at(now - 25h), true},
      {"not a time", true},
      {at(now + 1h), false},
      {at(now + 30h), false},
  };
  for (const auto& row : rows) EXPECT_EQ(state::IsCheckDue(row.last_update, now), row.due) << row.last_update;
}

// Returns fewer than `size` bytes if the file is shorter, since the string is cut to what was
// actually read.
std::string readHead(const std::string& path, size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string head(size, '\0');
  in.read(head.data(), static_cast<std::streamsize>(size));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

TEST(UpdateInstall, AcceptsOnlyProgramsForThisMachine) {
  // The running test program serves as the sample for this machine, so the test holds no fixed
  // architecture. 64 bytes is the size of a 64-bit ELF header.
  const std::string self = readHead("/proc/self/exe", 64);
  ASSERT_EQ(self.size(), 64u);
  const auto patched = [&](size_t pos, char value) {
    std::string h = self;
    h[pos] = value;
    return h;
  };
  struct Row { const char* name; std::string candidate; std::string reason; };
  // The patched positions are ELF header fields: byte 4 is the class, 5 the byte order, 16 the low
  // byte of the file type on a little-endian machine, and 18 that of the machine. The class and
  // order rows switch between 1 and 2, so they differ from whatever this machine uses.
  const Row rows[] = {
      {"same platform", self, ""},
      {"text", "#!/bin/sh\necho not a program\n", "no ELF header"},
      {"empty", "", "no ELF header"},
      {"cut short", self.substr(0, 40), "ELF header cut short"},
      {"other class", patched(4, self[4] == 2 ? 1 : 2), "another machine"},
      {"other byte order", patched(5, self[5] == 1 ? 2 : 1), "another machine"},
      {"bad class", patched(4, 7), "malformed ELF header"},
      {"other machine", patched(18, static_cast<char>(self[18] + 1)), "another machine"},
      {"relocatable object", patched(16, 1), "not a program image"},
  };
  for (const auto& row : rows) {
    const std::string reason = state::CompareElfHeaders(row.candidate, self);
    if (row.reason.empty()) {
      EXPECT_EQ(reason, "") << row.name;
    } else {
      EXPECT_NE(reason.find(row.reason), std::string::npos) << row.name << ": " << reason;
    }
  }
  // The reference is checked too: a running program without a readable header gives a reason even
  // when the candidate is well formed.
  EXPECT_NE(state::CompareElfHeaders(self, "plain text"), "");
}

// A scratch directory on the file system holding `base`.
struct ScratchDir {
  explicit ScratchDir(const std::string& base) {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    std::string pattern = base + "/varnook-unit.XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp in " + base);
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
  std::string path;
};

dev_t deviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST(UpdateInstall, ReplacesTargetKeepingOwnerAndMode) {
  struct Row { const char* name; const char* target_base; };
  // Within one file system a rename is enough. Across two, rename fails, so the new build has to
  // be copied to the target's side first.
  const Row rows[] = {{"same file system", "/tmp"}, {"other file system", "/dev/shm"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir downloads("/tmp"), targets(row.target_base);
    // If both directories are on one device, the second row would pass without testing the copy,
    // so it is reported as a failure.
    if (std::string(row.name) != "same file system" && deviceOf(downloads.path) == deviceOf(targets.path)) {
      ADD_FAILURE() << "/tmp and /dev/shm share a file system here; the copy path is not exercised";
      continue;
    }
    const std::string target = targets.path + "/varnook";
    testsupport::WriteFile(target, "old build");
    // Owned by someone else where possible; set-id bits survive only when the mode follows the owner.
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    // Set after chown, because changing the owner can clear the set-user-id bit in 04751.
    ASSERT_EQ(::chmod(target.c_str(), 04751), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    state::TempDownload download;
    ASSERT_EQ(download.Create(downloads.path), "");
    ASSERT_EQ(::write(download.fd(), "new build", 9), 9);
    ASSERT_EQ(state::InstallExecutable(download.path(), target, before), "");
    // The install has consumed the temporary file, so ownership is given up and the destructor has
    // nothing left to delete.
    download.Release();

    EXPECT_EQ(testsupport::ReadFile(target), "new build");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 04751u);
    if (root) {
      EXPECT_EQ(after.st_uid, 65534u);
      EXPECT_EQ(after.st_gid, 65534u);
    }
    EXPECT_FALSE(fs::exists(download.path()));
    // One entry means that just the target is left, with no intermediate copy beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(targets.path), fs::directory_iterator()), 1);
  }
}

TEST(UpdateInstall, FailureLeavesEverythingAsItWas) {
  ScratchDir downloads("/tmp"), targets("/dev/shm");
  state::TempDownload download;
  ASSERT_EQ(download.Create(downloads.path), "");
  struct stat st {};
  ASSERT_EQ(::stat(download.path().c_str(), &st), 0);
  // Both the direct move and the copy beside the target need the target's directory.
  for (const std::string& target : {downloads.path + "/missing/varnook", targets.path + "/missing/varnook"}) {
    const std::string reason = state::InstallExecutable(download.path(), target, st);
    EXPECT_NE(reason, "") << target;
    // A failed install must keep the download, which is still the caller's to retry or remove.
    EXPECT_TRUE(fs::exists(download.path())) << target;
  }
  EXPECT_TRUE(fs::is_empty(targets.path));
}

TEST(UpdateDownload, TemporaryFileIsPrivateAndRemoved) {
  ScratchDir dir("/tmp");
  std::string kept;
  {
    // Both files are created alike; when the block ends, the destructor deletes the first and
    // leaves the second because it was released.
    state::TempDownload removed, released;
    ASSERT_EQ(removed.Create(dir.path), "");
    ASSERT_EQ(released.Create(dir.path), "");
    EXPECT_EQ(removed.path().rfind(dir.path + "/varnook-1.22", 0), 0u) << removed.path();
    EXPECT_NE(removed.path(), released.path());
    struct stat st {};
    ASSERT_EQ(::stat(removed.path().c_str(), &st), 0);
    // mode 0600 keeps other users from reading or changing the download before it is installed.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    released.Release();
    kept = released.path();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(state::TempDownload().Create(dir.path + "/missing").empty(), false);
}

// A download cut anywhere keeps a valid first 64 bytes; only the whole image may pass.
TEST(UpdateInstall, AcceptsOnlyWholeImages) {
  const std::string whole = testsupport::ReadFile("/bin/true");
  // The cuts below at 64, 1024 and 4096 bytes must fall inside the file for the rows to mean
  // anything.
  ASSERT_GT(whole.size(), 4096u);
  // The section header table sits at the end of a linked program: one byte less cuts it.
  struct Row { const char* name; size_t size; const char* reason; };
  const Row rows[] = {
      {"whole", whole.size(), ""},
      {"last byte missing", whole.size() - 1, "cut short"},
      {"half", whole.size() / 2, "cut short"},
      {"header only", 64, "cut short"},
      {"first kilobyte", 1024, "cut short"},
  };
  ScratchDir dir("/tmp");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.path + "/candidate";
    testsupport::WriteFile(path, whole.substr(0, row.size));
    // The file is compared with the program it was cut from, so the headers match and only missing
    // bytes can cause a refusal.
    const std::string reason = state::CheckExecutableFile(path, "/bin/true");
    if (*row.reason == '\0') {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
    }
  }
  // A header whose tables point far beyond the file, with no overflow on the way.
  std::string forged = whole.substr(0, 4096);
  // In a 64-bit ELF header, bytes 32 to 47 hold the file offsets of the program and section header
  // tables. With all bits set, adding a table size in 64 bits would wrap to a small number and
  // seem to fit in the file.
  for (size_t i = 32; i < 48; ++i) forged[i] = '\xff';
  testsupport::WriteFile(dir.path + "/forged", forged);
  EXPECT_NE(state::CheckElfExtents(dir.path + "/forged"), "");
}

}  // namespace
