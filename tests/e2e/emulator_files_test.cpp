// Contract of the emulator's console sandbox and file endpoints, and of its update server.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/emulator.h"

using nlohmann::json;
using testsupport::Emulator;
using testsupport::HttpAnswer;

namespace {

// Drives the emulator's file endpoints over HTTP and checks the outcome twice where it can: in the
// answer, and in the console's directory on the host, which Dir() gives. The fixture's tests share
// one emulator and its console "files", so what one test writes is still there for the next, and
// the names they use must not collide; the token is fetched anew for each test. Get, Post and
// Upload send that token, and Exec goes through Post. The update server test starts an emulator of
// its own, so the version and binary it sets stay out of the shared one.
class FilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = new Emulator();
    emulator_->SeedConsole({{"container_name", "files"}});
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override { token_ = emulator_->Token(); }

  HttpAnswer Get(const std::string& endpoint) { return emulator_->Api("GET", "/api/consoles/files/" + endpoint, token_); }
  HttpAnswer Post(const std::string& endpoint, const json& body) {
    return emulator_->Api("POST", "/api/consoles/files/" + endpoint, token_, body.dump());
  }
  // Parses without exceptions: a body that is not JSON gives a discarded value, which the caller
  // catches with is_object(). The status is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  json Exec(const std::string& command) {
    HttpAnswer a = Post("exec", {{"commands", command}});
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  }
  // Builds the multipart body by hand. A delimiter is "--" plus the boundary named in the header,
  // and the closing one has a further "--". The file part comes before the path part, so the
  // server meets the data before it learns the destination.
  HttpAnswer Upload(const std::string& path, const std::string& data, const std::string& filename = "local.bin") {
    const std::string boundary = "----emulatortestboundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + path + "\r\n--" + boundary + "--\r\n";
    return emulator_->Call("POST", "/api/consoles/files/upload_file", body,
                           {"Authorization: Bearer " + token_, "Content-Type: multipart/form-data; boundary=" + boundary});
  }
  std::string Dir() const { return emulator_->console_dir("files"); }

  static Emulator* emulator_;
  std::string token_;
};
Emulator* FilesTest::emulator_ = nullptr;

TEST_F(FilesTest, ExecRunsOneCommandLineInsideTheSandbox) {
  // The doubled escapes reach the shell as two backslashes, and the single quotes keep both, so
  // two are expected back; an echo that interprets escapes would print one. The "exit 3" row shows
  // that a failing command is still a 200, with empty output.
  struct Case {
    std::string command;
    std::string output;
  } cases[] = {
      {"pwd", "/app\n"},
      {"echo \"two words\" 'and \\\\ quotes'; echo second line", "two words and \\\\ quotes\nsecond line\n"},
      {"touch /etc/emulator-probe 2>/dev/null && echo writable || echo read-only", "read-only\n"},
      {"test -e " + emulator_->data_dir() + " && echo visible || echo hidden", "hidden\n"},
      {"echo out; echo err >&2", "out\nerr\n"},
      {"exit 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    json answer = Exec(c.command);
    ASSERT_TRUE(answer.is_object());
    // The answer has one member, keyed by the command text itself: "pwd" gives {"pwd": "/app\n"}.
    // An exit status or a separate error stream would show up here as a second member.
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[c.command], c.output);
  }
}

TEST_F(FilesTest, ExecWritesLandInTheConsoleDirectory) {
  Exec("mkdir -p made && echo data > made/by-exec.txt");
  EXPECT_EQ(testsupport::ReadFile(Dir() + "/made/by-exec.txt"), "data\n");
  // /app exists for the command inside the sandbox; the host's own /app must not receive the file.
  EXPECT_FALSE(std::filesystem::exists("/app/made/by-exec.txt"));
}

TEST_F(FilesTest, UploadThenReadFileRoundTripsBinaryData) {
  std::string data;
  // 768 bytes, in which each byte value occurs three times, so NUL, CR and LF must all survive the
  // form parsing and the download.
  for (int i = 0; i < 3 * 256; ++i) data += static_cast<char>(i % 256);
  // Looks like the start of a delimiter, so a parser that splits at CRLF and two dashes without
  // comparing the boundary would cut the data here. With these 20 bytes the data is 788 long.
  data += std::string("\r\n--not-a-boundary\r\n", 20);
  struct Case {
    std::string upload_path;
    std::string read_path;
  } cases[] = {{"/app/bin/round.dat", "bin/round.dat"}, {"/app/top.dat", "/app/top.dat"}, {"/app//tmp/x.dat", "tmp/x.dat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload_path);
    HttpAnswer up = Upload(c.upload_path, data);
    EXPECT_EQ(up.status, 200) << up.body;
    HttpAnswer down = Get("read_file?path=" + c.read_path);
    EXPECT_EQ(down.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary data.
    EXPECT_TRUE(down.body == data) << "content differs";
  }
  EXPECT_TRUE(testsupport::ReadFile(Dir() + "/bin/round.dat") == data);
  // Overwriting 788 bytes with 5 shows that the old content is dropped; a write without truncation
  // would leave its tail behind.
  HttpAnswer replaced = Upload("/app/top.dat", "short");
  EXPECT_EQ(replaced.status, 200);
  EXPECT_EQ(Get("read_file?path=top.dat").body, "short");
}

TEST_F(FilesTest, FilesListsEntriesWithTypeAndSize) {
  std::filesystem::create_directories(Dir() + "/list/sub");
  testsupport::WriteFile(Dir() + "/list/notes.txt", "hello\n");
  // The explicit length is needed because the literal holds NUL bytes, at the first of which the
  // string would otherwise end.
  testsupport::WriteFile(Dir() + "/list/image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  testsupport::WriteFile(Dir() + "/list/blob", std::string("\x00\x01\x02\xff", 4));
  json listing = json::parse(Get("files?path=list").body);
  EXPECT_EQ(listing.size(), 4u);
  EXPECT_EQ(listing["sub"]["type"], "inode/directory");
  EXPECT_EQ(listing["notes.txt"]["type"], "text/plain");
  EXPECT_EQ(listing["notes.txt"]["size"], 6);
  EXPECT_EQ(listing["image.png"]["type"], "image/png");
  EXPECT_EQ(listing["blob"]["type"], "application/octet-stream");
  EXPECT_EQ(listing["blob"]["size"], 4);
  json root = json::parse(Get("files?path=").body);
  EXPECT_EQ(root["list"]["type"], "inode/directory");
  EXPECT_EQ(Get("files?path=list/notes.txt").status, 400);
  EXPECT_EQ(Get("files?path=missing").status, 404);
}

TEST_F(FilesTest, CreateFolderAndSearch) {
  EXPECT_EQ(Post("create_folder", {{"path", "deep/er/folder"}}).status, 200);
  EXPECT_TRUE(std::filesystem::is_directory(Dir() + "/deep/er/folder"));
  EXPECT_EQ(Post("create_folder", {{"path", "deep/er/folder"}}).status, 200);  // already there
  // The answer gives the normalized form: the relative path becomes absolute below /app and the
  // trailing slash is gone.
  EXPECT_EQ(json::parse(Post("create_folder", {{"path", "deep/er/folder/"}}).body)["path"], "/app/deep/er/folder");
  testsupport::WriteFile(Dir() + "/deep/er/Findme.TXT", "x");
  json found = json::parse(Get("search?term=findme").body);
  // The search ignores case, and exactly one hit is expected in a console shared by the suite, so
  // no other test may create a name containing "findme".
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["name"], "Findme.TXT");
  EXPECT_EQ(found[0]["path"], "/app/deep/er/Findme.TXT");
  EXPECT_EQ(found[0]["size"], 1);
  EXPECT_TRUE(found[0]["type"].is_string());
  EXPECT_EQ(json::parse(Get("search?term=nothing-like-this").body), json::array());
}

TEST_F(FilesTest, ReadingAMissingFileOrAFolderIsAnError) {
  EXPECT_EQ(Get("read_file?path=no/such/file").status, 404);
  std::filesystem::create_directories(Dir() + "/afolder");
  EXPECT_EQ(Get("read_file?path=afolder").status, 400);
}

TEST_F(FilesTest, PathsThatEscapeAppAreRefused) {
  std::filesystem::create_symlink("/etc", Dir() + "/etc-link");
  std::filesystem::create_symlink("../../..", Dir() + "/up-link");
  const std::string outside = std::filesystem::path(Dir()).parent_path().string();
  // "/application" begins with the text "/app" but is not below it, so a plain prefix comparison
  // would let it through. The two link rows can only be refused by resolving the links, as their
  // text stays inside /app.
  for (const std::string path : {"../x", "/etc/passwd", "/app/../etc/passwd", "a/../../x", "etc-link/passwd",
                                 "up-link", "/application"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get("read_file?path=" + path).status, 400);
    EXPECT_EQ(Get("files?path=" + path).status, 400);
    EXPECT_EQ(Post("create_folder", {{"path", path + "/made"}}).status, 400);
    EXPECT_EQ(Upload(path.front() == '/' ? path : "/app/" + path, "x").status, 400);
  }
  // From the console's directory, both "../x" and "a/../../x" would land in its parent, which is
  // where `outside` points.
  EXPECT_FALSE(std::filesystem::exists(outside + "/x"));
  EXPECT_FALSE(std::filesystem::exists("/etc/passwd/made"));
}

TEST_F(FilesTest, UploadNeedsBothParts) {
  const std::string boundary = "b0undary";
  std::string only_file = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nx\r\n--" +
                          boundary + "--\r\n";
  HttpAnswer a = emulator_->Call("POST", "/api/consoles/files/upload_file", only_file,
                                 {"Authorization: Bearer " + token_, "Content-Type: multipart/form-data; boundary=" + boundary});
  EXPECT_EQ(a.status, 400);
  HttpAnswer not_multipart = emulator_->Api("POST", "/api/consoles/files/upload_file", token_, "{}");
  EXPECT_EQ(not_multipart.status, 400);
}

TEST(UpdateServer, ServesTheConfiguredVersionAndBinary) {
  Emulator emulator;
  HttpAnswer version = emulator.Call("GET", "/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "1.22\n");
  EXPECT_EQ(emulator.Call("GET", "/binaries/linux/varnook").status, 404);  // nothing to hand out yet

  // The literal is split because a hex escape takes every hex digit that follows: the E of ELF and
  // the b of binary would be swallowed. The length of 12 keeps the NUL in the middle.
  const std::string binary = std::string("\x7f" "ELF\x00\x01" "binary", 12);
  emulator.Admin("POST", "/admin/update", {{"version", "1.23\n"}, {"binary_base64", "f0VMRgABYmluYXJ5"}});
  EXPECT_EQ(emulator.Call("GET", "/version").body, "1.23\n");
  HttpAnswer file = emulator.Call("GET", "/binaries/linux/varnook");
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == binary);

  emulator.Admin("POST", "/admin/update", {{"binary_status", 404}});
  EXPECT_EQ(emulator.Call("GET", "/binaries/linux/varnook").status, 404);
  emulator.Admin("POST", "/admin/update", {{"binary_status", 200}, {"truncate", true}});
  HttpAnswer cut = emulator.Call("GET", "/binaries/linux/varnook");
  EXPECT_NE(cut.error, "");  // announced more than it sent
  EXPECT_LT(cut.body.size(), binary.size());
  // A percent sign is not in the base64 alphabet; the refusal reaches the test as an exception
  // from Admin.
  EXPECT_THROW(emulator.Admin("POST", "/admin/update", {{"binary_base64", "%%%"}}), std::runtime_error);
}

}  // namespace
