// The engine client against a scripted TLS peer: requests as sent, answers and
// transport failures as the texts users see.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "terminal/engine_client.h"
#include "terminal/engine_host.h"
#include "terminal_peer.h"

namespace {
using namespace terminaltest;
using terminal::EngineClient;
using terminal::ExecConfig;

// Built on the first call and kept until the process ends, because making the set takes several
// openssl runs. Peers and clients share the one object, so the CA a client loads is the one that
// signed the server certificate.
const Certificates& certs() {
  static Certificates c;
  return c;
}

// The peer's thread adds requests while the test runs on another, hence the mutex. Tests read
// `requests` directly, after the client call has returned.
struct Seen {
  std::mutex mu;
  std::vector<http::request<http::string_body>> requests;
  void add(const http::request<http::string_body>& r) {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(r);
  }
};

// Answers every request with `raw`.
TlsPeer answering(Seen& seen, std::string raw) {
  // `raw` is copied into the handler, which runs after this function has returned. `seen` is held
  // by reference, so a test declares it before the peer; the peer's destructor then joins its
  // thread while `seen` still exists.
  return TlsPeer(certs().cert, certs().key, [&seen, raw](Stream& s) {
    boost::beast::flat_buffer buf;
    // Recorded before the answer goes out, so a client that has its answer finds the request
    // already in `seen`.
    seen.add(ReadRequest(s, buf));
    WriteRaw(s, raw);
    boost::system::error_code ec;
    // The TLS close marks the end of an answer that has no Content-Length. Its error is dropped
    // because the client may already have hung up.
    s.shutdown(ec);
  });
}

// A failed set-up is reported through EXPECT, since ASSERT cannot be used in a function that
// returns a value.
EngineClient client(const std::string& host) {
  auto c = EngineClient::Create(host, certs().ca);
  EXPECT_EQ(c.err, "");
  return c.value;
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads which one it was. The
// socket is closed without ever listening, so a connect to that port is refused.
int refusedPort() {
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

TEST(EngineHost, ParsesTheEndpointSetting) {
  struct Row {
    std::string setting, host, port, authority;
  };
  // The last row shows why host and authority are separate: the brackets of an IPv6 address are
  // stripped for connecting and put back by Authority(). The second row drops its trailing slash.
  for (const Row& row : std::vector<Row>{
           {"tcp://127.0.0.1:4430", "127.0.0.1", "4430", "127.0.0.1:4430"},
           {"tcp://engine.example:1234/", "engine.example", "1234", "engine.example:1234"},
           {"tcp://[::1]:4430", "::1", "4430", "[::1]:4430"},
       }) {
    const auto ep = terminal::ParseEngineHost(row.setting);
    ASSERT_EQ(ep.err, "") << row.setting;
    EXPECT_EQ(ep.value.host, row.host);
    EXPECT_EQ(ep.value.port, row.port);
    EXPECT_EQ(ep.value.Authority(), row.authority);
  }
  // Port 99999 is above 65535, and `a:b:1` has a second colon without brackets. The message quotes
  // the setting exactly as it was given.
  for (const std::string bad : {"127.0.0.1:4430", "tcp://", "tcp://host", "tcp://host:", "tcp://host:99999",
                                "tcp://host:44a", "tcp://a:b:1", "tcp://user@host:1", "unix:///var/run/x.sock"}) {
    EXPECT_EQ(terminal::ParseEngineHost(bad).err, "unable to parse docker host `" + bad + "`");
  }
}

TEST(EngineHost, EscapesPathSegments) {
  EXPECT_EQ(terminal::EscapePathSegment("box-1_a.b~"), "box-1_a.b~");
  // Dots stay as they are, but the slash becomes %2F, so a name such as `../a` remains one segment
  // and cannot climb out of its place in the URL.
  EXPECT_EQ(terminal::EscapePathSegment("../a b/?#%"), "..%2Fa%20b%2F%3F%23%25");
}

TEST(EngineClient, ExecCreateSendsTheConfigurationAndReadsTheAnswer) {
  struct Row {
    std::string answer;
    std::string id;
    std::string err;  // with {URL} for the request URL
  };
  // An error status with an empty body gives the general text with the URL; one with a body quotes
  // that body, trimmed of surrounding white space and with JSON left unpacked. The row without
  // Content-Length has its body end with the connection. A 201 still fails when its body is no
  // JSON object or its Id is not a string.
  const std::vector<Row> rows = {
      {Answer(201, "Created", R"({"Id":"e1f2"})", "application/json"), "e1f2", ""},
      {Answer(500, "Internal Server Error", ""), "",
       "Error: request returned Internal Server Error for API route and version {URL}, check if the server "
       "supports the requested API version"},
      {Answer(404, "Not Found", "  no such container: box 1\n"), "",
       "Error response from daemon: no such container: box 1"},
      {Answer(409, "Conflict", R"({"message":"container is paused"})", "application/json"), "",
       R"(Error response from daemon: {"message":"container is paused"})"},
      {"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\nbody until the end", "",
       "Error response from daemon: body until the end"},
      {Answer(201, "Created", "not json"), "", "invalid answer to exec create: not a JSON object"},
      {Answer(201, "Created", R"({"Id":7})"), "", "invalid answer to exec create: no exec Id"},
  };
  for (const Row& row : rows) {
    Seen seen;
    auto peer = answering(seen, row.answer);
    const auto got = client(peer.host()).ExecCreate("box 1", ExecConfig{});
    // The expected URL is built inside the loop because the port is known only once this row's
    // peer is listening. The space in `box 1` must show up as %20 in both the URL and the request
    // target.
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/v1.22/containers/box%201/exec";
    std::string want_err = row.err;
    // `{URL}` is five characters long, which is the length replaced here. Rows without it are
    // compared unchanged.
    if (auto at = want_err.find("{URL}"); at != std::string::npos) want_err.replace(at, 5, url);
    EXPECT_EQ(got.err, want_err) << row.answer;
    EXPECT_EQ(got.value, row.id) << row.answer;

    ASSERT_EQ(seen.requests.size(), 1u);
    const auto& req = seen.requests[0];
    EXPECT_EQ(req.method_string(), "POST");
    EXPECT_EQ(req.target(), "/v1.22/containers/box%201/exec");
    EXPECT_EQ(req[http::field::user_agent], "Docker-Client/1.10.3 (varnook)");
    EXPECT_EQ(req[http::field::content_type], "application/json");
    // Compared as text, not parsed, so the field order and the defaults of ExecConfig are fixed
    // too: a terminal, all three streams attached, a null Env and `bash` as the command.
    EXPECT_EQ(req.body(),
              R"({"User":"","Privileged":false,"Tty":true,"AttachStdin":true,"AttachStderr":true,)"
              R"("AttachStdout":true,"Detach":false,"DetachKeys":"","Env":null,"Cmd":["bash"]})");
  }
}

TEST(EngineClient, TransportFailuresGiveTheirTexts) {
  Seen seen;
  auto trusted = answering(seen, Answer(201, "Created", R"({"Id":"x"})"));
  // The handler is empty because the client should reject this certificate during the handshake,
  // before a request could be read.
  TlsPeer untrusted(certs().untrusted_cert, certs().untrusted_key, [](Stream&) {});
  const int refused = refusedPort();
  struct Row {
    std::string host;
    std::string err_prefix;
  };
  const std::string verify = "tls: failed to verify certificate: ";
  // These are prefixes, since what follows comes from the TLS library or the resolver and may
  // differ between systems. The `.invalid` top-level domain is reserved, so that lookup has no
  // real host to find.
  const std::vector<Row> rows = {
      {"tcp://127.0.0.1:" + std::to_string(refused),
       "Cannot connect to the Docker daemon at tcp://127.0.0.1:" + std::to_string(refused) +
           ". Is the docker daemon running?"},
      {untrusted.host(), "error during connect: POST \"https://127.0.0.1:" + std::to_string(untrusted.port()) +
                             "/v1.22/containers/c/exec\": " + verify},
      // The trusted certificate names 127.0.0.1 only, not this name.
      {"tcp://localhost:" + std::to_string(trusted.port()),
       "error during connect: POST \"https://localhost:" + std::to_string(trusted.port()) +
           "/v1.22/containers/c/exec\": " + verify},
      {"tcp://no-such-host.invalid:4430",
       "error during connect: POST \"https://no-such-host.invalid:4430/v1.22/containers/c/exec\": dial tcp: lookup "
       "no-such-host.invalid: "},
  };
  for (const Row& row : rows) {
    const auto got = client(row.host).ExecCreate("c", ExecConfig{});
    EXPECT_EQ(got.err.substr(0, row.err_prefix.size()), row.err_prefix) << got.err;
    EXPECT_EQ(got.value, "");
  }
  // The row for `localhost` does reach the trusted peer, so an empty list shows that the client
  // stopped at the name check and sent no request.
  EXPECT_TRUE(seen.requests.empty());
}

TEST(EngineClient, ASilentEngineTimesOutNamingTheStep) {
  // The limit is a process-wide setting, shortened so that both rows finish quickly. It has to be
  // set before the clients are used.
  terminal::SetEngineTimeLimitForTesting(std::chrono::milliseconds(300));
  // Listening but never accepting: the TCP connect completes, the handshake never does.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(silent, 4);
  socklen_t len = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  Seen seen;
  TlsPeer mute(certs().cert, certs().key, [&seen](Stream& s) {
    boost::beast::flat_buffer buf;
    seen.add(ReadRequest(s, buf));
    char byte;
    boost::system::error_code ec;
    // Blocking here keeps the connection open without an answer. If the handler returned, the
    // stream would close and the client would see an end of stream instead of a timeout.
    s.read_some(asio::buffer(&byte, 1), ec);  // until the client gives up
  });
  struct Row {
    std::string host;
    std::string err_suffix;
  };
  const std::vector<Row> rows = {
      {"tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "timed out after 300 ms during the TLS handshake"},
      {mute.host(), "timed out after 300 ms while awaiting the answer"},
  };
  for (const Row& row : rows) {
    const auto begun = std::chrono::steady_clock::now();
    const auto got = client(row.host).ExecCreate("c", ExecConfig{});
    // The bound leaves ample room above 300 ms but stays well below the 20 seconds set at the end,
    // so a client ignoring the short limit fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    // Checked first because the subtraction below is unsigned and would wrap around for an error
    // shorter than the suffix.
    ASSERT_GE(got.err.size(), row.err_suffix.size()) << got.err;
    EXPECT_EQ(got.err.substr(got.err.size() - row.err_suffix.size()), row.err_suffix) << got.err;
    EXPECT_EQ(got.err.rfind("error during connect: POST \"https://127.0.0.1:", 0), 0u) << got.err;
  }
  close(silent);
  // Later tests in the same process would otherwise run with the 300 ms limit.
  terminal::SetEngineTimeLimitForTesting(std::chrono::seconds(20));
}

TEST(EngineClient, SetUpFailsOnAnUnreadableCaFile) {
  // Create itself reads the CA file, so the error appears before any connection is tried and
  // nothing needs to listen on this port.
  const auto c = EngineClient::Create("tcp://127.0.0.1:4430", "/nonexistent/ca.pem");
  EXPECT_EQ(c.err.rfind("Could not read CA certificate \"/nonexistent/ca.pem\": ", 0), 0u) << c.err;
}

TEST(EngineClient, ExecStartTakesTheConnectionOver) {
  Seen seen;
  auto peer = answering(seen,
                        "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                        "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\nfirst bytes of the shell");
  auto conn = client(peer.host()).ExecStart("ex/1", ExecConfig{});
  ASSERT_EQ(conn.err, "");
  ASSERT_TRUE(conn.value);
  // The peer sends headers and first shell bytes in one write, so the client may have read past
  // the headers. Those extra bytes are kept in `pending` and must be used before reading the
  // stream.
  const auto held = conn.value->pending.data();
  std::string pending(static_cast<const char*>(held.data()), held.size());
  boost::system::error_code ec;
  std::string rest(64, '\0');
  // The expected text is 24 bytes long. A read error ends the loop as well, and the comparison
  // below then shows how much arrived.
  while (pending.size() < 24) {  // the bytes may also arrive after the headers
    const size_t n = conn.value->stream->read_some(asio::buffer(rest), ec);
    if (ec) break;
    pending.append(rest.data(), n);
  }
  EXPECT_EQ(pending, "first bytes of the shell");

  ASSERT_EQ(seen.requests.size(), 1u);
  const auto& req = seen.requests[0];
  // The slash in `ex/1` is escaped, so the id stays a single path segment before `/start`.
  EXPECT_EQ(req.target(), "/v1.22/exec/ex%2F1/start");
  EXPECT_EQ(req[http::field::connection], "Upgrade");
  EXPECT_EQ(req[http::field::upgrade], "tcp");
  EXPECT_EQ(req[http::field::content_type], "application/json");
  EXPECT_EQ(nlohmann::json::parse(req.body())["Cmd"], nlohmann::json::array({"bash"}));
}

TEST(EngineClient, ExecStartRefusedByTheEngine) {
  Seen seen;
  auto peer = answering(seen, Answer(404, "Not Found", "No such exec instance"));
  const auto conn = client(peer.host()).ExecStart("gone", ExecConfig{});
  EXPECT_EQ(conn.err, "Error response from daemon: No such exec instance");
  // A status other than the upgrade leaves the connection pointer null, so callers must check
  // `err` before using it.
  EXPECT_FALSE(conn.value);
}

TEST(EngineClient, ExecResizeSendsRowsAndColumns) {
  // Negative sizes are passed through as they are: -1 and -1 become `h=-1&w=-1`, with no clamping
  // or omission.
  for (const auto& [rows, cols, query] : std::vector<std::tuple<int, int, std::string>>{
           {24, 80, "h=24&w=80"}, {-1, -1, "h=-1&w=-1"}}) {
    Seen seen;
    auto peer = answering(seen, Answer(201, "Created", ""));
    EXPECT_EQ(client(peer.host()).ExecResize("ex1", rows, cols), "");
    ASSERT_EQ(seen.requests.size(), 1u);
    EXPECT_EQ(seen.requests[0].target(), "/v1.22/exec/ex1/resize?" + query);
    EXPECT_EQ(seen.requests[0].method_string(), "POST");
    EXPECT_EQ(seen.requests[0][http::field::user_agent], "Docker-Client/1.10.3 (varnook)");
  }
}

}  // namespace
