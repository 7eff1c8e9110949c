// The calls programs make beside plain reads and writes, through the real binary and
// the kernel: times that build tools compare, shared memory maps, name length, links
// and the file-system figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/mount_fixture.h"

namespace mount_e2e {
namespace {

using testsupport::MountedConsole;

class MountSurfaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<testsupport::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }
  void SetUp() override {
    mount_ = std::make_unique<MountedConsole>(*emulator_);
    ASSERT_TRUE(mount_->ok()) << "mount did not appear; mount printed: " << mount_->mount_result().out
                              << mount_->mount_result().err << "\nlog:\n" << mount_->Log();
  }
  void TearDown() override { mount_.reset(); }

  void Seed(const std::string& relative, const std::string& content) const {
    testsupport::WriteFile(mount_->service_dir() + "/" + relative, content);
  }
  std::string Out(const std::string& command) const {
    const auto r = mount_->Shell(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    return r.out;
  }
  std::string Local(const std::string& relative) const { return mount_->path() + "/" + relative; }

  static std::unique_ptr<testsupport::Emulator> emulator_;
  std::unique_ptr<MountedConsole> mount_;
};
std::unique_ptr<testsupport::Emulator> MountSurfaceTest::emulator_;

TEST_F(MountSurfaceTest, MakeRebuildsAfterAnEditAndTimesSetAreKept) {
  Seed("a.txt", "a");
  Seed("b.txt", "b");
  Out("printf 'out.txt: in.txt\\n\\tcp in.txt out.txt\\n' > Makefile && echo v1 > in.txt && make -s");
  EXPECT_EQ(Out("make"), "make: 'out.txt' is up to date.\n");
  Out("echo v2 > in.txt && make -s");
  EXPECT_EQ(Out("cat out.txt"), "v2\n");
  EXPECT_TRUE(mount_->WaitForServiceFile("out.txt", "v2\n"));
  // Times a caller sets stay, on files and folders.
  const std::string when = "-d '2001-02-03 04:05:06 UTC' ";
  Out("mkdir d && touch " + when + "in.txt && cp -p in.txt d/copy.txt && touch " + when + "d");
  EXPECT_EQ(Out("stat -c '%Y %X %n' in.txt d d/copy.txt"),
            "981173106 981173106 in.txt\n981173106 981173106 d\n981173106 981173106 d/copy.txt\n");
  // Files nobody changed show one fixed time, so they compare equal.
  EXPECT_EQ(Out("stat -c %Y a.txt b.txt | uniq | wc -l"), "1\n");
}

// Opens of every kind (a new file, an existing one opened for writing, a large one read)
// can be mapped shared, and what a map wrote reaches the service as a write would.
TEST_F(MountSurfaceTest, SharedMapsWriteThroughToTheServiceAcrossReopens) {
  const std::size_t large = (2u << 20) + 123;
  std::string seeded(large, '\0');
  for (std::size_t i = 0; i < large; ++i) seeded[i] = static_cast<char>('a' + i % 26);
  Seed("big.bin", seeded);
  ASSERT_EQ(Out("ls"), "big.bin\n");
  struct Case {
    const char* what;
    std::string name;
    int flags;
    std::size_t size;  // set with ftruncate first when the file is new
  };
  const Case cases[] = {
      {"an existing large file opened for writing", "big.bin", O_RDWR, 0},
      {"a new file", "new.bin", O_RDWR | O_CREAT, 3 * 4096 + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Local(c.name);
    int fd = ::open(path.c_str(), c.flags, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (c.size) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    char* bytes = static_cast<char*>(map);
    std::string expected(bytes, size);
    // Bytes at page edges and at the very end.
    for (std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, size / 2, size - 1}) {
      bytes[at] = 'Z';
      expected[at] = 'Z';
    }
    ASSERT_EQ(::close(fd), 0);  // the map outlives the descriptor
    bytes[1] = 'Y';             // written after the close: sent when it is unmapped
    expected[1] = 'Y';
    ASSERT_EQ(::munmap(map, size), 0);
    EXPECT_TRUE(mount_->WaitForServiceFile(c.name, expected));

    // Read back through a shared map of a fresh open.
    fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    EXPECT_TRUE(std::string(static_cast<char*>(map), size) == expected);
    ::munmap(map, size);
    ::close(fd);
  }
  // msync waits for the service, as fsync does.
  const std::string path = Local("synced.bin");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 5), 0);
  char* map = static_cast<char*>(::mmap(nullptr, 5, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  std::memcpy(map, "hello", 5);
  ASSERT_EQ(::msync(map, 5, MS_SYNC), 0);
  EXPECT_EQ(testsupport::ReadFile(mount_->service_dir() + "/synced.bin"), "hello");
  ::munmap(map, 5);
  ::close(fd);
}

TEST_F(MountSurfaceTest, NamesUpToTheLimitRoundTripAndLongerOnesAreRefused) {
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  EXPECT_EQ(Out("stat -f -c %l ."), "255\n");
  Out("echo kept > " + longest + " && mkdir d && mv " + longest + " d/ && mv d/" + longest + " .");
  EXPECT_TRUE(mount_->WaitForServiceFile(longest, "kept\n"));
  EXPECT_EQ(Out("cat " + longest), "kept\n");
  for (const std::string& command : {"echo lost > " + too_long, "mkdir " + too_long, "mv " + longest + " " + too_long,
                                    "cat " + too_long}) {
    SCOPED_TRACE(command.substr(0, 10));
    const auto r = mount_->Shell(command);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Out("ls"), "d\n" + longest + "\n");
}

TEST_F(MountSurfaceTest, LinksAreRefusedAndTheFiguresAddUp) {
  // A symbolic link made in the console reads as what it points to.
  Seed("target.txt", "pointed at\n");
  std::filesystem::create_symlink("target.txt", mount_->service_dir() + "/link.txt");
  Out("echo x > f.txt");
  for (const char* command : {"ln f.txt hard.txt", "ln -s f.txt soft.txt"}) {
    SCOPED_TRACE(command);
    const auto r = mount_->Shell(command);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Out("ls"), "f.txt\nlink.txt\ntarget.txt\n");
  EXPECT_EQ(Out("cat link.txt; stat -c %F link.txt"), "pointed at\nregular file\n");
  // An open file that lost its name has no link left.
  const int fd = ::open(Local("f.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::unlink(Local("f.txt").c_str()), 0);
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  ::close(fd);
  // Nothing shows as used, and never less than nothing.
  EXPECT_EQ(Out("df -P . | tail -n 1 | awk '{print $(NF - 3)}'"), "0\n");  // the volume name holds spaces
  // The figures free-space checks of copying tools read: room for far more than the
  // largest file, and for names as long as a name can be.
  EXPECT_EQ(Out("stat -f -c '%s %b %f %a %c %d %l' ."),
            "32768 8796093022213 8796093022213 8796093022213 576460752303423499 288230376151711757 255\n");
}

}  // namespace
}  // namespace mount_e2e
