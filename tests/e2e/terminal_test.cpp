// `connect` through the real binary against the emulator's engine, in a pseudo-terminal
// where a user would type, and with piped input.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/emulator.h"
#include "support/process.h"

extern char** environ;

namespace {
using namespace std::chrono_literals;
using testsupport::Emulator;
using testsupport::TempDir;

// Compared byte for byte, with colour 81 before the text, colour 68 after it and the two spaces
// before the name.
const std::string kConnecting = "\x1b[38;5;81mConnecting to  box1 ... \x1b[38;5;68m";

// A program running with a pseudo-terminal as its controlling terminal.
class PtyProgram {
 public:
  // Prepares the environment and arguments, then starts the program on a new terminal of the given
  // size. The arrays are built before the fork, so the child has nothing left to do but execute.
  PtyProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
             unsigned short rows = 24, unsigned short cols = 80) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      // Splits at the first equals sign, so A=b=c gives the name A and the value b=c.
      if (const auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // The map holds one value per name, so an extra variable replaces the inherited one instead of
    // standing beside it.
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // The pointers lead into env_strings and argv_copy. Both vectors are complete before a pointer
    // is taken, because growing a vector may move its strings, and both must live until execve.
    // The null pointers mark the ends of the lists.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    // Given to forkpty, so the size is already set when the program first asks for it.
    winsize size{rows, cols, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      // execve does not search PATH, so the first argument must be a path. If it fails, _exit
      // leaves without running the test process's exit handlers or flushing its copied buffers;
      // 127 is the status shells use for a command that was not found.
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    // The parent keeps the program's side of the terminal open too, so Settings still works after
    // the program has ended. O_NOCTTY keeps it from becoming the test's own controlling terminal.
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~PtyProgram() {
    // A program that WaitExit has already reaped must not be signalled, since its process id may
    // belong to another process by then. One still running is killed and reaped here, so a test
    // that stops early leaves nothing behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    close(master_);
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }
  void Type(const std::string& keys) const {
    // A fatal assertion returns from the function it stands in, which therefore must be void: on a
    // failed write Type ends, but the calling test goes on.
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  void Resize(unsigned short rows, unsigned short cols) const {
    winsize size{rows, cols, 0, 0};
    ioctl(master_, TIOCSWINSZ, &size);  // the kernel tells the foreground program
  }
  termios Settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  // Waits until the terminal has been made raw (the session's relay runs).
  bool WaitRaw(std::chrono::milliseconds limit = 20s) const {
    // Looks at the settings every 10 ms. ICANON is the flag for line-by-line input, and raw mode
    // clears it. No output is read meanwhile; it stays queued for the next WaitFor.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!(Settings().c_lflag & ICANON)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Reads output until `text` appears after what earlier waits matched.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The search comes before any read, so text that has already arrived is found at once. It
      // starts again from cursor_ each time, so text split over two reads is found as well. Moving
      // cursor_ past the match makes a second wait for the same prompt need a new prompt.
      if (const auto at = output_.find(text, cursor_); at != std::string::npos) {
        cursor_ = at + text.size();
        return true;
      }
      // The time left is worked out anew for each read, so a program that keeps printing cannot
      // stretch the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return false;
    }
  }
  // Reads everything until the program ends; its exit status, or 128 + signal, or -1 on time-out.
  int WaitExit(std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      // Checking for the end without blocking and reading take turns: a program whose output
      // nobody reads would stall on a full terminal buffer and not get to its end.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Output may still be queued when the program has ended; reading goes on until 100 ms pass
        // with nothing new.
        while (readSome(100ms)) {
        }
        // As in a shell, death by SIGTERM (15) gives 143. A program that exits with status 143 by
        // itself gives the same number.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // On a time-out exited_ stays false, so the destructor still kills the program.
      if (std::chrono::steady_clock::now() > end) return -1;
      readSome(50ms);
    }
  }

 private:
  // Waits up to the limit for output and appends one chunk of at most 4096 bytes. True means that
  // something was added; a time-out, an error and a closed terminal all give false.
  bool readSome(std::chrono::milliseconds limit) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) {
      std::this_thread::sleep_for(10ms);  // the program has closed its side
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1, slave_ = -1;
  // Set by WaitExit once the process has been reaped; the destructor relies on it.
  bool exited_ = false;
  std::string output_;
  // Where the next WaitFor starts to search: just after the last match in output_.
  size_t cursor_ = 0;
};

// Compares the four flag words and the control characters, which hold what raw mode changes. Line
// speeds are not compared.
bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Emulator and home are ordinary members, so each test gets its own pair, and a restart or a fault
// in one test cannot reach the next.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ConfigureHome(emulator, home.path());
    // The console starts out stopped, so a session has to start it, and finding it stopped
    // afterwards shows that the session also put it back.
    emulator.SeedConsole({{"container_name", "box1"}, {"title", "Box"}, {"state", "stopped"}});
    // Comes last, so the seeding does not show up among the recorded calls.
    emulator.ClearRequests();
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> overrides = {}) const {
    auto e = emulator.VarnookOptions(home.path()).env;
    for (auto& [k, v] : overrides) e[k] = v;
    return e;
  }
  // The service calls made for the console, as "METHOD /path".
  std::vector<std::string> consoleCalls() const {
    std::vector<std::string> calls;
    for (const auto& r : emulator.Requests()) {
      const std::string path = r["path"];
      // Keeps the calls for box1 in the order they were made; requests for anything else are left
      // out.
      if (path.find("/consoles/box1") != std::string::npos) calls.push_back(r["method"].get<std::string>() + " " + path);
    }
    return calls;
  }
  std::string consoleState() const {
    for (const auto& c : emulator.Admin("GET", "/admin/consoles"))
      if (c["container_name"] == "box1") return c["state"];
    return "";
  }
  std::vector<std::string> engineTargets() const {
    std::vector<std::string> targets;
    for (const auto& r : emulator.Admin("GET", "/admin/engine_requests")) {
      std::string t = r["path"];
      // The query is added only when there is one, so a plain path gets no trailing question mark.
      if (r.contains("query") && r["query"].is_string() && !r["query"].get<std::string>().empty())
        t += "?" + r["query"].get<std::string>();
      targets.push_back(r["method"].get<std::string>() + " " + t);
    }
    return targets;
  }

  Emulator emulator;
  TempDir home;
};

// The calls of one session in their order, from looking the console up to stopping it. Sessions
// that fail at the engine are held to the same list, so the two closing calls are required of them
// too.
const std::vector<std::string> kWholeSession = {
    "GET /api/consoles/box1",          "GET /api/consoles/box1/status",
    "POST /api/consoles/box1/start",   "POST /api/consoles/box1/connect_client",
    "POST /api/consoles/box1/disconnect_client", "POST /api/consoles/box1/stop"};

TEST_F(Connect, InteractiveSessionRestoresTheTerminalAndStopsTheConsole) {
  TempDir work;
  // A shell owns the terminal here and notes its settings before and after the session. The word
  // after the script becomes $0, so "$0" runs the tested program, and W names the directory for
  // the two notes.
  const std::string script = "stty -g > \"$W/before\"; \"$0\" connect box1; echo \"status=$?\"; stty -g > \"$W/after\"";
  PtyProgram p({"/bin/sh", "-c", script, VARNOOK_BINARY}, env({{"W", work.path()}}));
  ASSERT_TRUE(p.WaitFor(kConnecting)) << p.output();
  ASSERT_TRUE(p.WaitRaw()) << p.output();
  // The terminal echoes the typed line with the quotes in it, so "hello" without them can come
  // only from the remote shell's output.
  p.Type("echo hel''lo\r");
  EXPECT_TRUE(p.WaitFor("hello\r\n")) << p.output();
  p.Type("exit\r");
  EXPECT_TRUE(p.WaitFor("status=0")) << p.output();
  // This is the status of the outer shell; that of connect was printed as status=0 just before.
  EXPECT_EQ(p.WaitExit(), 0);
  EXPECT_EQ(testsupport::ReadFile(work.path() + "/after"), testsupport::ReadFile(work.path() + "/before"));
  // Two empty notes would be equal as well, so the first one must hold something.
  EXPECT_NE(testsupport::ReadFile(work.path() + "/before"), "");
  EXPECT_EQ(consoleCalls(), kWholeSession);
  EXPECT_EQ(consoleState(), "stopped");
}

TEST_F(Connect, ResizingTheLocalWindowReachesTheRemoteTerminal) {
  PtyProgram p({VARNOOK_BINARY, "connect", "box1"}, env(), 24, 80);
  ASSERT_TRUE(p.WaitRaw()) << p.output();
  p.Type("stty size\r");
  EXPECT_TRUE(p.WaitFor("24 80\r\n")) << p.output();
  p.Resize(33, 101);
  bool seen = false;
  // An answer given before the new size arrives still says 24 80, so the question is asked again,
  // up to 20 times with half a second each.
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {  // the resize travels on a connection of its own
    p.Type("stty size\r");
    seen = p.WaitFor("33 101\r\n", 500ms);
  }
  EXPECT_TRUE(seen) << p.output();
  p.Type("exit\r");
  EXPECT_EQ(p.WaitExit(), 0) << p.output();
}

TEST_F(Connect, PipedInputRunsAndEndsTheSession) {
  // The remote shell has to work out the sum: "one-42" does not occur in what is sent, so finding
  // it proves that the command ran.
  auto options = emulator.VarnookOptions(home.path(), "echo one-$((40+2))\ncd /app && pwd\n");
  const auto r = testsupport::Varnook({"connect", "box1"}, options);
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 0);
  // Piped input has no window size to ask for. The message is expected twice, directly after the
  // connecting text and before any output of the session.
  const std::string winsize = "Error: GetWinsize: Inappropriate ioctl for device\n";
  EXPECT_EQ(r.out.substr(0, kConnecting.size() + 2 * winsize.size()), kConnecting + winsize + winsize) << r.out;
  EXPECT_NE(r.out.find("one-42"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/app\r\n"), std::string::npos) << r.out;  // pwd, not the echoed command line
  EXPECT_EQ(consoleCalls(), kWholeSession);
  const auto targets = engineTargets();
  // Four engine requests make up the session: creating the exec, one that is not looked at here,
  // the resize and the query of the exec's state.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0], "POST /v1.22/containers/box1/exec");
  // The size that could not be read travels as -1 in both directions.
  EXPECT_EQ(targets[2].substr(targets[2].find("/resize")), "/resize?h=-1&w=-1");
  // The stream's end is checked against the exec's state: the shell ended, so nothing was lost.
  EXPECT_EQ(targets[3].rfind("GET /v1.22/exec/", 0), 0u);
  EXPECT_EQ(targets[3].substr(targets[3].size() - 5), "/json");
}

TEST_F(Connect, AnInterruptTerminationOrHangUpWhileRawRestoresTheTerminal) {
  // An interrupt is expected to end with the plain status 1, the other two with 128 plus the
  // signal: 143 for SIGTERM and 129 for SIGHUP. WaitExit gives these numbers whether the program
  // dies of the signal or exits with that status.
  for (const auto& [signo, want_status] :
       std::vector<std::pair<int, int>>{{SIGINT, 1}, {SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}}) {
    PtyProgram p({VARNOOK_BINARY, "connect", "box1"}, env());
    // The reference has to be read before the wait for raw mode, since afterwards the settings are
    // already changed.
    const termios before = p.Settings();
    ASSERT_TRUE(p.WaitRaw()) << p.output();
    // Sent to the process directly, because a raw terminal does not turn a typed Ctrl-C into a
    // signal.
    kill(p.pid(), signo);
    EXPECT_EQ(p.WaitExit(), want_status) << p.output();
    EXPECT_TRUE(sameSettings(p.Settings(), before));
    if (signo == SIGINT) {
      EXPECT_EQ(p.output().back(), '\n');
    }
  }
}

TEST_F(Connect, AnEngineGoingAwayMidSessionEndsTheProgramWithTheTerminalRestored) {
  PtyProgram p({VARNOOK_BINARY, "connect", "box1"}, env());
  const termios before = p.Settings();
  ASSERT_TRUE(p.WaitRaw()) << p.output();
  emulator.Restart();
  EXPECT_EQ(p.WaitExit(), 1) << p.output();  // a lost session is a failure a script can see
  EXPECT_TRUE(sameSettings(p.Settings(), before));
  EXPECT_NE(p.output().find("The connection to the console was lost"), std::string::npos) << p.output();
  // The service restarts with the engine, so the closing calls may find it down: not checked here.
}

TEST_F(Connect, NorawLeavesTheTerminalAsItIs) {
  PtyProgram p({VARNOOK_BINARY, "connect", "box1"}, env({{"NORAW", "1"}}));
  const termios before = p.Settings();
  // With NORAW the terminal does not become raw, so WaitRaw would run into its limit; the
  // connecting text shows the progress instead.
  ASSERT_TRUE(p.WaitFor(kConnecting)) << p.output();
  p.Type("echo no''raw\r");
  EXPECT_TRUE(p.WaitFor("noraw")) << p.output();
  // Compared while the session is still running, since equal settings after its end would prove
  // nothing about NORAW.
  EXPECT_TRUE(sameSettings(p.Settings(), before));
  p.Type("exit\r");
  EXPECT_EQ(p.WaitExit(), 0) << p.output();
}

TEST_F(Connect, TheShellReadsTheNextCommandAfterASession) {
  PtyProgram p({VARNOOK_BINARY}, env());
  ASSERT_TRUE(p.WaitFor("Varnook> ")) << p.output();
  p.Type("connect box1\r");
  ASSERT_TRUE(p.WaitRaw()) << p.output();
  p.Type("exit\r");
  // The search goes on after the first prompt, so this needs a second one, printed after the
  // session.
  ASSERT_TRUE(p.WaitFor("Varnook> ")) << p.output();
  p.Type("exit\r");
  EXPECT_EQ(p.WaitExit(), 0) << p.output();
  EXPECT_EQ(consoleState(), "stopped");
}

// Binding to port 0 makes the kernel choose a free port, and getsockname tells which. The socket
// is closed again, so nothing listens there, which is what the "refused" case needs.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// An engine endpoint whose certificate nobody trusts.
class UntrustedEngine {
 public:
  // Makes a key and a certificate, starts an openssl server with them and returns when a
  // connection succeeds or the attempts run out.
  UntrustedEngine() : port_(freePort()) {
    const std::string d = dir_.path();
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/k.pem -out " + d +
                             "/c.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req");
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      // The server shares neither input nor output with the tests, so it cannot take their input
      // or mix its text into their report.
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("openssl", "openssl", "s_server", "-quiet", "-accept", ("127.0.0.1:" + std::to_string(port_)).c_str(),
             "-cert", (d + "/c.pem").c_str(), "-key", (d + "/k.pem").c_str(), nullptr);
      _exit(127);
    }
    // Up to 200 attempts, 20 ms apart, so about 4 seconds of pauses at most. Each attempt uses a
    // new socket.
    for (int i = 0; i < 200; ++i) {  // until it listens
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (up) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~UntrustedEngine() {
    // Runs before dir_ is destroyed, so the server has ended and been reaped before the directory
    // with its key goes.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string host() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST_F(Connect, EngineFailuresPrintTheirTextAndStillStopTheConsole) {
  UntrustedEngine untrusted;
  const int refused = freePort();
  const std::string exec_url =
      "https://127.0.0.1:" + emulator.get("VARNOOK_SWARM_HOST").substr(emulator.get("VARNOOK_SWARM_HOST").rfind(':') + 1) +
      "/v1.22/containers/box1/exec";
  // A case fails either through env, which points the program at another engine, or through fault,
  // which makes the emulator's engine answer badly. A null fault sets none.
  struct Row {
    std::string name;
    std::map<std::string, std::string> env;
    nlohmann::json fault;  // on the engine port
    std::string printed;   // the line after the connecting text
  };
  // The body "  engine broke\n" is expected without its surrounding blanks, while an empty body
  // gets a longer text with the URL. The last case expects no particular text, so there the status
  // and the calls carry the check.
  const std::vector<Row> rows = {
      {"refused", {{"VARNOOK_SWARM_HOST", "tcp://127.0.0.1:" + std::to_string(refused)}}, nullptr,
       "Cannot connect to the Docker daemon at tcp://127.0.0.1:" + std::to_string(refused) +
           ". Is the docker daemon running?\n"},
      {"untrusted", {{"VARNOOK_SWARM_HOST", untrusted.host()}}, nullptr,
       "error during connect: POST \"https://127.0.0.1:" + std::to_string(untrusted.port()) +
           "/v1.22/containers/box1/exec\": tls: failed to verify certificate: self-signed certificate\n"},
      {"500 with a body", {}, {{"action", "status"}, {"port", "engine"}, {"status", 500}, {"path", "/exec$"},
                               {"body", "  engine broke\n"}},
       "Error response from daemon: engine broke\n"},
      {"500 without a body", {}, {{"action", "status"}, {"port", "engine"}, {"status", 500}, {"path", "/exec$"},
                                  {"body", ""}},
       "Error: request returned Internal Server Error for API route and version " + exec_url +
           ", check if the server supports the requested API version\n"},
      {"exec start refused", {}, {{"action", "status"}, {"port", "engine"}, {"status", 500}, {"path", "/start$"},
                                  {"body", "no"}},
       ""},
  };
  for (const Row& row : rows) {
    // The fault of the previous case is lifted first, then the log is emptied, and only then is
    // the new fault set.
    emulator.Normal();
    emulator.ClearRequests();
    if (!row.fault.is_null()) emulator.Fault(row.fault);
    auto options = emulator.VarnookOptions(home.path(), "echo never\n");
    for (const auto& [k, v] : row.env) options.env[k] = v;
    const auto r = testsupport::Varnook({"connect", "box1"}, options);
    EXPECT_EQ(r.out.substr(0, kConnecting.size() + row.printed.size()), kConnecting + row.printed) << row.name << ": " << r.out;
    // The piped command must not show up at all, neither run nor echoed.
    EXPECT_EQ(r.out.find("never"), std::string::npos) << row.name;
    EXPECT_EQ(r.status, 1) << row.name;
    EXPECT_EQ(consoleCalls(), kWholeSession) << row.name;
    EXPECT_EQ(consoleState(), "stopped") << row.name;
  }
}

TEST_F(Connect, UnknownConsoleIsReportedAndNothingElseHappens) {
  // An unknown name and one argument too many get the same answer. The second case names an
  // existing console, so the empty call list shows that box1 is not even looked up.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"connect", "nope"},
                                               std::vector<std::string>{"connect", "box1", "extra"}}) {
    emulator.ClearRequests();
    const auto r = testsupport::Varnook(args, emulator.VarnookOptions(home.path()));
    // A search backwards from position 0 can match only there, so this tests how the output
    // begins.
    EXPECT_EQ(r.out.rfind("\x1b[38;5;81mThis is not a valid console. Please try again \n\x1b[38;5;68m", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("Connecting"), std::string::npos);
    EXPECT_TRUE(emulator.Admin("GET", "/admin/engine_requests").empty());
    EXPECT_EQ(consoleCalls(), std::vector<std::string>{}) << args.back();
  }
}

}  // namespace
