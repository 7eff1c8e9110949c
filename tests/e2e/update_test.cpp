// The daily version notice and `update`, through the real binary against the emulator's update server.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/emulator.h"
#include "support/process.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using testsupport::Emulator;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kExitColour = "\x1b[39m";
// Wraps a text as the program prints its answers: colour 81 before it, colour 68 after it. A line
// end inside the text comes before the second colour code.
std::string Response(const std::string& text) { return "\x1b[38;5;81m" + text + "\x1b[38;5;68m"; }
const std::string kNotice = Response("Version 1.23 is out! Update your version with 'varnook update'\n");
const std::string kProgress = Response("Downloading last version (1.23) ...");

// Packs three bytes into 24 bits and writes them as four letters of six bits each. "Man" is
// 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu". Empty data gives an empty text.
std::string Base64(const std::string& data) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts matter for bytes from 0x80 up: as a signed char they would be negative and spill
    // ones into the neighbouring bits.
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += {abc[v >> 18], abc[v >> 12 & 63], abc[v >> 6 & 63], abc[v & 63]};
  }
  // One or two bytes may remain. The missing bits count as zero and = fills the group up to four:
  // "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i + 1 == data.size()) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += {abc[v >> 18], abc[v >> 12 & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8;
    out += {abc[v >> 18], abc[v >> 12 & 63], abc[v >> 6 & 63], '='};
  }
  return out;
}

// Writes the time in whole seconds, in the form that ParseUtcOrLocal reads back.
std::string Rfc3339Utc(system_clock::time_point t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&tt, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::optional<system_clock::time_point> ParseUtcOrLocal(const std::string& text) {
  // The program writes local time with its offset; the tests run with TZ=UTC, so "Z".
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The whole text has to fit: a mismatch gives a null end, and anything after the Z leaves a
  // character there. Both count as no time.
  if (!end || *end) return std::nullopt;
  // timegm takes the fields as UTC whatever the time zone of the test process; mktime would apply
  // the local one.
  return system_clock::from_time_t(timegm(&tm));
}

// The value of "last_update" in the configuration file, "" when absent.
std::string LastUpdate(const std::string& home) {
  const std::string config = ReadFile(home + "/.varnook/config");
  const auto key = config.find("last_update");
  if (key == std::string::npos) return "";
  // The separator is three characters long, hence the two 3s: the value starts behind it and runs
  // to the end of the line.
  const auto eq = config.find(" = ", key);
  return config.substr(eq + 3, config.find('\n', eq) - eq - 3);
}

// Compares the whole path, so /version does not also count longer paths that contain it.
int CountRequests(const Emulator& emulator, const std::string& path) {
  int n = 0;
  for (const auto& r : emulator.Requests())
    if (r["path"] == path) ++n;
  return n;
}

// A real program for this machine that ends with status 0 at once, so a download of it can be
// recognised by its bytes and also run.
std::string BinaryOfTrue() { return ReadFile("/bin/true"); }

// One emulator serves the suite. SetUp lifts faults and empties the log; what the update server
// offers is set by Serve, which a test calls before it starts the program.
class UpdateTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new Emulator(); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    emulator_->Normal();
    emulator_->ClearRequests();
  }

  const Emulator& emulator() const { return *emulator_; }

  void Serve(const std::string& version, const std::string& binary, nlohmann::json extra = nlohmann::json::object()) {
    // Both settings are sent each time, so a case that asks for neither does not inherit a cut-off
    // download or an error status from an earlier one.
    if (!extra.contains("truncate")) extra["truncate"] = false;
    if (!extra.contains("binary_status")) extra["binary_status"] = 200;
    extra["version"] = version;
    extra["binary_base64"] = Base64(binary);
    emulator_->Admin("POST", "/admin/update", extra);
  }

  // A home with credentials and, when given, a recorded check time.
  std::string MakeHome(const TempDir& dir, const std::optional<std::string>& last_update) {
    testsupport::ConfigureHome(*emulator_, dir.path());
    const std::string path = dir.path() + "/.varnook/config";
    std::string config = ReadFile(path);
    // Cuts the file where its update section begins, or keeps all of it if there is none. Then
    // either a section with the wanted time is added, or none at all, which stands for a program
    // that has not checked yet.
    config = config.substr(0, config.find("[update]"));
    if (last_update) config += "[update]\nlast_update = " + *last_update + "\n";
    testsupport::WriteFile(path, config);
    return dir.path();
  }

  testsupport::RunOptions Options(const std::string& home, std::map<std::string, std::string> extra = {}) const {
    auto options = emulator_->VarnookOptions(home);
    options.env["TZ"] = "UTC";
    for (auto& [k, v] : extra) options.env[k] = v;
    return options;
  }

  static Emulator* emulator_;
};
Emulator* UpdateTest::emulator_ = nullptr;

TEST_F(UpdateTest, DailyCheckAsksAtMostOnceADay) {
  Serve("1.23\n", BinaryOfTrue());
  const auto now = system_clock::now();
  struct Row {
    const char* name;
    std::optional<std::string> last_update;
    // Whether the start must ask the server. A case with false needs a last_update, because that
    // value is compared with the file afterwards.
    bool asked;
  };
  // 23 and 25 hours lie on either side of a day. A text that is no time counts as not checked,
  // while a time two hours ahead counts as checked.
  const Row rows[] = {
      {"never checked", std::nullopt, true},
      {"23 hours ago", Rfc3339Utc(now - 23h), false},
      {"25 hours ago", Rfc3339Utc(now - 25h), true},
      {"not a time", std::string("last tuesday"), true},
      {"in the future", Rfc3339Utc(now + 2h), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    emulator().ClearRequests();
    TempDir dir;
    const std::string home = MakeHome(dir, row.last_update);
    // The beginning of the file stands before the update section, so it shows whether writing the
    // check time left the credentials alone.
    const std::string credentials = ReadFile(home + "/.varnook/config").substr(0, 20);

    // The recorded time has no fractions. A check at 10.7 s is written as 10, which would seem to
    // lie before a start at 10.5 s if that were not rounded down as well.
    const auto before = floor<seconds>(system_clock::now());
    const RunResult first = testsupport::Varnook({"exit"}, Options(home));
    const auto after = system_clock::now();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(CountRequests(emulator(), "/version"), row.asked ? 1 : 0);
    const std::string recorded = LastUpdate(home);
    if (row.asked) {
      const auto when = ParseUtcOrLocal(recorded);
      ASSERT_TRUE(when.has_value()) << recorded;
      EXPECT_GE(*when, before);
      EXPECT_LE(*when, after);
    } else {
      EXPECT_EQ(recorded, *row.last_update);
    }
    EXPECT_EQ(ReadFile(home + "/.varnook/config").substr(0, 20), credentials);

    // The next start the same day neither asks nor tells again.
    emulator().ClearRequests();
    const RunResult second = testsupport::Varnook({"exit"}, Options(home));
    EXPECT_EQ(CountRequests(emulator(), "/version"), 0);
    EXPECT_EQ(LastUpdate(home), recorded);
    // The two runs may differ in the notice alone, and it has to come first. Where the first run
    // did not ask, both outputs must be equal.
    EXPECT_EQ(first.out, (row.asked ? kNotice : "") + second.out);
    EXPECT_EQ(second.out.find("is out!"), std::string::npos);
  }
}

TEST_F(UpdateTest, CheckCommandFindsTheDayAlreadyChecked) {
  Serve("1.23\n", BinaryOfTrue());
  TempDir dir;
  // The last check is more than a day old, so the one made at the start is due and runs before the
  // command itself.
  const std::string home = MakeHome(dir, Rfc3339Utc(system_clock::now() - 25h));
  const RunResult run = testsupport::Varnook({"check"}, Options(home));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto notice = run.out.find(kNotice);
  ASSERT_NE(notice, std::string::npos) << run.out;
  // A second search from just behind the first notice: the command must not repeat what the start
  // has already told.
  EXPECT_EQ(run.out.find(kNotice, notice + 1), std::string::npos) << run.out;
  EXPECT_EQ(CountRequests(emulator(), "/version"), 1);
}

TEST_F(UpdateTest, FirstRunCreatesTheConfigurationAndChecks) {
  Serve("1.23\n", BinaryOfTrue());
  TempDir home;
  const RunResult run = testsupport::Varnook({"exit"}, Options(home.path()));
  ASSERT_EQ(run.status, 0) << run.err;
  // Without credentials the start also reports an authorization error; the notice comes once.
  const auto notice = run.out.find(kNotice);
  ASSERT_NE(notice, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(kNotice, notice + 1), std::string::npos);
  EXPECT_TRUE(ParseUtcOrLocal(LastUpdate(home.path())).has_value());
  EXPECT_EQ(CountRequests(emulator(), "/version"), 1);
}

TEST_F(UpdateTest, SilentUpdateServerDoesNotHoldUpTheStart) {
  // Accepts connections (the kernel completes them) but never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // Lets the accept further down return at once with an error if nobody has connected, instead of
  // blocking the test.
  ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  TempDir dir;
  // Without a recorded time the check is due, so the program has to turn to the silent server.
  const std::string home = MakeHome(dir, std::nullopt);
  auto options = Options(home, {{"VARNOOK_REPO_URL", silent}});
  // The program must give up by itself within this limit; being stopped by it fails the test.
  options.timeout = 40s;
  const RunResult run = testsupport::Varnook({"exit"}, options);
  ASSERT_FALSE(run.timed_out);
  // It was asked: the connection waits in the listener's queue.
  const int asked = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
  EXPECT_GE(asked, 0);
  if (asked >= 0) ::close(asked);
  ::close(listener);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("is out!"), std::string::npos);
  // The failed check still counts for the day.
  EXPECT_TRUE(ParseUtcOrLocal(LastUpdate(home)).has_value());
}

// A copy of the program in a scratch directory, so that replacing it harms nothing.
struct ProgramCopy {
  // The default mode 0751 differs for owner, group and others, so a mode that is replaced by a
  // usual one is noticed. chmod sets it exactly, whatever the umask.
  explicit ProgramCopy(const std::string& directory, mode_t mode = 0751) : path(directory + "/varnook") {
    fs::copy_file(VARNOOK_BINARY, path);
    ::chmod(path.c_str(), mode);
    // Kept so that a test can later show that the file has not changed.
    content = ReadFile(path);
  }
  std::string path;
  std::string content;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask takes in the set-id and sticky bits, which 0777 would hide.
  return st.st_mode & 07777;
}

// Collects the files in /tmp that carry the download's prefix. Tests compare the set before and
// after a run instead of expecting it to be empty, so files from elsewhere that were there before
// do no harm.
std::set<std::string> DownloadLeftovers() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/tmp"))
    if (entry.path().filename().string().rfind("varnook-1.22", 0) == 0) names.insert(entry.path().string());
  return names;
}

TEST_F(UpdateTest, UpdateReplacesTheProgramKeepingItsMode) {
  const std::string build = BinaryOfTrue();
  Serve("1.23\n", build);
  struct Row {
    const char* name;
    const char* directory_base;  // where the program lies
    bool through_link;
  };
  // A rename cannot cross file systems, and /dev/shm is normally one of its own, so the last case
  // needs another way to put the download in place than a rename straight from /tmp.
  const Row rows[] = {
      {"beside the download", "/tmp", false},
      {"through a symbolic link", "/tmp", true},
      {"on another file system", "/dev/shm", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // mkdtemp writes the chosen name over the six X in place, so the pattern has to be a string
    // that can be changed.
    std::string pattern = std::string(row.directory_base) + "/varnook-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string directory = pattern;
    ProgramCopy program(directory, 0751);
    const bool root = ::geteuid() == 0;
    if (root) {
      // Only root can give a file away, so the check that the owner and group survive is made just
      // in that case.
      ASSERT_EQ(::chown(program.path.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(program.path.c_str(), 0751), 0);
    }
    TempDir links;
    std::string started = program.path;
    if (row.through_link) {
      // The program is started under another name through the link. The update must replace the
      // file the link leads to and leave the link itself as it was.
      started = links.path() + "/vk";
      fs::create_symlink(program.path, started);
    }
    TempDir dir;
    // A check recorded just now keeps the daily notice out, so the output can be compared in full
    // below.
    const std::string home = MakeHome(dir, Rfc3339Utc(system_clock::now()));
    const auto leftovers = DownloadLeftovers();

    const RunResult run = testsupport::Run(started, {"update"}, Options(home));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, kProgress + Response(" Done.\n") + kExitColour);
    // Compared inside EXPECT_TRUE, so a failure prints the short message and not two whole
    // binaries.
    EXPECT_TRUE(ReadFile(program.path) == build) << "the program was not replaced by the download";
    EXPECT_EQ(ModeOf(program.path), 0751u);
    if (root) {
      struct stat st {};
      ::stat(program.path.c_str(), &st);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
    if (row.through_link) {
      EXPECT_TRUE(fs::is_symlink(started));
      EXPECT_EQ(fs::read_symlink(started), program.path);
    }
    EXPECT_EQ(testsupport::Run(program.path, {}).status, 0);  // the new build runs
    // One entry means the program itself, with no temporary file or backup beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
    EXPECT_EQ(DownloadLeftovers(), leftovers);
    EXPECT_EQ(CountRequests(emulator(), "/binaries/linux/varnook"), 1);
    // The log is emptied for each case, since the count above expects exactly one download.
    emulator().ClearRequests();
    fs::remove_all(directory);
  }
}

TEST_F(UpdateTest, BadDownloadReplacesNothing) {
  std::string other_machine = BinaryOfTrue();
  // Byte 18 is where the machine number begins in an ELF header. Adding one there leaves a valid
  // header for a different machine, so the file gets past the header check and fails on the
  // machine.
  other_machine[18] = static_cast<char>(other_machine[18] + 1);
  struct Row {
    const char* name;
    std::string binary;
    nlohmann::json extra;
    const char* reason;
  };
  // Each case breaks the download in one way and names a piece of the reason that has to be
  // printed.
  const Row rows[] = {
      {"truncated", BinaryOfTrue(), {{"truncate", true}}, "download failed"},
      {"not a program", "echo this is not a program\n", nlohmann::json::object(), "no ELF header"},
      {"for another machine", other_machine, nlohmann::json::object(), "built for another machine"},
      {"not found", BinaryOfTrue(), {{"binary_status", 404}}, "the server answered"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Serve("1.23\n", row.binary, row.extra);
    TempDir directory, dir;
    ProgramCopy program(directory.path(), 0755);
    const std::string home = MakeHome(dir, Rfc3339Utc(system_clock::now()));
    const auto leftovers = DownloadLeftovers();

    const RunResult run = testsupport::Run(program.path, {"update"}, Options(home));
    EXPECT_EQ(run.status, 1) << run.err;
    // The progress text comes first: the version was accepted, and the failure belongs to the
    // download.
    const std::string failed = kProgress + "\x1b[38;5;196m Failed: ";
    EXPECT_EQ(run.out.rfind(failed, 0), 0u) << run.out;
    EXPECT_NE(run.out.find(row.reason), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Done."), std::string::npos);
    EXPECT_TRUE(ReadFile(program.path) == program.content) << "the program was changed";
    EXPECT_EQ(ModeOf(program.path), 0755u);
    // Neither the program's directory nor /tmp may keep anything of the failed download.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(DownloadLeftovers(), leftovers);
  }
}

TEST_F(UpdateTest, UpToDateUpdateSaysNothing) {
  // The same version, one with a third number that is not taken as news, and an older one. They
  // also vary the line end: a newline, none, and a carriage return with a newline.
  for (const char* version : {"1.22\n", "1.22.1", "1.21\r\n"}) {
    SCOPED_TRACE(version);
    Serve(version, BinaryOfTrue());
    emulator().ClearRequests();
    TempDir directory, dir;
    ProgramCopy program(directory.path());
    const std::string home = MakeHome(dir, Rfc3339Utc(system_clock::now()));
    const RunResult run = testsupport::Run(program.path, {"update"}, Options(home));
    EXPECT_EQ(run.status, 0) << run.err;
    // Nothing but the colour reset that is printed on leaving.
    EXPECT_EQ(run.out, kExitColour);
    EXPECT_TRUE(ReadFile(program.path) == program.content) << "the program was changed";
    EXPECT_EQ(CountRequests(emulator(), "/version"), 1);
    EXPECT_EQ(CountRequests(emulator(), "/binaries/linux/varnook"), 0);

    // Nor does the daily check tell of it.
    TempDir fresh;
    // This home has no recorded check, unlike the one above, so the start does ask and still must
    // not announce anything.
    const RunResult check = testsupport::Varnook({"exit"}, Options(MakeHome(fresh, std::nullopt)));
    EXPECT_EQ(check.out.find("is out!"), std::string::npos);
  }
}

TEST_F(UpdateTest, AnswerThatIsNotAVersionIsNoNewVersion) {
  struct Row {
    const char* name;
    nlohmann::json fault;  // on /version; none: the served version text
    const char* served;
    const char* reason;
  };
  // Builds a fault for exactly /version, so a request for the binary would still be answered and
  // be seen in the log.
  const auto status = [](int code, const char* body) {
    return nlohmann::json{{"action", "status"}, {"status", code}, {"path", "^/version$"}, {"body", body}};
  };
  // One line end after the number is fine elsewhere, two are not. Where 99.0 appears it would be
  // newer than the program, so wrongly believing it would lead to a download, which is checked for
  // below.
  const Row rows[] = {
      {"garbage", nullptr, "garbage", "not a version number"},
      {"two line ends", nullptr, "99.0\n\n", "not a version number"},
      {"error page with a number", status(500, "99.0"), "1.22", "answered 500 instead of a version"},
      {"html page", status(200, "<html>99.0</html>"), "1.22", "not a version number"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Serve(row.served, BinaryOfTrue());
    if (!row.fault.is_null()) emulator().Fault(row.fault);
    emulator().ClearRequests();
    TempDir directory, dir;
    ProgramCopy program(directory.path());
    const std::string home = MakeHome(dir, Rfc3339Utc(system_clock::now()));
    const RunResult run = testsupport::Run(program.path, {"update"}, Options(home));
    EXPECT_EQ(run.status, 1) << run.err;
    // No progress text comes before this message, since the update fails before any download
    // begins.
    EXPECT_EQ(run.out.rfind("\x1b[38;5;196mUpdate failed: the update server", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(row.reason), std::string::npos) << run.out;
    EXPECT_TRUE(ReadFile(program.path) == program.content) << "the program was changed";
    EXPECT_EQ(CountRequests(emulator(), "/binaries/linux/varnook"), 0);

    // Nor does the daily check tell of it.
    TempDir fresh;
    const RunResult check = testsupport::Varnook({"exit"}, Options(MakeHome(fresh, std::nullopt)));
    EXPECT_EQ(check.out.find("is out!"), std::string::npos);
    // Lifted only now, because the daily check just above has to meet the same bad answer.
    emulator().Normal();
  }
}

}  // namespace
