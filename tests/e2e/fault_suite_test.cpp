// The client against a hostile or broken service: every row is a fault, the command
// that meets it, and what must hold afterwards (what is said, the exit status, the
// configuration and the local files as they were).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "support/emulator.h"
#include "support/process.h"
#include "support/scripted_server.h"

// Runs the client as a separate process against a failing service, then compares its output, exit
// status, configuration and local files with what was there before. Faults come from the shared
// emulator, which is told to misbehave on certain paths, or from a ScriptedServer, which can also
// break the framing or stall halfway. The emulator outlives a row, so a fault must be lifted
// before the next row, while home and working directories are new each time. The interrupt tests
// need the process id of a running client, so they use spawn, which builds the environment from
// environ, a variable POSIX leaves programs to declare.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Compared a block at a time: the program under test is over 100 MB in a sanitizer
// build, and holding two copies of it for every row made the suite crawl.
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  // A file that cannot be opened counts as different, so a program that has vanished also fails
  // the check.
  if (!x || !y) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    const std::streamsize n = x.gcount();
    // The counts are compared first, so files of different length differ at the latest in the last
    // block. Only the n bytes just read are compared; beyond them the buffers still hold the
    // previous block.
    if (n != y.gcount() || !std::equal(bx.begin(), bx.begin() + n, by.begin())) return false;
    // A short block ends the loop, and eof on both sides tells the end of the file from a read
    // error. A file of exactly 2 MiB takes a third pass that reads 0 bytes and returns here.
    if (n < static_cast<std::streamsize>(bx.size())) return x.eof() && y.eof();
  }
}
using nlohmann::json;
using testsupport::Emulator;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedServer;
using testsupport::TempDir;

using Script = std::function<ScriptedAnswer(const std::string& request_line)>;

const std::string kToken(64, 't');

// Without a body argument the member is left out and the emulator chooses the text; an empty
// string would be sent on as an explicit empty body.
json statusFault(int status, const std::string& path, const std::optional<std::string>& body = std::nullopt) {
  json fault = {{"action", "status"}, {"status", status}, {"path", path}};
  if (body) fault["body"] = *body;
  return fault;
}

std::string half(const std::string& text) { return text.substr(0, text.size() / 2); }

// Only the head: the caller adds the chunks. An answer that lacks the closing chunk of size zero
// is one the client can recognize as cut short.
std::string chunkedHead(const std::string& type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
}
std::string chunk(const std::string& data) {
  char size[32];
  // The size goes out in hexadecimal, as chunked encoding requires: the 14 bytes of {"consoles": [
  // are announced as "e". The buffer has room for the 16 digits of a 64-bit size with the line
  // end.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// A service that hands out tokens and answers everything else with `rest`.
Script service(std::function<ScriptedAnswer(const std::string&)> rest) {
  // `rest` is captured by copy because the script is called long after this function has returned.
  return [rest](const std::string& line) {
    if (line == "POST /oauth/token")
      return ScriptedServer::Complete(200, "application/json", json({{"access_token", kToken}}).dump());
    return rest(line);
  };
}

// An update server offering version 1.23 and the build `binary`.
Script updateServer(ScriptedAnswer binary) {
  // Any request other than the version gets the build, whatever platform path the client asks for.
  return [binary](const std::string& line) {
    if (line == "GET /version") return ScriptedServer::Complete(200, "text/plain", "1.23\n");
    return binary;
  };
}

class FaultSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = std::make_unique<Emulator>();
    // Its title would clear the screen and retitle the window if printed raw.
    console_ = emulator_
                   ->SeedConsole({{"title", "\x1b]0;owned\x07\x1b[2Jtitle"},
                                  {"container_type", "bash\x1b[31m"}})["container_name"]
                   .get<std::string>();
  }
  static void TearDownTestSuite() { emulator_.reset(); }

  static std::unique_ptr<Emulator> emulator_;
  static std::string console_;
};
std::unique_ptr<Emulator> FaultSuite::emulator_;
std::string FaultSuite::console_;

TEST_F(FaultSuite, EveryFaultIsReportedAndLosesNothing) {
  // A real program, so that the half sent by the update rows begins like a valid build and has to
  // be rejected for being incomplete, not for its first bytes.
  const std::string true_program = testsupport::ReadFile("/bin/true");
  struct Row {
    // The defaulted members let a row stop after `status`. An empty `says` or `err_says` matches
    // any output, and an empty `never_says` switches its check off.
    const char* name;
    std::vector<json> faults;  // on the emulator
    Script script;             // a scripted server instead, standing in as `scripted_as`
    const char* scripted_as;
    std::vector<std::string> args;  // "ID" stands for the seeded console
    std::string says;               // part of the output
    int status;
    std::string never_says = "";  // must not be in the output
    std::map<std::string, std::string> env = {};
    std::string config_tail = "";  // appended to the configuration file first
    bool config_kept = true;       // the configuration file must stay byte for byte
    std::string err_says = "";     // part of standard error
    int token_requests = -1;       // token requests the scripted server may see (-1: any)
  };
  const std::string no_token = "Can't get an access token: ";
  // clang-format off
  const Row rows[] = {
      {"token 503", {statusFault(503, "^/oauth/token")}, {}, "", {"list"},
       no_token + "the Varnook API answered 503 Service Unavailable.", 1, "Saving credentials"},
      {"token 429", {statusFault(429, "^/oauth/token")}, {}, "", {"list"},
       no_token + "the Varnook API answered 429 Too Many Requests.", 1, "Saving credentials"},
      {"token html 200", {statusFault(200, "^/oauth/token", "<html>busy</html>")}, {}, "", {"list"},
       no_token + "the service answered without a token.", 1, "Saving credentials"},
      {"list as an html page", {statusFault(200, "^/api/consoles/all", "<html>maintenance 99.0</html>")}, {}, "",
       {"list"}, "the service answered HTTP 200 with a text/plain page, not the list of consoles", 1,
       "you haven't created", {}, "", false},
      {"list as null", {statusFault(200, "^/api/consoles/all", "null")}, {}, "", {"list"},
       "the service answered HTTP 200 with null, not the list of consoles", 1, "you haven't created", {}, "", false},
      {"list as an array", {statusFault(200, "^/api/consoles/all", "[]")}, {}, "", {"list"},
       "the service answered HTTP 200 with a list, not the list of consoles", 1, "you haven't created", {}, "", false},
      {"json list as an error", {statusFault(500, "^/api/consoles/all")}, {}, "", {"list", "--format", "json"},
       "", 1, "answered", {}, "", false, "The Varnook API answered 500 Internal Server Error."},
      {"start answered by a redirect", {statusFault(302, "/start$")}, {}, "", {"start", "ID"},
       "The Varnook API answered 302 Found.", 1, "Done.", {}, "", false},
      {"list members of the wrong type",
       {statusFault(200, "^/api/consoles/all", R"({"consoles": [{"container_name": "c1", "title": 5}]})")}, {}, "",
       {"list"}, "cannot decode consoles[0].title: number where a text is expected", 1, "CONSOLE ID", {}, "", false},
      {"a silent token endpoint", {},
       [](const std::string& line) {
         // Sends nothing and holds the connection open, so the client can only get out through its
         // own time limit. The row allows one token request, so running into the limit must not
         // lead to a retry.
         if (line == "POST /oauth/token") return ScriptedAnswer{"", true};
         return ScriptedServer::Complete(500, "text/plain", "down");
       },
       "VARNOOK_SITE", {"list"}, "overall time limit of 10 s reached while awaiting headers", 1, "", {}, "", true, "",
       1},
      {"console programs start with no signal blocked or ignored", {}, {}, "",
       {"exec", "ID", "grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -d '\\t\\n'"},
       "SigBlk:0000000000000000SigIgn:0000000000000000", 0, "", {}, "", false},
      {"exec with a command in three words", {}, {}, "", {"exec", "ID", "echo", "one", "two"}, "", 2, "one", {}, "",
       true, "varnook: exec takes a console id and one command; quote the command\n"},
      {"copy with no console side", {}, {}, "", {"copy", "keep.txt", "other.txt"}, "", 2, "", {}, "", false,
       "varnook: copy needs a console on one side, as CONSOLE_ID:PATH\n"},
      {"start with two console ids", {}, {}, "", {"start", "ID", "ID"}, "", 2, "Starting", {}, "", true,
       "varnook: start takes one console id\n"},
      {"an unknown command", {}, {}, "", {"lsit"}, "Command not recognized", 2, "", {}, "", true,
       "varnook: unknown command 'lsit'. Did you mean 'list'?\n"},
      {"an unknown flag", {}, {}, "", {"list", "--colour"}, "Incorrect Usage.", 2, "", {}, "", true,
       "varnook: list: flag provided but not defined: -colour\n"},
      {"stacks as null", {statusFault(200, "container_types", "null")}, {}, "", {"stacks"},
       "the service answered HTTP 200 with null, not the list of stacks", 1, "IDENTIFIER", {}, "", false},
      {"inspect while the list fails", {statusFault(500, "^/api/consoles/all")}, {}, "", {"inspect", "ID"},
       "The Varnook API answered 500 Internal Server Error.", 1, "not a valid console", {}, "", false},
      {"inspect an unknown console", {}, {}, "", {"inspect", "nosuch"}, "This is not a valid console.", 1, "", {},
       "", false},
      {"exec answered by a page", {statusFault(200, "/exec$", "<html>oops</html>")}, {}, "", {"exec", "ID", "true"},
       "the service answered HTTP 200 with a text/plain page, not the output of the command", 1, "", {}, "", false},
      {"stop refused", {statusFault(500, "/stop$")}, {}, "", {"stop", "ID"},
       "The Varnook API answered 500 Internal Server Error.", 1, "", {}, "", false},
      {"usage error keeps its status", {}, {}, "", {"help", "nosuch"}, "", 3},
      {"titles cannot drive the terminal", {}, {}, "", {"list"}, "\\x1b]0;owned\\x07\\x1b[2Jtitle", 0, "\x1b]0;", {},
       "", false},
      {"inspect escapes too", {}, {}, "", {"inspect", "ID"}, "Console Type: bash\\x1b[31m", 0, "\x1b[31m", {}, "",
       false},
      {"NO_COLOR", {}, {}, "", {"list"}, "CONSOLE ID", 0, "\x1b", {{"NO_COLOR", "1"}}, "", false},
      {"unreadable configuration", {}, {}, "", {"list"}, "cannot be read at line 8: key without", 1, "", {},
       "not a key line\n"},
      {"list with no length, closed early", {},
       service([](const std::string&) {
         // With neither a length nor chunks, the end of the connection is the proper end of the
         // body. The framing hides the loss, so the client can notice it only because the text is
         // not valid JSON.
         return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"consoles\": [", false};
       }),
       "VARNOOK_SITE", {"list"}, "the service answered HTTP 200 with text that is not JSON", 1, "you haven't created",
       {}, "", false},
      {"list chunked and cut short", {},
       service([](const std::string&) {
         // The same broken text, but the closing chunk is missing, so here the client can tell a
         // cut answer from bad JSON and has to say so.
         return ScriptedAnswer{chunkedHead("application/json") + chunk("{\"consoles\": ["), false};
       }),
       "VARNOOK_SITE", {"list"}, "the service answered HTTP 200 but the answer was cut short", 1,
       "you haven't created", {}, "", false},
      {"list as a text/html page", {},
       service([](const std::string&) { return ScriptedServer::Complete(200, "text/html", "<html>hi</html>"); }),
       "VARNOOK_SITE", {"list"}, "the service answered HTTP 200 with a text/html page, not the list of consoles", 1,
       "", {}, "", false},
      {"update with no length, closed early", {},
       updateServer({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + half(true_program), false}),
       "VARNOOK_REPO_URL", {"update"}, "the download is cut short", 1, "Done."},
      {"update chunked and cut short", {},
       updateServer({chunkedHead("application/octet-stream") + chunk(half(true_program)), false}),
       "VARNOOK_REPO_URL", {"update"}, "Failed: download failed", 1, "Done."},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home, work, program_dir;
    testsupport::ConfigureHome(*emulator_, home.path());
    const std::string config_path = home.path() + "/.varnook/config";
    testsupport::WriteFile(config_path, testsupport::ReadFile(config_path) + row.config_tail);
    // Read after the tail is added, so a damaged configuration too must stay exactly as the user
    // left it.
    const std::string config_before = testsupport::ReadFile(config_path);
    testsupport::WriteFile(work.path() + "/keep.txt", "kept\n");
    // `update` replaces the program it runs as: a copy of its own.
    const std::string program = program_dir.path() + "/varnook";
    fs::copy_file(VARNOOK_BINARY, program);
    ::chmod(program.c_str(), 0755);

    // Declared outside the `if` because the server must live while the client runs and is asked
    // for its requests afterwards.
    std::optional<ScriptedServer> scripted;
    auto options = emulator_->VarnookOptions(home.path());
    options.cwd = work.path();
    if (row.script) {
      scripted.emplace(row.script);
      // Replaces the emulator's address for one role only, the API or the update server; the other
      // settings still point to the emulator.
      options.env[row.scripted_as] = scripted->url();
    }
    for (const auto& [k, v] : row.env) options.env[k] = v;
    // Set after the home is configured and the options are made, just before the run, so that only
    // the client meets the fault.
    for (const auto& fault : row.faults) emulator_->Fault(fault);
    std::vector<std::string> args = row.args;
    // Only an argument that is exactly "ID" is replaced; the text of a command that contains those
    // letters is left as it is.
    for (auto& a : args)
      if (a == "ID") a = console_;
    const auto run = testsupport::Run(program, args, options);
    // Lifted before any check, so the next row starts with a healthy emulator whatever this one
    // finds.
    emulator_->Normal();

    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    // Searching for an empty text succeeds at position 0, so rows without an expected text pass
    // here.
    EXPECT_NE(run.out.find(row.says), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(row.err_says), std::string::npos) << run.err;
    // The count comes from the scripted server, so a row that sets it must also have a script.
    if (row.token_requests >= 0) {
      const auto seen = scripted->requests();
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "POST /oauth/token"), row.token_requests);
    }
    // The guard is needed: an empty text is found in any output, so without it the check would
    // fail for each row that forbids nothing.
    if (!row.never_says.empty()) {
      EXPECT_EQ(run.out.find(row.never_says), std::string::npos) << run.out;
    }
    const std::string config_after = testsupport::ReadFile(config_path);
    if (row.config_kept) {
      EXPECT_EQ(config_after, config_before);
    } else {
      // In these rows the client may rewrite the file, for instance to save a token, so only the
      // secret must still be there. The file is not required to have changed.
      EXPECT_NE(config_after.find("client_secret = " + emulator_->get("EMULATOR_CLIENT_SECRET") + "\n"),
                std::string::npos)
          << config_after;
    }
    EXPECT_TRUE(SameBytes(program, VARNOOK_BINARY)) << "the program was replaced";
    std::vector<std::string> local;
    for (const auto& e : fs::directory_iterator(work.path())) local.push_back(e.path().filename().string());
    // The exact listing catches a stray partial or temporary file as well as a lost keep.txt.
    EXPECT_EQ(local, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(testsupport::ReadFile(work.path() + "/keep.txt"), "kept\n");
  }
}

// Starts the binary without waiting for it, in `cwd`, with the environment plus `env`.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& cwd, const std::string& program = VARNOOK_BINARY) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Inherited entries that `env` overrides are left out, so a name does not appear twice with
    // different values.
    if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
  // Pointers are taken only once `environment` is complete: adding a string could move the others
  // and leave the earlier pointers dangling.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Everything the child needs is built before the fork. The child then makes plain system calls
  // and allocates nothing, which matters because another thread may have held the allocator's lock
  // at the fork.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _exit leaves without flushing output buffers copied from the parent. A failed start ends
    // with 126 or 127, a normal exit, which the signal check in InterruptOnceAsked then reports.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Standard input and output go to /dev/null; standard error stays that of the test, so the
    // client's complaints show in its log.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // A failed fork gives -1, which the callers rule out before they use the id as a target for a
  // signal. Whoever calls this must also wait for the process.
  return pid;
}

// Once `server` has been asked for a path holding `asked` and the first bytes are on
// their way, sends `signo` to `pid` and checks that the signal ended it.
void InterruptOnceAsked(ScriptedServer& server, pid_t pid, const std::string& asked, int signo) {
  bool started = false;
  // Polls for up to 400 times 25 ms, 10 seconds, and stops as soon as the request is seen.
  for (int i = 0; i < 400 && !started; ++i) {
    for (const auto& r : server.requests()) started = started || r.find(asked) != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first bytes reach the file
  ::kill(pid, signo);
  int status = 0;
  // Waiting here also means that the process is gone when the caller lists the files, so the
  // listing cannot race with its cleanup.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The client has to die of the signal itself. Cleaning up and then exiting with a status such as
  // 130 would fail here, because a shell could not tell that it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
}

TEST_F(FaultSuite, InterruptedDownloadLeavesNoTemporaryFile) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    // The download's headers promise more than ever comes.
    ScriptedServer server(service([](const std::string&) {
      // Announces 100000 bytes, sends 1000 and keeps the connection open, so the client is still
      // in the middle of the download when the signal arrives.
      return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'),
                            true};
    }));
    TempDir home, work;
    testsupport::ConfigureHome(*emulator_, home.path());
    testsupport::WriteFile(work.path() + "/keep.txt", "kept\n");
    auto options = emulator_->VarnookOptions(home.path());
    options.env["VARNOOK_SITE"] = server.url();
    // The target already exists, so the checks below show both that no temporary file is left and
    // that the old content was not touched before the download was complete.
    const pid_t pid = spawn({"copy", "c1:f.txt", "keep.txt"}, options.env, work.path());
    ASSERT_GT(pid, 0);
    InterruptOnceAsked(server, pid, "read_file", signo);
    std::vector<std::string> local;
    for (const auto& e : fs::directory_iterator(work.path())) local.push_back(e.path().filename().string());
    EXPECT_EQ(local, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(testsupport::ReadFile(work.path() + "/keep.txt"), "kept\n");
  }
}

TEST_F(FaultSuite, InterruptedUpdateLeavesNoPartialDownload) {
  // Other runs may have left such files in /tmp, so the test compares the listing before and after
  // instead of expecting none. The names are sorted because a directory is listed in no fixed
  // order.
  auto partials = [] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/tmp"))
      if (e.path().filename().string().rfind("varnook-1.22", 0) == 0) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    // The new build's headers promise more than ever comes.
    ScriptedServer server(updateServer(
        {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'), true}));
    TempDir home, program_dir;
    testsupport::ConfigureHome(*emulator_, home.path());
    const std::string program = program_dir.path() + "/varnook";
    // The update would replace the program it runs as, so it gets a copy and the build under test
    // stays intact.
    fs::copy_file(VARNOOK_BINARY, program);
    ::chmod(program.c_str(), 0755);
    auto options = emulator_->VarnookOptions(home.path());
    options.env["VARNOOK_REPO_URL"] = server.url();
    const auto before = partials();
    const pid_t pid = spawn({"update"}, options.env, home.path(), program);
    ASSERT_GT(pid, 0);
    InterruptOnceAsked(server, pid, "/binaries/", signo);
    EXPECT_EQ(partials(), before);
  }
}

// Special files, paths that climb and linked settings: what a download or upload
// may touch, and what it must leave as it was.
TEST_F(FaultSuite, LocalFilesAreWrittenIntoNeverReplacedOrEscaped) {
  // The console's /app as seen from the host: files put here can be downloaded, and uploads are
  // checked here without going through the API.
  const std::string app = emulator_->console_dir(console_);
  fs::create_directories(app + "/docs");
  testsupport::WriteFile(app + "/f.txt", "remote f\n");
  testsupport::WriteFile(app + "/docs/deep.txt", "deep\n");
  std::string numbers;
  // The numbers 1 to 1000, one on each line, make 3893 bytes in which a lost, repeated or
  // reordered piece would show.
  for (int i = 1; i <= 1000; ++i) numbers += std::to_string(i) + "\n";
  struct Row {
    const char* name;
    // Prepares the working directory (below `top`, which holds nothing else); returns
    // what a thread does alongside the run (feeding or draining a FIFO), if anything.
    std::function<std::function<void()>(const std::string& work)> prepare;
    std::vector<std::string> args;  // "ID" stands for the seeded console
    int status;
    std::function<void(const std::string& work, const testsupport::RunResult& run)> check;
    std::string input = "";
  };
  // lstat does not follow links, so a special file replaced by a link is noticed too. A missing
  // path gives 0, which matches no file type.
  auto kind = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0u;
  };
  // Filled by the thread that runs beside the client and read by the row's check. This works
  // without a lock because the thread is joined before the check.
  std::string fifo_read;
  int socket_fd = -1;
  // clang-format off
  const Row rows[] = {
      {"download into a character device",
       [](const std::string& work) {
         // Creating a device node takes privileges, so this row needs a test run that has them,
         // such as one as root in a container.
         EXPECT_EQ(::mknod((work + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         return std::function<void()>{};
       },
       {"copy", "ID:f.txt", "null"}, 0,
       [&](const std::string& work, const testsupport::RunResult&) { EXPECT_EQ(kind(work + "/null"), S_IFCHR); }},
      {"download into a FIFO",
       [&](const std::string& work) {
         EXPECT_EQ(::mkfifo((work + "/fifo").c_str(), 0600), 0);
         // Opening a FIFO for writing waits for a reader, so the file has to be read in a second
         // thread while the client runs.
         return std::function<void()>([&fifo_read, path = work + "/fifo"] { fifo_read = testsupport::ReadFile(path); });
       },
       {"copy", "ID:f.txt", "fifo"}, 0,
       [&](const std::string& work, const testsupport::RunResult&) {
         // Still a FIFO, so the client wrote into it and did not move a finished temporary file
         // over its name.
         EXPECT_EQ(kind(work + "/fifo"), S_IFIFO);
         EXPECT_EQ(fifo_read, "remote f\n");
       }},
      {"download onto a socket fails and keeps it",
       [&](const std::string& work) {
         socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // snprintf cuts the path to the small fixed size of sun_path, so the temporary
         // directory's name has to be short enough to fit.
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s/sock", work.c_str());
         EXPECT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         return std::function<void()>{};
       },
       {"copy", "ID:f.txt", "sock"}, 1,
       [&](const std::string& work, const testsupport::RunResult& run) {
         ::close(socket_fd);
         EXPECT_EQ(kind(work + "/sock"), S_IFSOCK);
         // This is the system's text for ENXIO, which open() gives for a socket file; the client
         // passes it on with the name the user typed.
         EXPECT_NE(run.out.find("open sock: No such device or address"), std::string::npos) << run.out;
       }},
      {"upload from standard input, a pipe",
       [](const std::string&) { return std::function<void()>{}; },
       {"copy", "/dev/stdin", "ID:piped.txt"}, 0,
       [&](const std::string&, const testsupport::RunResult&) {
         EXPECT_EQ(testsupport::ReadFile(app + "/piped.txt"), numbers);
       },
       numbers},
      {"upload from a FIFO",
       [&](const std::string& work) {
         EXPECT_EQ(::mkfifo((work + "/in").c_str(), 0600), 0);
         // The reverse of the download: the thread's open waits until the client opens the FIFO
         // for reading. The size is not known beforehand, so the client has to read to the end.
         return std::function<void()>([&numbers, path = work + "/in"] { testsupport::WriteFile(path, numbers); });
       },
       {"copy", "in", "ID:fifo.txt"}, 0,
       [&](const std::string&, const testsupport::RunResult&) {
         EXPECT_EQ(testsupport::ReadFile(app + "/fifo.txt"), numbers);
       }},
      {"a console path climbing above /app",
       [](const std::string&) { return std::function<void()>{}; },
       {"copy", "ID:../../etc/passwd", "."}, 1,
       [](const std::string&, const testsupport::RunResult& run) {
         EXPECT_NE(run.out.find("the console path leads outside /app"), std::string::npos) << run.out;
       }},
      {"an absolute console path climbing out of /app",
       [](const std::string&) { return std::function<void()>{}; },
       {"copy", "ID:/app/docs/../../x.txt", "."}, 1,
       [](const std::string&, const testsupport::RunResult& run) {
         // Begins with /app, but the two steps up lead from /app/docs to the root, giving /x.txt;
         // a check of the prefix alone would accept it.
         EXPECT_NE(run.out.find("the console path leads outside /app"), std::string::npos) << run.out;
       }},
      {"missing folders below here are made",
       [](const std::string&) { return std::function<void()>{}; },
       {"copy", "ID:/app/docs/../docs/deep.txt", "."}, 0,
       [](const std::string& work, const testsupport::RunResult&) {
         // The path is resolved first, to docs/deep.txt below /app, and that folder is then
         // recreated under the target.
         EXPECT_EQ(testsupport::ReadFile(work + "/docs/deep.txt"), "deep\n");
       }},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home, top, tmp;
    testsupport::ConfigureHome(*emulator_, home.path());
    // Two levels below `top`, so a file written two folders up lands in `top` itself, where the
    // listing at the end of the loop finds it.
    const std::string work = top.path() + "/a/b";
    fs::create_directories(work);
    fifo_read.clear();
    auto alongside = row.prepare(work);
    std::thread side;
    // Started before the client: both sides of a FIFO wait for each other, and the run below
    // blocks until the client has finished.
    if (alongside) side = std::thread(alongside);
    auto options = emulator_->VarnookOptions(home.path(), row.input);
    options.cwd = work;
    // The client's temporary files go to a directory of its own, so the check that it is empty
    // afterwards is not disturbed by other programs.
    options.env["TMPDIR"] = tmp.path();
    std::vector<std::string> args = row.args;
    // The arguments here have the form ID:path. Cutting two characters keeps the colon, so
    // "ID:f.txt" becomes the console id followed by ":f.txt".
    for (auto& a : args)
      if (a.rfind("ID:", 0) == 0) a = console_ + a.substr(2);
    const auto run = testsupport::Varnook(args, options);
    // Must come before the check, which reads what the thread has stored.
    if (side.joinable()) side.join();
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    row.check(work, run);
    // Nothing above the working directory, nothing left in the temporary folder.
    std::vector<std::string> above;
    for (const auto& e : fs::directory_iterator(top.path())) above.push_back(e.path().filename().string());
    EXPECT_EQ(above, std::vector<std::string>{"a"});
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

TEST_F(FaultSuite, ALinkedConfigurationFileStaysALink) {
  TempDir home, dotfiles;
  testsupport::ConfigureHome(*emulator_, home.path());
  const std::string config = home.path() + "/.varnook/config";
  const std::string real = dotfiles.path() + "/varnook-config";
  fs::rename(config, real);
  fs::create_symlink(real, config);
  const auto run = testsupport::Varnook({"list"}, emulator_->VarnookOptions(home.path()));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Saving by moving a new file onto the configured name would have replaced the link with a plain
  // file and left the linked one without the token.
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_EQ(fs::read_symlink(config), real);
  EXPECT_NE(testsupport::ReadFile(real).find("access_token"), std::string::npos);  // the token was saved through it
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dotfiles.path())) beside.push_back(e.path().filename().string());
  // Nothing else may lie beside the real file, such as a temporary copy made while saving.
  EXPECT_EQ(beside, std::vector<std::string>{"varnook-config"});
}

// Standard output as a script sees it: no escapes unless asked for, one JSON
// document with --format json (the day's version notice on standard error), and a
// failed write to it is a failure.
TEST_F(FaultSuite, ScriptsGetPlainOutputAndOneJsonDocument) {
  ScriptedServer updates(updateServer(ScriptedServer::Complete(404, "text/plain", "none")));
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool version_due;  // the daily check runs and finds 1.23
    bool escapes;      // colour escapes on standard output
    bool json;         // standard output is exactly one JSON document
    std::string err_says = "";
  };
  const Row rows[] = {
      {"a pipe gets no escapes", {"list"}, {{"CLICOLOR_FORCE", "0"}}, false, false, false},
      {"CLICOLOR_FORCE brings them back", {"list"}, {{"CLICOLOR_FORCE", "1"}}, false, true, false},
      {"NO_COLOR wins", {"list"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, false, false},
      {"json list with the day's notice", {"list", "--format", "json"}, {{"CLICOLOR_FORCE", ""}}, true, false, true,
       "Version 1.23 is out!"},
      {"json stacks", {"stacks", "--format=json"}, {{"CLICOLOR_FORCE", "0"}}, false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    testsupport::ConfigureHome(*emulator_, home.path());
    const std::string config = home.path() + "/.varnook/config";
    if (row.version_due) {
      std::string text = testsupport::ReadFile(config);
      // The 14 characters of "last_update = " are skipped and the four digits of the year become
      // 2001, so the daily check is long overdue. The configuration must contain that key.
      text.replace(text.find("last_update = ") + 14, 4, "2001");
      testsupport::WriteFile(config, text);
    }
    auto options = emulator_->VarnookOptions(home.path());
    options.env["VARNOOK_REPO_URL"] = updates.url();
    // Applied last, so a row's colour settings win over those in the default options.
    for (const auto& [k, v] : row.env) options.env[k] = v;
    const auto run = testsupport::Varnook(row.args, options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Checked in both directions: rows that expect escapes fail without them, just as the others
    // fail when one appears.
    EXPECT_EQ(run.out.find('\x1b') != std::string::npos, row.escapes) << run.out;
    if (row.json) {
      // accept() takes the whole output as a single document, so a version notice before or after
      // the JSON would make it fail.
      EXPECT_TRUE(json::accept(run.out)) << run.out;
      EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    }
    EXPECT_NE(run.err.find(row.err_says), std::string::npos) << run.err;
  }
  // A write error on standard output (a full disk) fails the run, and says so once.
  TempDir home;
  testsupport::ConfigureHome(*emulator_, home.path());
  auto options = emulator_->VarnookOptions(home.path());
  // /dev/full fails each write as a full disk would. With exec the client takes the place of the
  // shell, so the status is its own.
  const auto full = testsupport::Run("/bin/sh", {"-c", std::string("exec '") + VARNOOK_BINARY + "' list > /dev/full"},
                                     options);
  EXPECT_EQ(full.status, 1) << full.err;
  // Compared as a whole, so a second report of the same failure would be noticed.
  EXPECT_EQ(full.err, "varnook: cannot write to standard output\n");
}

TEST_F(FaultSuite, NoColorDropsTheColourEscapesAndNothingElse) {
  TempDir home;
  testsupport::ConfigureHome(*emulator_, home.path());
  auto options = emulator_->VarnookOptions(home.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"inspect", console_}, {"nosuch"}}) {
    SCOPED_TRACE(args.front());
    // The options are reused across the loop, and the previous pass left NO_COLOR set to "1";
    // without this the reference output would be plain.
    options.env.erase("NO_COLOR");
    const std::string coloured = testsupport::Varnook(args, options).out;
    options.env["NO_COLOR"] = "";  // empty: as if unset
    EXPECT_EQ(testsupport::Varnook(args, options).out, coloured);
    options.env["NO_COLOR"] = "1";
    const std::string plain = testsupport::Varnook(args, options).out;
    // Removes only colour sequences, those that end in "m": "\x1b[31mID\x1b[0m" becomes "ID". Any
    // other difference between the two outputs, even in spacing, fails the comparison.
    EXPECT_EQ(plain, std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""));
    // Guards the comparison above, which would hold trivially if the reference output had no
    // colour at all.
    EXPECT_NE(plain, coloured);
  }
}

}  // namespace
