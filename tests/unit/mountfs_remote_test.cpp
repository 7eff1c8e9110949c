// The pure pieces of the mount's service requests: listing parsing, shell quoting of
// exec commands, answer classification, scratch names and the errno mapping.
#include <gtest/gtest.h>

#include <cerrno>

#include "mountfs/base/node_error.h"
#include "mountfs/nodes/scratch_names.h"
#include "mountfs/remote/http_remote.h"

namespace {

using mountfs::ListedEntry;
using mountfs::RemoteFailure;

// Flattens a listing into one "name:mime:size;" piece per entry, in the vector's order, so a
// single string comparison covers count, order and all three fields. An empty listing gives "",
// which is what the rejected bodies below expect.
std::string describe(const std::vector<ListedEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.name + ":" + e.mime + ":" + std::to_string(e.size) + ";";
  return out;
}

// A body that is not an object of members gives an empty listing instead of an error, and a bad
// member is dropped alone: of t (numeric type), s (size as text), m (no size), v (an array) and
// ok, only ok stays. Sizes are cut to whole numbers and never go below zero, so 12.7 becomes 12
// and -3 becomes 0. Names that cannot be one path component are dropped: empty, ".", "..", or
// holding a slash or a NUL.
TEST(MountfsListing, ParsesOnlyWellFormedMembers) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {"<html><body>502 Bad Gateway</body></html>", ""},
      {"[]", ""},
      {"\"text\"", ""},
      {"{}", ""},
      {R"({"a.txt":{"type":"text/plain","size":12}})", "a.txt:text/plain:12;"},
      {R"({"a.txt":{"type":"text/plain","size":12.7}})", "a.txt:text/plain:12;"},
      {R"({"d":{"type":"inode/directory","size":4096}})", "d:inode/directory:4096;"},
      {R"({"neg":{"type":"text/plain","size":-3}})", "neg:text/plain:0;"},
      {R"({"t":{"type":7,"size":1},"s":{"type":"x","size":"1"},"m":{"type":"x"},"v":[1],"ok":{"type":"x","size":1}})",
       "ok:x:1;"},
      {R"({"":{"type":"x","size":1},".":{"type":"x","size":1},"..":{"type":"x","size":1},"a/b":{"type":"x","size":1},"a\u0000b":{"type":"x","size":1}})",
       ""},
      {R"({"with space 'q' \"d\"\nü":{"type":"x","size":2}})", "with space 'q' \"d\"\nü:x:2;"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(mountfs::ParseListing(c.body)), c.expected) << c.body;
}

// Inside single quotes the shell takes every character literally, so only a single quote needs
// work: the word is closed, an escaped quote added, and the word reopened. The empty word must
// still become '' or the command would lose an argument.
TEST(MountfsExec, QuotesEachPathAsOneShellWord) {
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"a", "'a'"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf /);`x`\"", "'$(rm -rf /);`x`\"'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) EXPECT_EQ(mountfs::ShellQuote(c.word), c.quoted) << c.word;
  // The command prefix goes in as it is, each path follows as a quoted word after one space, and
  // the whole is then JSON text. That second layer doubles the backslash that the shell quoting
  // put in for c'd.
  EXPECT_EQ(mountfs::ExecBody("mv -T --", {"a b", "c'd"}), R"({"commands":"mv -T -- 'a b' 'c'\\''d'"})");
  // A double quote means nothing within single quotes, so only the JSON layer escapes it.
  EXPECT_EQ(mountfs::ExecBody("rm -rf --", {"/app/x\"y"}), R"({"commands":"rm -rf -- '/app/x\"y'"})");
}

// Removing, creating and moving print nothing when they work: any output is a failure,
// named by what it says where it says it.
TEST(MountfsExec, AnyOutputOfACommandIsAFailure) {
  using mountfs::NodeError;
  // Each body maps a command to what it printed. The refused value counts only when a failure is
  // expected, so the kIo of the first row is never compared. kIo also stands for output without a
  // recognised reason, for output that is not a string and for a body that is not JSON. The two
  // "cannot overwrite" messages share their words, so their order decides between kIsDir and
  // kNotDir.
  struct Case {
    std::string body;
    RemoteFailure failure;
    NodeError refused;
  } cases[] = {
      {R"({"rm -- 'a'":""})", RemoteFailure::kNone, NodeError::kIo},
      {R"({"touch -- 'a'":"\n"})", RemoteFailure::kRefused, NodeError::kIo},
      {R"({"touch 'a'":"touch: invalid option -- 'x'\n"})", RemoteFailure::kRefused, NodeError::kIo},
      {R"({"rm -- 'a'":"rm: cannot remove 'a': No such file or directory\n"})", RemoteFailure::kRefused,
       NodeError::kNotFound},
      {R"({"mv":"mv: cannot overwrite 'b': Directory not empty\n"})", RemoteFailure::kRefused, NodeError::kNotEmpty},
      {R"({"mv":"mv: cannot overwrite directory 'b' with non-directory 'a'\n"})", RemoteFailure::kRefused,
       NodeError::kIsDir},
      {R"({"mv":"mv: cannot overwrite non-directory 'b' with directory 'a'\n"})", RemoteFailure::kRefused,
       NodeError::kNotDir},
      {R"({"rm":"rm: cannot remove 'a/b': Not a directory\n"})", RemoteFailure::kRefused, NodeError::kNotDir},
      {R"({"rm -- 'd'":"rm: cannot remove 'd': Is a directory\n"})", RemoteFailure::kRefused, NodeError::kIsDir},
      {R"({"mv":"\n(the command was stopped after 30 seconds)\n"})", RemoteFailure::kRefused, NodeError::kIo},
      {R"({"mv":7})", RemoteFailure::kRefused, NodeError::kIo},
      {"<html>502</html>", RemoteFailure::kRefused, NodeError::kIo},
  };
  for (const auto& c : cases) {
    const auto result = mountfs::CommandOutcome(c.body);
    EXPECT_EQ(result.failure, c.failure) << c.body;
    if (c.failure != RemoteFailure::kNone) {
      EXPECT_EQ(result.refused, c.refused) << c.body;
    }
  }
}

// A transport failure decides the outcome before any status is looked at; with an answer, 401 has
// a kind of its own, while 302, 404 and 500 all count as kStatus.
TEST(MountfsAnswers, ClassifiesKindsNotTexts) {
  struct Case {
    net::FailureKind transport;
    long status;
    RemoteFailure expected;
  } cases[] = {
      {net::FailureKind::None, 200, RemoteFailure::kNone},
      {net::FailureKind::None, 204, RemoteFailure::kNone},
      {net::FailureKind::None, 401, RemoteFailure::kNotAuthorized},
      {net::FailureKind::None, 404, RemoteFailure::kStatus},
      {net::FailureKind::None, 500, RemoteFailure::kStatus},
      {net::FailureKind::None, 302, RemoteFailure::kStatus},
      {net::FailureKind::HostNotFound, 0, RemoteFailure::kHostNotFound},
      {net::FailureKind::ConnectionRefused, 0, RemoteFailure::kTransport},
      {net::FailureKind::Other, 0, RemoteFailure::kTransport},
  };
  for (const auto& c : cases) {
    net::Response response;
    response.failure = c.transport;
    response.status = c.status;
    const auto result = mountfs::ClassifyAnswer(response);
    EXPECT_EQ(result.failure, c.expected) << c.status;
    if (c.transport == net::FailureKind::None) {
      EXPECT_EQ(result.status, c.status);
    }
  }
}

// The swap endings count only at the very end of a name and with something before them: "a.swx" is
// local, but ".swp", "a.sw" and "app.swift" are not. Likewise "~" and "._" need more than
// themselves, and 4913 must be the whole name.
TEST(MountfsScratchNames, OnlyEditorAndDesktopScratchFilesStayLocal) {
  struct Case {
    const char* name;
    bool local;
  } cases[] = {
      {".notes.txt.swp", true},
      {".notes.txt.swo", true},
      {"a.swx", true},
      {"notes.txt~", true},
      {"4913", true},
      {"._photo.jpg", true},
      {"ui.switch.js", false},
      {"app.swift", false},
      {"x.sw1", false},
      {".swp", false},
      {"notes.txt", false},
      {"4913.txt", false},
      {"~", false},
      {"._", false},
      {"a.sw", false},
      {"backup~old", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mountfs::IsScratchName(c.name), c.local) << c.name;
}

}  // namespace
