// The client against a hostile or broken service: every row is a fault, the command
// that meets it, and what must hold afterwards (what is said, the exit status, the
// configuration and the local files as they were).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "support/emulator.h"
#include "support/process.h"
#include "support/scripted_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Emulator;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedServer;
using testsupport::TempDir;

using Script = std::function<ScriptedAnswer(const std::string& request_line)>;

const std::string kToken(64, 't');

json statusFault(int status, const std::string& path, const std::optional<std::string>& body = std::nullopt) {
  json fault = {{"action", "status"}, {"status", status}, {"path", path}};
  if (body) fault["body"] = *body;
  return fault;
}

std::string half(const std::string& text) { return text.substr(0, text.size() / 2); }

std::string chunkedHead(const std::string& type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
}
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// A service that hands out tokens and answers everything else with `rest`.
Script service(std::function<ScriptedAnswer(const std::string&)> rest) {
  return [rest](const std::string& line) {
    if (line == "POST /oauth/token")
      return ScriptedServer::Complete(200, "application/json", json({{"access_token", kToken}}).dump());
    return rest(line);
  };
}

// An update server offering version 1.23 and the build `binary`.
Script updateServer(ScriptedAnswer binary) {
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
  const std::string true_program = testsupport::ReadFile("/bin/true");
  struct Row {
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
       "The Varnook API answered 500 Internal Server Error.", 1, "", {}, "", false},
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
         return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"consoles\": [", false};
       }),
       "VARNOOK_SITE", {"list"}, "the service answered HTTP 200 with text that is not JSON", 1, "you haven't created",
       {}, "", false},
      {"list chunked and cut short", {},
       service([](const std::string&) {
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
    const std::string config_before = testsupport::ReadFile(config_path);
    testsupport::WriteFile(work.path() + "/keep.txt", "kept\n");
    // `update` replaces the program it runs as: a copy of its own.
    const std::string program = program_dir.path() + "/varnook";
    fs::copy_file(VARNOOK_BINARY, program);
    ::chmod(program.c_str(), 0755);
    const std::string program_before = testsupport::ReadFile(program);

    std::optional<ScriptedServer> scripted;
    auto options = emulator_->VarnookOptions(home.path());
    options.cwd = work.path();
    if (row.script) {
      scripted.emplace(row.script);
      options.env[row.scripted_as] = scripted->url();
    }
    for (const auto& [k, v] : row.env) options.env[k] = v;
    for (const auto& fault : row.faults) emulator_->Fault(fault);
    std::vector<std::string> args = row.args;
    for (auto& a : args)
      if (a == "ID") a = console_;
    const auto run = testsupport::Run(program, args, options);
    emulator_->Normal();

    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    EXPECT_NE(run.out.find(row.says), std::string::npos) << run.out;
    if (!row.never_says.empty()) {
      EXPECT_EQ(run.out.find(row.never_says), std::string::npos) << run.out;
    }
    const std::string config_after = testsupport::ReadFile(config_path);
    if (row.config_kept) {
      EXPECT_EQ(config_after, config_before);
    } else {
      EXPECT_NE(config_after.find("client_secret = " + emulator_->get("EMULATOR_CLIENT_SECRET") + "\n"),
                std::string::npos)
          << config_after;
    }
    EXPECT_TRUE(testsupport::ReadFile(program) == program_before) << "the program was replaced";
    std::vector<std::string> local;
    for (const auto& e : fs::directory_iterator(work.path())) local.push_back(e.path().filename().string());
    EXPECT_EQ(local, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(testsupport::ReadFile(work.path() + "/keep.txt"), "kept\n");
  }
}

// Starts the binary without waiting for it, in `cwd`, with the environment plus `env`.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& cwd) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
  std::vector<char*> envp, argv{const_cast<char*>(VARNOOK_BINARY)};
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::execve(VARNOOK_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

TEST_F(FaultSuite, InterruptedDownloadLeavesNoTemporaryFile) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    // The download's headers promise more than ever comes.
    ScriptedServer server(service([](const std::string&) {
      return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'),
                            true};
    }));
    TempDir home, work;
    testsupport::ConfigureHome(*emulator_, home.path());
    testsupport::WriteFile(work.path() + "/keep.txt", "kept\n");
    auto options = emulator_->VarnookOptions(home.path());
    options.env["VARNOOK_SITE"] = server.url();
    const pid_t pid = spawn({"copy", "c1:f.txt", "keep.txt"}, options.env, work.path());
    ASSERT_GT(pid, 0);
    // Wait until the hidden temporary file exists and the transfer has begun.
    bool started = false;
    for (int i = 0; i < 400 && !started; ++i) {
      for (const auto& r : server.requests()) started = started || r.find("read_file") != std::string::npos;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first bytes reach the file
    ::kill(pid, signo);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
    std::vector<std::string> local;
    for (const auto& e : fs::directory_iterator(work.path())) local.push_back(e.path().filename().string());
    EXPECT_EQ(local, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(testsupport::ReadFile(work.path() + "/keep.txt"), "kept\n");
  }
}

TEST_F(FaultSuite, NoColorDropsTheColourEscapesAndNothingElse) {
  TempDir home;
  testsupport::ConfigureHome(*emulator_, home.path());
  auto options = emulator_->VarnookOptions(home.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"inspect", console_}, {"nosuch"}}) {
    SCOPED_TRACE(args.front());
    options.env.erase("NO_COLOR");
    const std::string coloured = testsupport::Varnook(args, options).out;
    options.env["NO_COLOR"] = "";  // empty: as if unset
    EXPECT_EQ(testsupport::Varnook(args, options).out, coloured);
    options.env["NO_COLOR"] = "1";
    const std::string plain = testsupport::Varnook(args, options).out;
    EXPECT_EQ(plain, std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""));
    EXPECT_NE(plain, coloured);
  }
}

}  // namespace
