// The mount's console-file requests against the emulator: what each endpoint does
// on the console's disk, the request forms it receives, and the failure kinds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "mountfs/nodes/fs.h"
#include "mountfs/remote/http_remote.h"
#include "support/emulator.h"

namespace {

using mountfs::HttpRemote;
using mountfs::RemoteFailure;
using nlohmann::json;
using testsupport::Emulator;

// One emulator and one HttpRemote serve the whole suite, so files a test leaves on the console's
// disk are still there for the next one. The token and the request log are fresh for each test.
class HttpRemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = std::make_unique<Emulator>();
    emulator_->SeedConsole({{"container_name", "mnt"}});
    setenv("VARNOOK_CA_FILE", emulator_->get("VARNOOK_CA_FILE").c_str(), 1);
    remote_ = std::make_unique<HttpRemote>(emulator_->get("VARNOOK_SITE"), "mnt", "mount-test/1");
  }
  static void TearDownTestSuite() {
    remote_.reset();
    emulator_.reset();
  }
  void SetUp() override {
    // Faults must be off before Token(), which does a real exchange and throws unless the answer
    // is 200. The log is cleared last, so that this exchange is not counted among the test's own
    // requests.
    emulator_->Normal();
    token_ = emulator_->Token();
    emulator_->ClearRequests();
  }
  static std::string disk(const std::string& path) { return emulator_->console_dir("mnt") + "/" + path; }
  static json lastRequest() {
    // With nothing recorded this gives a null json, so a check such as lastRequest()["body"] fails
    // as unequal instead of reading the back of an empty array.
    const json all = emulator_->Requests();
    return all.empty() ? json() : all.back();
  }
  static std::string header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"])
      if (h[0] == name) return h[1];
    return "";
  }

  static std::unique_ptr<Emulator> emulator_;
  static std::unique_ptr<HttpRemote> remote_;
  std::string token_;
};
std::unique_ptr<Emulator> HttpRemoteTest::emulator_;
std::unique_ptr<HttpRemote> HttpRemoteTest::remote_;

TEST_F(HttpRemoteTest, FilesGoThroughEveryEndpointWithAwkwardNames) {
  const std::string dir = "it's a dir";
  // Left unescaped, these characters would break different layers: the double quote and newline in
  // JSON, the single quote and $(x) in a shell command.
  const std::string name = dir + "/we\"ird ü $(x) \n.txt";
  // The length is passed because a plain literal would end at the zero byte: 9 bytes up to the
  // newline, 1 zero, 6 for "binary" and 1 for 0xff make 17.
  const std::string bytes = std::string("line one\n\0binary\xff", 17);

  ASSERT_TRUE(remote_->CreateFolder(token_, dir).ok());
  EXPECT_TRUE(std::filesystem::is_directory(disk(dir)));
  EXPECT_EQ(lastRequest()["body"], json({{"path", dir}}).dump());

  ASSERT_TRUE(remote_->UploadFile(token_, name, bytes).ok());
  const json upload = lastRequest();
  ASSERT_EQ(upload["multipart"].size(), 2u);
  EXPECT_EQ(upload["multipart"][0]["name"], "file");
  // rfind with position 0 is a prefix test. The file part carries the name of a temporary file;
  // the target name travels in the separate path part.
  EXPECT_EQ(upload["multipart"][0]["filename"].get<std::string>().rfind("/tmp/vk_", 0), 0u);
  EXPECT_EQ(upload["multipart"][0]["content_type"], "application/octet-stream");
  EXPECT_EQ(upload["multipart"][1]["name"], "path");
  EXPECT_EQ(header(upload, "Authorization"), "Bearer " + token_);
  EXPECT_EQ(header(upload, "Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(header(upload, "User-Agent"), "mount-test/1");

  const auto listing = remote_->ListFiles(token_, dir);
  ASSERT_TRUE(listing.ok()) << listing.detail;
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, "we\"ird ü $(x) \n.txt");
  EXPECT_EQ(listing.entries[0].size, bytes.size());
  EXPECT_FALSE(listing.entries[0].is_dir());
  const json list_request = lastRequest();
  EXPECT_EQ(header(list_request, "Content-Type"), "application/json");

  const auto root = remote_->ListFiles(token_, "");
  ASSERT_TRUE(root.ok());
  // One entry holds only while this test is the first to write to the shared disk; later tests
  // leave files such as big.bin and present.txt in the root.
  ASSERT_EQ(root.entries.size(), 1u);
  EXPECT_TRUE(root.entries[0].is_dir());

  const auto read = remote_->ReadFile(token_, name);
  ASSERT_TRUE(read.ok()) << read.detail;
  EXPECT_EQ(read.content, bytes);

  const std::string moved = dir + "/moved 'x'.txt";
  ASSERT_TRUE(remote_->Move(token_, name, moved).ok());
  EXPECT_EQ(testsupport::ReadFile(disk(moved)), bytes);
  EXPECT_FALSE(std::filesystem::exists(disk(name)));

  ASSERT_TRUE(remote_->Touch(token_, "touched file").ok());
  EXPECT_TRUE(std::filesystem::exists(disk("touched file")));
  ASSERT_TRUE(remote_->RemoveFile(token_, "touched file").ok());
  EXPECT_FALSE(std::filesystem::exists(disk("touched file")));

  // Several in one command; one already gone is no failure.
  testsupport::WriteFile(disk("one"), "1");
  testsupport::WriteFile(disk("it's two"), "2");
  ASSERT_TRUE(remote_->RemoveFiles(token_, {"one", "gone already", "it's two"}).ok());
  EXPECT_FALSE(std::filesystem::exists(disk("one")));
  EXPECT_FALSE(std::filesystem::exists(disk("it's two")));
  // Names are single-quoted for the shell, and a quote inside one closes the string, adds an
  // escaped quote and opens it again: it's two becomes 'it'\''s two'. The -- keeps a name that
  // begins with a dash from being read as an option, and -f lets the missing file pass.
  EXPECT_EQ(lastRequest()["body"], json({{"commands", "rm -f -- 'one' 'gone already' 'it'\\''s two'"}}).dump());

  ASSERT_TRUE(remote_->RemoveDir(token_, dir).ok());
  EXPECT_FALSE(std::filesystem::exists(disk(dir)));
  EXPECT_EQ(lastRequest()["body"], json({{"commands", "rm -rf -- '/app/it'\\''s a dir'"}}).dump());
}

// A large content goes out from its private file and comes back into one, the same bytes.
TEST_F(HttpRemoteTest, LargeContentsTravelThroughPrivateFiles) {
  // The limit outlives the test, so kSpillAbove is put back at the end. At 1000, the 3000000 bytes
  // below must spill and the 5 of small.txt must not.
  mountfs::SetSpillAboveForTesting(1000);
  std::string bytes;
  // The values repeat every 253 bytes, which divides no power-of-two block size, so a lost or
  // swapped block changes the content: byte 4096 is (4096 * 7) % 253 = 83, not 0.
  for (unsigned i = 0; i < 3000000; ++i) bytes += static_cast<char>((i * 7u) % 253);
  const mountfs::Content sent(bytes);
  ASSERT_TRUE(sent.spilled());
  ASSERT_TRUE(remote_->UploadContent(token_, "big.bin", sent.Snapshot()).ok());
  EXPECT_EQ(testsupport::ReadFile(disk("big.bin")), bytes);
  EXPECT_EQ(lastRequest()["multipart"][0]["filename"].get<std::string>().rfind("/tmp/vk_", 0), 0u);

  // Starts with old content to show that the read replaces it and does not append.
  mountfs::Content back("left over");
  ASSERT_TRUE(remote_->ReadFileInto(token_, "big.bin", back).ok());
  EXPECT_TRUE(back.spilled());
  EXPECT_TRUE(back.SameBytes(sent));
  testsupport::WriteFile(disk("small.txt"), "small");
  ASSERT_TRUE(remote_->ReadFileInto(token_, "small.txt", back).ok());
  EXPECT_FALSE(back.spilled());
  EXPECT_EQ(back.Snapshot().ToString().value, "small");
  // back still holds "small" here, so the size of 0 shows that a failed read empties it.
  const auto missing = remote_->ReadFileInto(token_, "absent.bin", back);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(back.size(), 0u);  // an error answer's body is never content
  mountfs::SetSpillAboveForTesting(mountfs::kSpillAbove);
}

// With the command form seen for RemoveDir, an empty name would mean rm -rf on /app/ itself, so
// success is reported without a request.
TEST_F(HttpRemoteTest, RemovingTheRootFolderSendsNothing) {
  EXPECT_TRUE(remote_->RemoveDir(token_, "").ok());
  EXPECT_TRUE(emulator_->Requests().empty());
}

TEST_F(HttpRemoteTest, ErrorAnswersAreKindsAndNeverContent) {
  testsupport::WriteFile(disk("present.txt"), "real content");
  const auto missing = remote_->ReadFile(token_, "absent.txt");
  EXPECT_EQ(missing.failure, RemoteFailure::kStatus);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.content, "");

  // Only the read_file endpoint fails, and it does so with a body. That HTML must not reach the
  // caller as file content.
  emulator_->Fault(
      {{"action", "status"}, {"status", 500}, {"path", "read_file"}, {"body", "<html>oops</html>"}});
  const auto broken = remote_->ReadFile(token_, "present.txt");
  EXPECT_EQ(broken.failure, RemoteFailure::kStatus);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.content, "");
  emulator_->Normal();

  const std::string stale = "not-a-token";
  // A rejected token has a kind of its own, so a caller can tell it from the other error answers,
  // which are kStatus.
  EXPECT_EQ(remote_->ReadFile(stale, "present.txt").failure, RemoteFailure::kNotAuthorized);
  EXPECT_EQ(remote_->ListFiles(stale, "").failure, RemoteFailure::kNotAuthorized);
  EXPECT_EQ(remote_->Touch(stale, "x").failure, RemoteFailure::kNotAuthorized);
  EXPECT_EQ(remote_->Move(stale, "present.txt", "y").failure, RemoteFailure::kNotAuthorized);
  EXPECT_EQ(remote_->CreateFolder(stale, "d").failure, RemoteFailure::kNotAuthorized);
  EXPECT_EQ(remote_->UploadFile(stale, "u", "x").failure, RemoteFailure::kNotAuthorized);
  EXPECT_EQ(testsupport::ReadFile(disk("present.txt")), "real content");

  emulator_->Fault({{"action", "refuse"}});
  EXPECT_EQ(remote_->ListFiles(token_, "").failure, RemoteFailure::kTransport);
  emulator_->Normal();
}

TEST_F(HttpRemoteTest, NodesOverTheRealRequestsKeepEveryByte) {
  std::filesystem::create_directories(disk("src"));
  testsupport::WriteFile(disk("src/main.c"), "int main;\n");
  mountfs::WorkQueue queue;
  queue.StartDispatcher(8);
  int renewals = 0;
  // The mount starts with a token the emulator refuses, so the first request has to go through the
  // renewal callback.
  mountfs::FS fs(
      *remote_,
      [&] {
        ++renewals;
        return Result<std::string>{emulator_->Token(), ""};
      },
      queue, "mnt", "expired-token", "/mnt/test");
  auto root = fs.Root();
  using mountfs::NodeError;

  auto [found, node] = root->Lookup("src");  // never listed: the miss lists it
  ASSERT_EQ(found, NodeError::kOk);
  auto src = std::dynamic_pointer_cast<mountfs::Dir>(node);
  ASSERT_TRUE(src);
  auto main_c = std::dynamic_pointer_cast<mountfs::File>(src->Lookup("main.c").second);
  ASSERT_TRUE(main_c);
  // Both lookups have run and one renewal served them: the new token is kept.
  EXPECT_EQ(renewals, 1);

  auto append = main_c->Open(false);
  // "int main;\n" is 10 bytes, so writing at offset 10 appends.
  ASSERT_EQ(append->Write(10, "x\n"), NodeError::kOk);
  // Fsync has to wait for the upload, because the disk is checked next without a Drain.
  ASSERT_EQ(append->Fsync(), NodeError::kOk);
  append->Release();
  EXPECT_EQ(testsupport::ReadFile(disk("src/main.c")), "int main;\nx\n");

  // An editor's save: swap file, temporary file, rename over the original.
  auto swap = src->Create(".main.c.swp");
  ASSERT_EQ(swap.handle->Write(0, "swap"), NodeError::kOk);
  swap.handle->Release();
  auto temp = src->Create("main.c.tmp");
  ASSERT_EQ(temp.handle->Write(0, "new\n"), NodeError::kOk);
  temp.handle->Release();
  ASSERT_EQ(src->Rename("main.c.tmp", src, "main.c"), NodeError::kOk);

  auto [made, deep] = root->Mkdir("deep");
  ASSERT_EQ(made, NodeError::kOk);
  auto f = deep->Create("f.txt");
  ASSERT_EQ(f.handle->Write(0, "f"), NodeError::kOk);
  f.handle->Release();
  // Changes go out through the queue, so the disk can be checked only after it has drained.
  ASSERT_TRUE(fs.Drain(std::chrono::seconds(20)).drained);

  EXPECT_EQ(testsupport::ReadFile(disk("src/main.c")), "new\n");
  EXPECT_FALSE(std::filesystem::exists(disk("src/main.c.tmp")));
  // Nothing here removes the swap file, so its absence shows that it was not sent to the console.
  EXPECT_FALSE(std::filesystem::exists(disk("src/.main.c.swp")));
  EXPECT_EQ(testsupport::ReadFile(disk("deep/f.txt")), "f");

  // The name now leads to the file renamed over it; the old node keeps its old bytes.
  auto renamed = std::dynamic_pointer_cast<mountfs::File>(src->Lookup("main.c").second);
  ASSERT_TRUE(renamed);
  std::string got;
  EXPECT_EQ(renamed->Open(false)->Read(0, 100, got), NodeError::kOk);
  EXPECT_EQ(got, "new\n");
  // f.txt is still inside, so the folder is refused; once the file is removed the same call
  // succeeds.
  EXPECT_EQ(root->Remove("deep", true), NodeError::kNotEmpty);
  EXPECT_EQ(deep->Remove("f.txt", false), NodeError::kOk);
  EXPECT_EQ(root->Remove("deep", true), NodeError::kOk);
  ASSERT_TRUE(fs.Drain(std::chrono::seconds(20)).drained);
  EXPECT_FALSE(std::filesystem::exists(disk("deep")));
}

}  // namespace
