// Contract of the emulator's container engine port: the exec subset of a version
// 1.22 engine over TLS, driven raw and through the installed docker CLI.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/emulator.h"

using nlohmann::json;
using testsupport::EngineConnection;
using testsupport::Emulator;
using testsupport::HttpAnswer;

namespace {

// Exercises the engine port as a client would: create an exec in a container, start it on a
// connection of its own, talk to the process over that connection, then ask for its state. The
// tests share one emulator with a running container, "box", and a stopped one, "idle", so files
// and faults left by one test are visible to the next. Raw connections show the exact bytes of the
// protocol, and the docker CLI tests at the end confirm that a real client accepts them. This
// constant is the exec configuration of an interactive shell used by most of the raw tests.
const json kShellExec = {{"User", ""},          {"Privileged", false}, {"Tty", true},
                         {"AttachStdin", true}, {"AttachStderr", true}, {"AttachStdout", true},
                         {"Detach", false},     {"DetachKeys", ""},    {"Env", nullptr},
                         {"Cmd", {"bash"}}};

// DockerCli inherits the suite set-up, so it gets a new emulator with the same two containers
// instead of the one used here.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    emulator_ = new Emulator();
    emulator_->SeedConsole({{"container_name", "box"}, {"state", "running"}});
    emulator_->SeedConsole({{"container_name", "idle"}, {"state", "stopped"}});
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  // An unexpected status does not stop the helper. The daemon's errors are plain text, so parsing
  // one then throws and ends the test.
  std::string CreateExec(const json& config, const std::string& container = "box") {
    HttpAnswer a = emulator_->EngineCall("POST", "/v1.22/containers/" + container + "/exec", config.dump(),
                                         {"Content-Type: application/json"});
    EXPECT_EQ(a.status, 201) << a.body;
    return json::parse(a.body)["Id"];
  }
  // Starts an exec on a raw connection and returns once the answer's head was read.
  std::unique_ptr<EngineConnection> StartExec(const std::string& id, const json& start, bool upgrade,
                                              std::string* head) {
    // An ordinary HTTP call will not do: once the head has arrived, the same connection carries
    // the terminal's input and output.
    auto conn = std::make_unique<EngineConnection>(*emulator_);
    std::string body = start.dump();
    // The two upgrade headers decide how the answer begins: 101 with them, 200 without. The stream
    // follows in both cases.
    std::string request = "POST /v1.22/exec/" + id + "/start HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          (upgrade ? "Connection: Upgrade\r\nUpgrade: tcp\r\n" : "") +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    conn->Send(request);
    *head = conn->ReadUntil("\r\n\r\n");
    return conn;
  }
  json ExecJson(const std::string& id) { return json::parse(emulator_->EngineCall("GET", "/v1.22/exec/" + id + "/json").body); }

  static Emulator* emulator_;
};
Emulator* EngineTest::emulator_ = nullptr;

TEST_F(EngineTest, PingAndVersionWithAndWithoutAVersionPrefix) {
  // The prefix may be absent, equal to the engine's version or newer. The answer is version 1.22
  // in all three cases.
  for (const std::string prefix : {"", "/v1.22", "/v1.40"}) {
    SCOPED_TRACE(prefix);
    for (const char* method : {"GET", "HEAD"}) {
      HttpAnswer ping = emulator_->EngineCall(method, prefix + "/_ping");
      EXPECT_EQ(ping.status, 200);
      EXPECT_NE(ping.headers.find("Api-Version: 1.22\r\n"), std::string::npos);
      // An answer to HEAD has no body, so the text is compared for GET alone.
      if (std::string(method) == "GET") {
        EXPECT_EQ(ping.body, "OK");
      }
    }
    EXPECT_EQ(json::parse(emulator_->EngineCall("GET", prefix + "/version").body)["ApiVersion"], "1.22");
  }
}

TEST_F(EngineTest, ErrorsCarryTheDaemonMessageAsPlainText) {
  struct Case {
    const char* method;
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"GET", "/v1.22/containers/nope/json", 404, "No such container: nope\n"},
      {"POST", "/v1.22/containers/nope/exec", 404, "No such container: nope\n"},
      {"POST", "/v1.22/containers/idle/exec", 500, "Container idle is not running\n"},
      {"POST", "/v1.22/exec/0123/start", 404, "No such exec instance '0123' found in daemon\n"},
      {"POST", "/v1.22/exec/0123/resize?h=1&w=1", 404, "No such exec instance '0123' found in daemon\n"},
      {"GET", "/v1.22/exec/0123/json", 404, "No such exec instance '0123' found in daemon\n"},
  };
  // Each row sends the same valid exec configuration, so an error comes from the container or exec
  // named in the path and not from the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpAnswer a = emulator_->EngineCall(c.method, c.path, kShellExec.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_NE(a.headers.find("Content-Type: text/plain"), std::string::npos);
  }
  HttpAnswer container = emulator_->EngineCall("GET", "/v1.22/containers/box/json");
  EXPECT_EQ(json::parse(container.body)["Name"], "/box");
  EXPECT_EQ(json::parse(container.body)["State"]["Running"], true);
}

TEST_F(EngineTest, UpgradedSessionRunsTheShellAndHonoursAResize) {
  json extra = kShellExec;
  extra["SomethingNewer"] = {{"ignored", true}};  // unknown fields do not matter
  const std::string id = CreateExec(extra);
  // The exec exists but has not been started, so it has no exit code yet.
  EXPECT_EQ(ExecJson(id)["ExitCode"], nullptr);
  std::string head;
  auto conn = StartExec(id, {{"Detach", false}, {"Tty", true}}, true, &head);
  EXPECT_EQ(head.rfind("HTTP/1.1 101 UPGRADED\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/vnd.docker.raw-stream\r\n"), std::string::npos);
  // Sent as a separate call while the session stays open, and before "stty size" is typed. The
  // shell then reports rows and columns as "33 111".
  HttpAnswer resized = emulator_->EngineCall("POST", "/v1.22/exec/" + id + "/resize?h=33&w=111");
  EXPECT_EQ(resized.status, 200);
  // The terminal echoes what is typed. The echo contains h''i, so a line with plain "hi" can only
  // be the command's output.
  conn->Send("stty size; echo h''i; pwd; exit 7\n");
  bool ended = false;
  std::string out = conn->ReadToEnd(std::chrono::seconds(20), &ended);
  // Tells a stream that the engine closed from one that merely ran into the 20 seconds.
  EXPECT_TRUE(ended);
  EXPECT_NE(out.find("33 111\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nhi\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n/app\r\n"), std::string::npos) << out;
  // By the time the stream ends, the state must already show the exit code, without further
  // waiting.
  json state = ExecJson(id);
  EXPECT_EQ(state["Running"], false);
  EXPECT_EQ(state["ExitCode"], 7);
  std::string again;
  // An exec runs once. Starting it again is a conflict, even though it has finished.
  auto second = StartExec(id, {{"Detach", false}, {"Tty", true}}, true, &again);
  EXPECT_EQ(again.rfind("HTTP/1.1 409 ", 0), 0u) << again;
}

TEST_F(EngineTest, ResizeBeforeStartAppliesToTheNewTerminal) {
  const std::string id = CreateExec(kShellExec);
  // No terminal exists yet, so the size has to be remembered until the start. The path also leaves
  // out the version prefix.
  EXPECT_EQ(emulator_->EngineCall("POST", "/exec/" + id + "/resize?h=21&w=77").status, 200);
  std::string head;
  auto conn = StartExec(id, {{"Detach", false}, {"Tty", true}}, true, &head);
  conn->Send("stty size; exit\n");
  EXPECT_NE(conn->ReadToEnd().find("21 77\r\n"), std::string::npos);
}

TEST_F(EngineTest, HalfCloseIsEndOfInputForTheShell) {
  // The rows half-close at different moments: after the output has arrived, while a command is
  // still running, and while a command is reading the input itself. In the busy row, output
  // produced after the half-close must still come through.
  struct Case {
    const char* what;
    std::string input;
    bool wait_for_output;  // or half-close while the command still runs
    std::string last_output;
  } cases[] = {
      {"idle shell", "echo before-$((1+1))\n", true, "before-2\r\n"},
      {"busy shell", "sleep 0.3; echo after-sleep\n", false, "after-sleep\r\n"},
      {"input read by a command", "cat > typed.txt\nline one\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = CreateExec(kShellExec);
    std::string head;
    auto conn = StartExec(id, {{"Detach", false}, {"Tty", true}}, true, &head);
    conn->Send(c.input);
    // The typed line shows $((1+1)), so "before-2" proves that the shell has run the command and
    // is idle again.
    if (c.wait_for_output) conn->ReadUntil(c.last_output);
    conn->HalfClose();
    bool ended = false;
    std::string out = conn->ReadToEnd(std::chrono::seconds(20), &ended);
    EXPECT_TRUE(ended) << out;
    EXPECT_NE(out.find(c.last_output), std::string::npos) << out;
    EXPECT_EQ(ExecJson(id)["Running"], false);
  }
  // The shell's working directory is the console's directory on disk. The complete line shows that
  // cat got its input before the end of input stopped it.
  EXPECT_EQ(testsupport::ReadFile(emulator_->console_dir("box") + "/typed.txt"), "line one\n");
}

TEST_F(EngineTest, WithoutUpgradeTheStreamFollowsA200) {
  const std::string id = CreateExec(kShellExec);
  std::string head;
  // Without the upgrade headers the connection still works in both directions after the head, so
  // the shell can be typed to.
  auto conn = StartExec(id, {{"Detach", false}, {"Tty", true}}, false, &head);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  conn->Send("echo plain-stream; exit\n");
  EXPECT_NE(conn->ReadToEnd().find("plain-stream\r\n"), std::string::npos);
}

TEST_F(EngineTest, WithoutATerminalOutputComesInFramesPerStream) {
  // Standard output and standard error travel separately. The pause between the two writes keeps
  // the order of their frames predictable.
  json config = {{"AttachStdout", true}, {"AttachStderr", true}, {"Tty", false},
                 {"Cmd", {"bash", "-c", "echo out; sleep 0.2; echo err >&2"}}};
  const std::string id = CreateExec(config);
  std::string head;
  auto conn = StartExec(id, {{"Detach", false}, {"Tty", false}}, true, &head);
  // ReadToEnd also returns what was read earlier, so the head is cut off first to leave the frames
  // alone.
  std::string stream = conn->ReadToEnd().substr(head.find("\r\n\r\n") + 4);
  // A frame is a stream number (1 output, 2 error), three zero bytes, a four-byte big-endian
  // length and the data: 8 + 4 = 12 bytes for "out\n". The length is passed because the string
  // would otherwise end at the first zero byte. The literal is split because the "e" of "err"
  // would be read as part of the hex escape.
  const std::string expected = std::string("\x01\0\0\0\0\0\0\x04" "out\n", 12) + std::string("\x02\0\0\0\0\0\0\x04" "err\n", 12);
  EXPECT_TRUE(stream == expected) << stream;
}

TEST_F(EngineTest, DetachedExecRunsWithoutAStream) {
  const std::string id = CreateExec({{"Tty", false}, {"Cmd", {"bash", "-c", "echo detached > detached.txt"}}});
  HttpAnswer a = emulator_->EngineCall("POST", "/v1.22/exec/" + id + "/start", R"({"Detach":true,"Tty":false})",
                                       {"Content-Type: application/json"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  const std::string file = emulator_->console_dir("box") + "/detached.txt";
  // The start returns before the command has finished, so the file is polled for up to 200 x 25 ms
  // = 5 seconds. The shell creates the file before echo fills it, so the loop waits for content,
  // not for existence.
  for (int i = 0; i < 200 && testsupport::ReadFile(file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(testsupport::ReadFile(file), "detached\n");
}

TEST_F(EngineTest, FaultsAimedAtTheEnginePort) {
  emulator_->Fault({{"action", "refuse"}, {"port", "engine"}});
  // Status 0 means that no HTTP answer arrived. The hanging engine below gives the same result.
  EXPECT_EQ(emulator_->EngineCall("GET", "/_ping").status, 0);
  EXPECT_EQ(emulator_->Call("GET", "/version").status, 200);  // the service port is untouched
  emulator_->Normal();
  EXPECT_EQ(emulator_->EngineCall("GET", "/_ping").status, 200);
  emulator_->Fault({{"action", "status"}, {"port", "engine"}, {"status", 500}, {"path", "/exec$"}, {"body", "engine trouble"}});
  HttpAnswer a = emulator_->EngineCall("POST", "/v1.22/containers/box/exec", kShellExec.dump());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "engine trouble");
  emulator_->Fault({{"action", "hang"}, {"port", "engine"}});
  EXPECT_EQ(emulator_->EngineCall("GET", "/_ping", "", {}, 1).status, 0);
  // This fixture has no TearDown that lifts faults. Without this call the hang would reach the
  // tests that follow.
  emulator_->Normal();
  EXPECT_EQ(emulator_->EngineCall("GET", "/_ping").status, 200);
}

// The installed docker CLI talks to the emulator as to an engine.
class DockerCli : public EngineTest {
 protected:
  // Skipping leaves the members unset, which does no harm because the test body is then not run.
  void SetUp() override {
    if (!std::filesystem::exists("/usr/local/bin/docker") && !std::filesystem::exists("/usr/bin/docker"))
      GTEST_SKIP() << "no docker CLI installed";
    certs_ = std::make_unique<testsupport::TempDir>();
    // The CLI looks for a file with exactly this name in DOCKER_CERT_PATH to verify the engine's
    // certificate.
    std::filesystem::copy_file(emulator_->get("VARNOOK_CA_FILE"), certs_->path() + "/ca.pem");
    options_.env = {{"DOCKER_HOST", emulator_->get("VARNOOK_SWARM_HOST")},
                    {"DOCKER_TLS_VERIFY", "1"},
                    {"DOCKER_CERT_PATH", certs_->path()},
                    {"DOCKER_CONFIG", certs_->path() + "/config"}};
    options_.timeout = std::chrono::seconds(60);
  }
  std::unique_ptr<testsupport::TempDir> certs_;
  testsupport::RunOptions options_;
};

TEST_F(DockerCli, ExecWithATerminal) {
  // `script` gives the CLI the terminal that -it asks for.
  options_.input = "stty size\necho from-$((40+2))\nexit 5\n";
  // The size is set on the terminal before docker starts, and the CLI has to pass it on for the
  // remote "stty size" to print "30 90". The -e option makes script return the command's exit
  // status, here the shell's 5.
  auto r = testsupport::Run("/usr/bin/script", {"-qec", "stty rows 30 cols 90; docker exec -it box bash", "/dev/null"},
                            options_);
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_NE(r.out.find("30 90\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("from-42\r\n"), std::string::npos) << r.out;
}

TEST_F(DockerCli, ExecWithPipedInputEndsAtItsEnd) {
  options_.input = "echo piped-$((1+1))\npwd\n";
  // With -i but no -t there is no terminal, so input is not echoed and lines end in a plain "\n".
  // The output can therefore be compared as a whole. The shell leaves at the end of input with the
  // status of pwd, 0.
  auto r = testsupport::Run("/usr/bin/env", {"docker", "exec", "-i", "box", "bash"}, options_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "piped-2\n/app\n");
  auto stopped = testsupport::Run("/usr/bin/env", {"docker", "exec", "idle", "true"}, options_);
  // The CLI must turn the engine's error into a failing status and show the daemon's message on
  // standard error.
  EXPECT_NE(stopped.status, 0);
  EXPECT_NE(stopped.err.find("Container idle is not running"), std::string::npos) << stopped.err;
}

}  // namespace
