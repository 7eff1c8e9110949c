// The HTTP layer against small loopback servers that record the raw request bytes
// or misbehave on purpose (never accept, never answer).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "net/failure.h"
#include "net/http.h"
#include "net/pool.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedServer;

// Opens a listening socket on the loopback address, stores its port in *port and returns the
// descriptor, which the caller has to close. Nothing here accepts, so clients can only fill the
// queue that backlog sizes. When bind or listen fails it returns -1 and *port keeps its old value.
int listenLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) return -1;
  socklen_t len = sizeof addr;
  // The address was bound with port 0, which lets the kernel pick a free one, so the real number
  // has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Answers each request with `reply` and closes.
ScriptedServer::Conversation answering(const std::string& reply) {
  // The comma expression sends first and then yields false, which ends the conversation. The reply
  // is captured by copy because callers pass temporaries that are gone before a request arrives.
  return [reply](int conn, const std::string&) { return ScriptedServer::Send(conn, reply), false; };
}

// A 404 on purpose: tests that use it check answered(), which must hold for any complete HTTP
// answer, not just for a successful one.
const std::string kOk = "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nX-Thing: a b\r\n\r\nhello";

// Returns the header lines of a raw request without their line ends. It starts after the request
// line, which must be present, and stops at the empty line before the body, where the next line
// end is found at the very position searched from.
std::vector<std::string> headerLines(const std::string& raw) {
  std::vector<std::string> out;
  size_t at = raw.find("\r\n") + 2;
  while (true) {
    size_t next = raw.find("\r\n", at);
    if (next == std::string::npos || next == at) break;
    out.push_back(raw.substr(at, next - at));
    at = next + 2;
  }
  return out;
}

TEST(HttpRequest, HeadersGoOutInTheGivenOrderAndTheAnswerIsRead) {
  ScriptedServer server(answering(kOk));
  net::Request request;
  request.method = "DELETE";
  request.url = server.url() + "/api/consoles/x";
  // The order is not alphabetical, so sorting would show. Alpha has an empty value because libcurl
  // drops a header given as "Alpha:" unless it is passed in a special form, yet the request must
  // still carry it.
  request.headers = {{"Zeta", "1"}, {"Content-Type", "application/json"}, {"Alpha", ""}, {"User-Agent", "ua"}};
  const auto response = net::Perform(request);
  ASSERT_TRUE(response.answered()) << response.failure_text;
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(response.body, "hello");
  // The server wrote X-Thing, so this lookup also shows that case does not matter. An absent
  // header reads as an empty string.
  EXPECT_EQ(response.header("x-thing"), "a b");
  EXPECT_EQ(response.header("missing"), "");

  const std::string raw = server.lastRequest();
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "DELETE /api/consoles/x HTTP/1.1");
  std::vector<std::string> ours;
  // Host and Accept are not among the request's own headers but come from libcurl, so they are
  // left out before the order is compared.
  for (const auto& line : headerLines(raw))
    if (line.rfind("Host:", 0) != 0 && line.rfind("Accept:", 0) != 0) ours.push_back(line);
  EXPECT_EQ(ours, (std::vector<std::string>{"Zeta: 1", "Content-Type: application/json", "Alpha:", "User-Agent: ua"}));
}

// libcurl would add a form Content-Type to posted data by itself, and may add Expect for larger
// bodies; neither may reach the server. An empty body and no body differ: the PUT with "" still
// announces a length, while the POST with nullopt sends no Content-Length at all.
TEST(HttpRequest, BodiesCarryNoContentTypeOfTheirOwn) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string request_line;
    bool has_length;
  } cases[] = {
      {"POST", std::string(R"({"a":1})"), "POST / HTTP/1.1", true},
      {"PUT", std::string(""), "PUT / HTTP/1.1", true},
      {"POST", std::nullopt, "POST / HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    ScriptedServer server(answering(kOk));
    net::Request request;
    request.method = c.method;
    request.url = server.url() + "/";
    request.body = c.body;
    ASSERT_TRUE(net::Perform(request).answered());
    const std::string raw = server.lastRequest();
    SCOPED_TRACE(raw);
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), c.request_line);
    EXPECT_EQ(raw.find("Content-Type"), std::string::npos);
    EXPECT_EQ(raw.find("Expect"), std::string::npos);
    EXPECT_EQ(raw.find("Content-Length") != std::string::npos, c.has_length);
    if (c.body) {
      EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), *c.body);
    }
  }
}

// Without a Content-Type from the caller, the form's own goes ahead of the caller's headers, hence
// its place at ours[0]. The slash in the file name is kept and its double quotes are escaped with
// a backslash.
TEST(HttpRequest, FormAnnouncesItsBoundaryFirstAndKeepsNamesAsGiven) {
  ScriptedServer server(answering(kOk));
  net::Request request;
  request.method = "POST";
  request.url = server.url() + "/upload";
  request.headers = {{"Authorization", "Bearer t"}};
  // The explicit length of 9 carries the NUL byte and the trailing line break into the content;
  // building the string from the literal alone would stop after "bin".
  request.form = net::MultipartForm{"file", "dir/sub \"q\".txt", "application/octet-stream",
                                    std::string("bin\0ary\r\n", 9), "path", "/app/x y"};
  ASSERT_TRUE(net::Perform(request).answered());
  const std::string raw = server.lastRequest();
  std::vector<std::string> ours;
  for (const auto& line : headerLines(raw))
    if (line.rfind("Content-Type", 0) == 0 || line.rfind("Authorization", 0) == 0) ours.push_back(line);
  ASSERT_EQ(ours.size(), 2u);
  ASSERT_EQ(ours[0].rfind("Content-Type: multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(ours[1], "Authorization: Bearer t");
  // The boundary differs between requests, so the expected body is built around the one the header
  // announced.
  const std::string boundary = ours[0].substr(ours[0].find('=') + 1);
  const std::string expected = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/sub \\\"q\\\".txt\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n" +
                               std::string("bin\0ary\r\n", 9) + "\r\n--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/app/x y\r\n--" + boundary +
                               "--\r\n";
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), expected);
}

// A bare multipart/form-data header from the caller marks the position: the line with the boundary
// replaces it there, between Authorization and User-Agent. The count of three shows that no second
// Content-Type is added.
TEST(HttpRequest, FormBoundaryTakesThePlaceTheCallerGivesIt) {
  ScriptedServer server(answering(kOk));
  net::Request request;
  request.method = "POST";
  request.url = server.url() + "/upload";
  request.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "multipart/form-data"}, {"User-Agent", "ua"}};
  request.form = net::MultipartForm{"file", "f", "application/octet-stream", "x", "path", "/app/f"};
  ASSERT_TRUE(net::Perform(request).answered());
  std::vector<std::string> ours;
  for (const auto& line : headerLines(server.lastRequest()))
    if (line.rfind("Content-Type", 0) == 0 || line.rfind("Authorization", 0) == 0 || line.rfind("User-Agent", 0) == 0)
      ours.push_back(line);
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0], "Authorization: Bearer t");
  EXPECT_EQ(ours[1].rfind("Content-Type: multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(ours[2], "User-Agent: ua");
}

// At 200000 bytes the body does not fit one libcurl receive buffer, so the sink has to put several
// chunks together. Bytes given to a sink are not kept in response.body as well, and the last
// progress call must report the full size for both figures.
TEST(HttpRequest, BodySinkAndProgressSeeTheWholeBody) {
  const std::string big(200000, 'z');
  ScriptedServer server(answering("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big));
  std::string sunk;
  std::uint64_t last_done = 0, last_total = 0;
  net::Request request;
  request.url = server.url() + "/bin";
  // Returning true asks for the next chunk; false would abort the transfer, as the next test does.
  request.body_sink = [&](std::string_view chunk) {
    sunk.append(chunk);
    return true;
  };
  request.progress = [&](std::uint64_t done, std::uint64_t total) {
    last_done = done;
    last_total = total;
  };
  const auto response = net::Perform(request);
  ASSERT_TRUE(response.answered()) << response.failure_text;
  EXPECT_EQ(sunk, big);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(last_done, big.size());
  EXPECT_EQ(last_total, big.size());
}

// The answer itself is complete and well formed, so the sink's false is the sole cause of failure.
// The transfer then counts as Other with a text, not as answered.
TEST(HttpRequest, RefusingSinkAbortsTheTransfer) {
  ScriptedServer server(answering("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
  net::Request request;
  request.url = server.url() + "/bin";
  request.body_sink = [](std::string_view) { return false; };
  const auto response = net::Perform(request);
  EXPECT_EQ(response.failure, net::FailureKind::Other);
  EXPECT_FALSE(response.failure_text.empty());
}

// A line break inside a value would end that header and start another, here X-Injected, so Perform
// has to fail the request with Other.
TEST(HttpRequest, HeaderValuesWithLineBreaksAreRefusedUnsent) {
  ScriptedServer server(answering(kOk));
  net::Request request;
  request.url = server.url() + "/";
  request.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
  EXPECT_EQ(net::Perform(request).failure, net::FailureKind::Other);
}

TEST(HttpFailure, KindsOfRealFailures) {
  // A port that was just closed refuses; a full accept queue never completes the
  // connect; an accepted connection that stays silent holds up the TLS handshake
  // or, in plain HTTP, the answer's headers.
  int closed_port = 0;
  close(listenLoopback(1, &closed_port));

  int full_port = 0;
  // With a backlog of 0 the kernel holds hardly any finished connections, so the few attempts
  // below are enough to fill the queue.
  int full = listenLoopback(0, &full_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // The sockets are non-blocking because the later connects cannot finish and would otherwise
    // hang the test. For the same reason the result of connect is ignored: "in progress" is the
    // expected outcome.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(full_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  // The connects go on in the background; the pause lets them occupy the queue before the timeout
  // row relies on it being full.
  std::this_thread::sleep_for(50ms);

  // Both stay silent while the test lasts: the handshake never ends, no answer comes
  // (a conversation that keeps its connection waits for a request that never follows).
  const auto silence = [](int, const std::string&) { return true; };
  ScriptedServer silent_tls(silence), silent_http(silence);
  // The third value is the overall limit, so even the slowest row should end near 900 ms, well
  // within the 3 s checked below.
  const net::Limits limits{300ms, 300ms, 900ms};
  // The .invalid domain is reserved and never resolves, which makes the second row independent of
  // the network. The https row talks TLS to a server that stays silent, so its TCP connect
  // succeeds and only the handshake runs out of time.
  struct Case {
    std::string url;
    net::FailureKind kind;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", net::FailureKind::ConnectionRefused},
      {"http://name.invalid/", net::FailureKind::HostNotFound},
      {"http://127.0.0.1:" + std::to_string(full_port) + "/", net::FailureKind::ConnectTimeout},
      {silent_tls.url("https") + "/", net::FailureKind::TlsHandshakeTimeout},
      {silent_http.url() + "/", net::FailureKind::HeadersTimeout},
      {"not a url", net::FailureKind::Other},
  };
  for (const auto& c : cases) {
    net::Request request;
    request.url = c.url;
    request.limits = limits;
    const auto begun = std::chrono::steady_clock::now();
    const auto response = net::Perform(request);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(response.failure, c.kind) << c.url << ": " << response.failure_text;
    EXPECT_FALSE(response.failure_text.empty()) << c.url;
    EXPECT_LT(took, 3s) << c.url;
  }
  for (int c : fillers) close(c);
  close(full);
}

// Handlers return this result as their answer to whether the connection stays open, so "return
// writeAll(...)" keeps it for another request, while a handler that wants it closed returns false
// itself.
bool writeAll(int conn, const std::string& bytes) { return ScriptedServer::Send(conn, bytes); }

// Reuse is checked from both ends: the server's count of accepted connections and the client's
// count of opened ones. The client's counter covers the whole process, so only its growth is
// compared.
TEST(HttpPool, RequestsOneAfterAnotherShareOneConnection) {
  // The Content-Length tells the client where the answer ends while the connection stays open;
  // without it the body would last until a close.
  ScriptedServer server([](int conn, const std::string&) { return writeAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  const auto opened_before = net::ConnectionsOpened();
  for (int i = 0; i < 3; ++i) {
    net::Request request;
    request.url = server.url() + "/r" + std::to_string(i);
    const auto response = net::Perform(request);
    ASSERT_TRUE(response.answered()) << response.failure_text;
    EXPECT_EQ(response.body, "ok");
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(net::ConnectionsOpened() - opened_before, 1u);
}

// Warming the pool: a request made under FreshConnections opens a connection even with one
// idle, and leaves it to the pool for the next request.
TEST(HttpPool, FreshConnectionsOpenTheirOwnAndLeaveThemToThePool) {
  ScriptedServer server([](int conn, const std::string&) { return writeAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  const auto get = [&](const std::string& path) {
    net::Request request;
    request.url = server.url() + path;
    const auto response = net::Perform(request);
    EXPECT_TRUE(response.answered()) << response.failure_text;
  };
  get("/first");
  const auto opened_before = net::ConnectionsOpened();
  // The join ensures the warming request is over and its connection handed back before the
  // counters are read and "/after" is sent.
  std::thread([&] {
    net::FreshConnections fresh;
    get("/warming");
  }).join();
  EXPECT_EQ(net::ConnectionsOpened() - opened_before, 1u);
  get("/after");
  get("/after");
  // Still one more than after "/first": both later requests found an idle connection. The server's
  // total of two is one for "/first" and one for "/warming".
  EXPECT_EQ(net::ConnectionsOpened() - opened_before, 1u);
  EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpPool, ParallelRequestsEachUseAConnectionOfTheirOwn) {
  // Every answer names its connection; a connection used by two requests at
  // once would mix their answers up.
  std::atomic<int> next_id{0};
  ScriptedServer server([&](int conn, const std::string& request) {
    // Initialised once per server thread, so it identifies a connection as long as each is served
    // by a thread of its own.
    thread_local int id = next_id++;
    // Skips "GET " and reads up to the next space: "GET /t3-7 HTTP/1.1" gives "/t3-7". This
    // depends on the requests leaving the method at its default.
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    // Holding each answer back briefly makes requests from different threads overlap, without
    // which sharing would go unseen.
    std::this_thread::sleep_for(2ms);
    const std::string body = path + "@" + std::to_string(id);
    return writeAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        net::Request request;
        const std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i);
        request.url = server.url() + path;
        const auto response = net::Perform(request);
        // The "@" closes the path, so an answer for a longer path with the same beginning cannot
        // pass as this one.
        if (!response.answered() || response.body.rfind(path + "@", 0) != 0) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // Each thread has one request under way at a time, so the 80 requests never need more than 8
  // connections; more would mean that idle ones were not reused.
  EXPECT_LE(server.accepted(), kThreads);
}

// The answer has a length and no "Connection: close", so the client gets no warning in the headers
// that the connection will go. Three accepted connections for three requests show that each got a
// new one.
TEST(HttpPool, AConnectionTheServerClosedIsReplacedUnnoticed) {
  // Each answer closes its connection; the next request must not fail on the stale one.
  ScriptedServer server([](int conn, const std::string&) {
    writeAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return false;
  });
  for (int i = 0; i < 3; ++i) {
    net::Request request;
    request.url = server.url() + "/";
    request.method = "POST";
    request.body = "payload";
    ASSERT_TRUE(net::Perform(request).answered());
  }
  EXPECT_EQ(server.accepted(), 3);
}

// The default limits are shared by the whole process, so they are saved and put back at the end.
// The loop uses EXPECT rather than ASSERT, since an early return would leave a row's limits in
// force for later tests.
TEST(HttpLimits, StalledTricklingOrOversizedAnswersFailAndASlowOneDoesNot) {
  // The defaults apply to every request that does not choose its own.
  const net::Limits saved = net::DefaultLimits();
  // The third value, the overall limit, is off at 0, and the fourth allows 300 ms without data.
  const net::Limits quick{1000ms, 1000ms, 0ms, 300ms};
  // Ten bytes at 100 ms intervals take about a second, yet no gap reaches the 300 ms stall limit.
  // The same behaviour therefore succeeds under quick, hits an overall limit of 600 ms, and fails
  // a minimum of 20 bytes in 400 ms, as only about four arrive in that time.
  auto trickle = [](int conn, const ScriptedServer&) {
    writeAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      writeAll(conn, "x");
    }
  };
  // Waiting keeps the connection open; returning at once would close it and test a dropped
  // connection instead of silence.
  auto silence = [](int, const ScriptedServer& s) {
    s.WaitForStop();
  };
  // The text is looked for as a part of failure_text, so the empty one of the successful row
  // matches whatever is there. Rows that leave out max_body and deadline get the usual cap and no
  // deadline.
  struct Case {
    const char* name;
    std::function<void(int conn, const ScriptedServer&)> behave;
    net::FailureKind kind;
    std::string text;  // contained in failure_text
    net::Limits limits;
    std::uint64_t max_body = net::kMaxAnswerBody;
    std::chrono::milliseconds deadline{0};  // a caller's deadline around the request
  } cases[] = {
      {"headers then silence",
       [](int conn, const ScriptedServer& s) {
         // Complete headers with 3 of 10 promised bytes move the stall into the body, which makes
         // the kind Other instead of HeadersTimeout.
         writeAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
         s.WaitForStop();
       },
       net::FailureKind::Other, "no data for 300 ms while reading the body", quick},
      {"no answer at all", silence, net::FailureKind::HeadersTimeout, "no data for 300 ms while awaiting headers", quick},
      {"a byte every 100 ms for a second", trickle, net::FailureKind::None, "", quick},
      {"a trickle past the overall limit", trickle, net::FailureKind::Other,
       "overall time limit of 600 ms reached while reading the body", {1000ms, 1000ms, 600ms, 300ms}},
      {"a trickle below the minimum rate", trickle, net::FailureKind::Other,
       "less than 20 bytes in 400 ms while reading the body", {1000ms, 1000ms, 0ms, 300ms, 20, 400ms}},
      {"an answer larger than held in memory",
       [](int conn, const ScriptedServer&) {
         // All 100 announced bytes are sent at once, so the row's cap of 50 is what fails it, not
         // a stall.
         writeAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
       },
       net::FailureKind::Other, "the answer is larger than 50 bytes", quick, 50},
      {"a caller's deadline before the limits", silence, net::FailureKind::HeadersTimeout,
       "the caller's time ran out while awaiting headers", {1000ms, 1000ms, 0ms, 5000ms}, net::kMaxAnswerBody, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::SetDefaultLimitsForTesting(c.limits);
    // The handler needs the server, which does not exist yet while its constructor argument is
    // built. The pointer is set before the first request goes out, so no handler sees it null.
    ScriptedServer* self = nullptr;
    ScriptedServer server([&](int conn, const std::string&) {
      c.behave(conn, *self);
      return false;
    });
    self = &server;
    net::Request request;
    request.url = server.url() + "/";
    request.max_body = c.max_body;
    const auto begun = std::chrono::steady_clock::now();
    // The optional lets a row run without a deadline, and the reset ends it right after Perform.
    // In the row that has one, 300 ms comes well before the 5000 ms stall limit, so the text must
    // blame the caller's time.
    std::optional<net::ScopedDeadline> deadline;
    if (c.deadline.count() > 0) deadline.emplace(c.deadline);
    const auto response = net::Perform(request);
    deadline.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    EXPECT_EQ(response.failure, c.kind) << response.failure_text;
    EXPECT_NE(response.failure_text.find(c.text), std::string::npos) << response.failure_text;
    if (c.kind == net::FailureKind::None) {
      EXPECT_EQ(response.body, "xxxxxxxxxx");
    }
  }
  net::SetDefaultLimitsForTesting(saved);
}

// The server never answers and the stall limit is a minute, so the flag set after 200 ms is what
// ends the request.
TEST(HttpLimits, ACancelledRequestEndsWithoutWaitingForItsLimits) {
  ScriptedServer* self = nullptr;
  ScriptedServer server([&](int, const std::string&) {
    self->WaitForStop();
    return false;
  });
  self = &server;
  net::Request request;
  request.url = server.url() + "/";
  request.limits.stall = 60s;
  std::atomic<bool> cancel{false};
  // Asked again while the transfer runs; the flag is atomic because another thread sets it.
  request.cancelled = [&] { return cancel.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto response = net::Perform(request);
  canceller.join();
  EXPECT_TRUE(response.cancelled);
  EXPECT_FALSE(response.answered());
  // An answer that comes in time is not cancelled.
  ScriptedServer quick([](int conn, const std::string&) {
    writeAll(conn, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return false;
  });
  request.url = quick.url() + "/";
  // The same request object is used again and its callback still reads this flag, so leaving it
  // set would cancel the second request too.
  cancel = false;
  const auto answered = net::Perform(request);
  EXPECT_FALSE(answered.cancelled);
  EXPECT_EQ(answered.body, "ok");
}

// Replaces the boundary, in the header and throughout the body, with a fixed word so that two
// requests can be compared as whole strings. The raw text must contain "boundary="; the 9 is the
// length of that word, and the value runs to the end of its line.
std::string withoutBoundary(std::string raw) {
  const auto at = raw.find("boundary=");
  const std::string boundary = raw.substr(at + 9, raw.find("\r\n", at) - at - 9);
  for (auto pos = raw.find(boundary); pos != std::string::npos; pos = raw.find(boundary, pos))
    raw.replace(pos, boundary.size(), "BOUNDARY");
  return raw;
}

// One form is sent with its content from memory, from a path and from a stretch of an open
// descriptor, and the raw requests must match byte for byte once the boundary is neutral.
TEST(HttpForm, AFormReadFromItsFileIsTheFormHeldInMemory) {
  std::string content;
  // 7919 is odd, so each run of 256 steps yields every byte value once, NUL and line breaks
  // included.
  for (unsigned i = 0; i < 300000; ++i) content += static_cast<char>((i * 7919u) % 256);
  // A line that begins like a delimiter must pass through as content.
  content += "\r\n--not-a-boundary\r\n";
  const std::string path = testing::TempDir() + "/form source \"x\".bin";
  const std::string stretch_path = path + ".stretch";  // the content between other bytes
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    const std::string around = "before" + content + "after";
    f = fopen(stretch_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(around.data(), 1, around.size(), f);
    fclose(f);
  }
  const int stretch = ::open(stretch_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stretch, 0);
  enum From { kMemory, kPath, kDescriptor };
  ScriptedServer server([](int conn, const std::string&) { return writeAll(conn, kOk); });
  auto send = [&](From from) {
    net::Request request;
    request.method = "POST";
    request.url = server.url() + "/upload";
    request.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "multipart/form-data"}, {"User-Agent", "ua"}};
    // The path is the file name in all three variants so that the part headers agree. The content
    // is empty unless it comes from memory, so the other two can match only by reading the file.
    request.form = net::MultipartForm{"file", path, "application/octet-stream", from == kMemory ? content : "",
                                      "path", "/app/d/x"};
    if (from == kPath) request.form->file_path = path;
    if (from == kDescriptor) {
      request.form->file_fd = stretch;
      // Skips the 6 bytes of "before"; the size below stops the read ahead of "after".
      request.form->file_offset = 6;
      request.form->file_size = content.size();
    }
    std::uint64_t last_done = 0, last_total = 0;
    request.progress = [&](std::uint64_t done, std::uint64_t total) {
      last_done = done;
      last_total = total;
    };
    const auto response = net::Perform(request);
    EXPECT_TRUE(response.answered()) << response.failure_text;
    EXPECT_EQ(last_done, last_total);
    EXPECT_GT(last_total, content.size());  // the form's own figures to the end, not the short answer's
    return withoutBoundary(server.lastRequest());
  };
  const std::string in_memory = send(kMemory);
  EXPECT_NE(in_memory.find(content), std::string::npos);
  EXPECT_EQ(send(kPath), in_memory);
  EXPECT_EQ(send(kDescriptor), in_memory);
  EXPECT_EQ(send(kDescriptor), in_memory);  // the caller's descriptor is left as it was
  ::close(stretch);
  std::remove(stretch_path.c_str());

  net::Request missing;
  missing.method = "POST";
  missing.url = server.url() + "/upload";
  missing.form = net::MultipartForm{"file", "f", "application/octet-stream", "", "path", "/app/f"};
  missing.form->file_path = path + ".absent";
  // An unreadable file has to fail the request before any connection is made, so the server's
  // count must stay the same. The failure text names the path and the system's reason.
  const int accepted = server.accepted();
  const auto response = net::Perform(missing);
  EXPECT_EQ(response.failure, net::FailureKind::Other);
  EXPECT_EQ(response.failure_text, "open " + path + ".absent: No such file or directory");
  EXPECT_EQ(server.accepted(), accepted);
  std::remove(path.c_str());
}

// A failed connect is told apart by its errno: ENETUNREACH has its own kind, EHOSTUNREACH falls
// under Other. A timeout is told apart by how far the transfer got: no flag set gives
// ConnectTimeout, the first alone HeadersTimeout, both Other.
TEST(HttpFailure, CurlCodesMapOntoKinds) {
  struct Case {
    CURLcode code;
    long os_errno;
    net::TransferProgress progress;
    net::FailureKind kind;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, {}, net::FailureKind::HostNotFound},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, {}, net::FailureKind::ConnectionRefused},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, {}, net::FailureKind::NetworkUnreachable},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, {}, net::FailureKind::ConnectTimeout},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, {}, net::FailureKind::Other},
      {CURLE_OPERATION_TIMEDOUT, 0, {false, false}, net::FailureKind::ConnectTimeout},
      {CURLE_OPERATION_TIMEDOUT, 0, {true, false}, net::FailureKind::HeadersTimeout},
      {CURLE_OPERATION_TIMEDOUT, 0, {true, true}, net::FailureKind::Other},
      {CURLE_SSL_CACERT_BADFILE, 0, {}, net::FailureKind::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::ClassifyCurlFailure(c.code, c.os_errno, c.progress), c.kind) << c.code << " " << c.os_errno;
}

// Letters, digits and "-", "_", ".", "~" stay; any other byte becomes % and two upper-case hex
// digits, so a two-byte UTF-8 character gives two groups. A space turns into %20 and a plus into
// %2B, and an escaped slash keeps a name within one path segment. Both functions must agree on
// every row.
TEST(HttpEscape, PathSegmentsAndQueryValues) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain-Name_1.2~", "plain-Name_1.2~"},
      {"a b&c#d", "a%20b%26c%23d"},
      {"dir/file?x=1", "dir%2Ffile%3Fx%3D1"},
      {"100%+", "100%25%2B"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::EscapePathSegment(c.in), c.out);
    EXPECT_EQ(net::EscapeQueryValue(c.in), c.out);
  }
}

}  // namespace
