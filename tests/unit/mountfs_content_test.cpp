// A file's content store: the same bytes whether held in memory or in its private
// file, snapshots that later changes never reach, and private files that leave no trace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "mountfs/base/content.h"
#include "mountfs/queue/journal.h"

namespace {

using mountfs::Content;
using mountfs::ContentSnapshot;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vk-content-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Each test picks the size above which contents leave memory, and where they go.
class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override { mountfs::SetSpillFolder(dir.path); }
  void TearDown() override {
    mountfs::SetSpillAboveForTesting(mountfs::kSpillAbove);
    mountfs::SetSpillFolder("");
  }
  std::string whole(const Content& content) {
    std::string out;
    EXPECT_EQ(content.Read(0, content.size() + 10, out), "");
    return out;
  }
  TempDir dir;
};

// Random writes, cuts and extensions against a plain string, with the content held in
// memory throughout, crossing into a file on the way, or in a file from the first byte.
TEST_F(ContentTest, HoldsTheSameBytesAsAPlainStringWhereverItLives) {
  for (const std::uint64_t above : {std::uint64_t{1} << 30, std::uint64_t{300}, std::uint64_t{0}}) {
    SCOPED_TRACE("spilled above " + std::to_string(above));
    mountfs::SetSpillAboveForTesting(above);
    std::mt19937 rng(7);
    Content content;
    std::string model;
    for (int step = 0; step < 300; ++step) {
      const unsigned kind = rng() % 10;
      if (kind < 6) {  // a write, sometimes well past the end
        const std::uint64_t at = rng() % (model.size() + 200);
        std::string bytes(rng() % 150 + 1, '\0');
        for (char& c : bytes) c = static_cast<char>('a' + rng() % 26);
        ASSERT_EQ(content.Write(at, bytes), "");
        if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
        model.replace(at, bytes.size(), bytes);
      } else if (kind < 9) {  // a truncation either way
        const std::uint64_t size = rng() % (model.size() + 300);
        ASSERT_EQ(content.Resize(size), "");
        model.resize(size, '\0');
      } else {
        ASSERT_EQ(content.Append("tail"), "");
        model += "tail";
      }
      ASSERT_EQ(content.size(), model.size()) << "step " << step;
      const std::uint64_t at = rng() % (model.size() + 5);
      const std::uint64_t n = rng() % 400;
      std::string part;
      ASSERT_EQ(content.Read(at, n, part), "");
      ASSERT_EQ(part, at < model.size() ? model.substr(at, n) : "") << "step " << step;
    }
    EXPECT_EQ(whole(content), model);
    EXPECT_EQ(content.spilled(), above < model.size());
    EXPECT_EQ(content.Digest(), mountfs::ContentDigest(model));
    EXPECT_EQ(content.Snapshot().ToString().value, model);
    EXPECT_TRUE(content.SameBytes(Content(model)));
    std::string other = model;
    other.back() ^= 1;
    EXPECT_FALSE(content.SameBytes(Content(other)));
  }
}

TEST_F(ContentTest, ASnapshotKeepsItsBytesWhileTheContentChanges) {
  for (const std::uint64_t above : {std::uint64_t{1} << 30, std::uint64_t{0}}) {
    SCOPED_TRACE("spilled above " + std::to_string(above));
    mountfs::SetSpillAboveForTesting(above);
    Content content("first version");
    const ContentSnapshot first = content.Snapshot();
    ASSERT_EQ(content.Write(0, "FIRST"), "");
    ASSERT_EQ(content.Append(" and more"), "");
    const ContentSnapshot second = content.Snapshot();
    ASSERT_EQ(content.Resize(3), "");
    const ContentSnapshot third = content.Snapshot();
    content.Clear();
    ASSERT_EQ(content.Write(0, "new"), "");
    EXPECT_EQ(first.ToString().value, "first version");
    EXPECT_EQ(second.ToString().value, "FIRST version and more");
    EXPECT_EQ(third.ToString().value, "FIR");
    EXPECT_EQ(whole(content), "new");
    EXPECT_EQ(second.Digest(), mountfs::ContentDigest("FIRST version and more"));
    EXPECT_TRUE(third == ContentSnapshot(std::string("FIR")));
    EXPECT_FALSE(third == first);
    std::string pieces;
    ASSERT_EQ(second.ForEach([&](std::string_view piece) {
      pieces += piece;
      return true;
    }),
              "");
    EXPECT_EQ(pieces, "FIRST version and more");
  }
}

// A save of a large file shares its private file; only a write while that save is
// still held copies it.
TEST_F(ContentTest, AFileIsCopiedOnlyWhenWrittenWhileASnapshotHoldsIt) {
  mountfs::SetSpillAboveForTesting(0);
  Content content("0123456789");
  const int original = content.Snapshot().fd();
  ASSERT_GE(original, 0);
  ASSERT_EQ(content.Write(0, "a"), "");  // the snapshot above is gone: written in place
  {
    const ContentSnapshot held = content.Snapshot();
    EXPECT_EQ(held.fd(), original);
    ASSERT_EQ(content.Write(1, "b"), "");
    EXPECT_NE(content.Snapshot().fd(), original);
    EXPECT_EQ(held.ToString().value, "a123456789");
  }
  EXPECT_EQ(whole(content), "ab23456789");
}

TEST_F(ContentTest, PrivateFilesHaveNoNameAndOnlyTheOwnerMayReadThem) {
  mountfs::SetSpillAboveForTesting(16);
  Content content;
  ASSERT_EQ(content.Expect(1000), "");  // a large download goes to a file from its first byte
  EXPECT_TRUE(content.spilled());
  ASSERT_EQ(content.Append(std::string(1000, 'x')), "");
  const ContentSnapshot snapshot = content.Snapshot();
  struct stat st {};
  ASSERT_EQ(::fstat(snapshot.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);  // nothing to remove later, whatever ends the process
  EXPECT_EQ(st.st_size, 1000);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  // With no usable folder the temporary one takes it.
  mountfs::SetSpillFolder(dir.path + "/missing");
  Content elsewhere(std::string(100, 'y'));
  ASSERT_EQ(elsewhere.Append("z"), "");
  EXPECT_TRUE(elsewhere.spilled());
  EXPECT_EQ(whole(elsewhere), std::string(100, 'y') + "z");
}

}  // namespace
