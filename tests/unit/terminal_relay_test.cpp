// The session relay between local descriptors and a taken-over engine connection,
// and the local terminal's raw mode around it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include "terminal/engine_client.h"
#include "terminal/raw_mode.h"
#include "terminal/relay.h"
#include "terminal_peer.h"

namespace {
using namespace terminaltest;
using namespace std::chrono_literals;

// One set serves the whole test program run; `attach` trusts the same CA that signed the
// certificate `shellPeer` presents.
const Certificates& certs() {
  static Certificates c;
  return c;
}

// The blank line at the end closes the headers. Whatever a test appends to this text is already
// raw session output, sent in the same write.
const std::string kUpgraded =
    "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
    "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";

// Reads what the client sends until it half-closes its side.
std::string readToEnd(Stream& s) {
  std::string got;
  char buf[4096];
  for (;;) {
    // A read can deliver bytes together with an error, so the bytes are appended before the error
    // is looked at. Any error counts as the end here, not just an orderly close.
    boost::system::error_code ec;
    const size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) return got;
  }
}

// A peer that takes the exec start over and then runs `session` on the raw stream.
TlsPeer shellPeer(std::function<void(Stream&)> session) {
  // `session` is captured by value because it runs on the peer's thread after this function has
  // returned. What it refers to itself must outlive the peer.
  return TlsPeer(certs().cert, certs().key, [session](Stream& s) {
    boost::beast::flat_buffer buf;
    ReadRequest(s, buf);
    session(s);
  });
}

// The client object is gone when this returns, so the connection has to work without it. On
// failure the EXPECTs report it but the test goes on.
std::unique_ptr<terminal::HijackedConnection> attach(const TlsPeer& peer) {
  auto client = terminal::EngineClient::Create(peer.host(), certs().ca);
  EXPECT_EQ(client.err, "");
  auto conn = client.value.ExecStart("ex1", terminal::ExecConfig{});
  EXPECT_EQ(conn.err, "");
  return std::move(conn.value);
}

// A descriptor of -1 means closed. Both close functions can therefore be called again, and the
// destructor can follow a test that closed one end early to signal the end of input.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
  // The pipe is blocking, so text larger than its capacity waits here until someone reads; such
  // input has to be fed from another thread.
  void put(const std::string& s) const { ASSERT_EQ(write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  std::string drain() const {  // what is readable now, without waiting
    std::string out;
    char buf[4096];
    pollfd p{r, POLLIN, 0};
    // With a zero timeout, poll stops the loop once the pipe is empty, even if the write end is
    // still open.
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = read(r, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST(Relay, CopiesBothWaysAndHalfClosesAtTheEndOfInput) {
  struct Row {
    std::string name, first_output, input, want_output;
  };
  // The length is explicit because a NUL sits in the middle and would end the string early. The 22
  // bytes also take in the literal's terminating NUL.
  const std::string binary("\x1b[1mbold\x1b[0m\r\n\0\xff tail", 22);
  // 200000 bytes exceed the usual 64 KiB pipe buffer on Linux, so that row needs several rounds of
  // reading and writing in both directions.
  for (const Row& row : std::vector<Row>{
           {"output with the answer's headers, unchanged", binary, "echo hello\n", binary + "[echo hello\n]"},
           {"no input at all", "$ ", "", "$ []"},
           {"large input", "", std::string(200000, 'k'), "[" + std::string(200000, 'k') + "]"},
       }) {
    // The peer answers what it read only after the client's end of input: the TLS session outlives the half-close.
    auto peer = shellPeer([&](Stream& s) {
      // This output may arrive in the same read as the headers and land in the connection's
      // pending bytes. The relay must write those out first.
      WriteRaw(s, kUpgraded + row.first_output);
      const std::string input = readToEnd(s);
      WriteRaw(s, "[" + input + "]");
      boost::system::error_code ec;
      s.shutdown(ec);
    });
    auto conn = attach(peer);
    Pipe in, out;
    std::thread feeder([&] {
      if (!row.input.empty()) in.put(row.input);
      in.closeWrite();
    });
    std::string output;
    // The output is drained while the relay runs; otherwise the large row would fill the pipe and
    // the relay would block in its write.
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(out.r, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    });
    const Error err = terminal::holdHijackedConnection({in.r, nullptr, out.w}, *conn);
    // The reader's loop ends only when the write end is closed, so this must come before joining
    // it.
    out.closeWrite();
    feeder.join();
    reader.join();
    EXPECT_EQ(err, "") << row.name;
    EXPECT_EQ(output, row.want_output) << row.name;
  }
}

TEST(Relay, StopsWithoutTakingInputOnceTheRemoteSideEnds) {
  auto peer = shellPeer([](Stream& s) {
    WriteRaw(s, kUpgraded + "logout\r\n");
    boost::system::error_code ec;
    s.shutdown(ec);  // the remote shell exited
  });
  auto conn = attach(peer);
  // The write end of `in` stays open and empty, so the relay can return only because the remote
  // side ended.
  Pipe in, out;
  const Error err = terminal::holdHijackedConnection({in.r, nullptr, out.w}, *conn);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out.drain(), "logout\r\n");
  // The next command typed belongs to whoever reads the input next.
  in.put("help\n");
  // Finding the text still in the pipe shows that the relay left no reader behind that would
  // swallow it.
  EXPECT_EQ(in.drain(), "help\n");
}

TEST(Relay, SendsWhatStdioAlreadyBufferedFirst) {
  auto peer = shellPeer([](Stream& s) {
    WriteRaw(s, kUpgraded);
    WriteRaw(s, readToEnd(s));
    boost::system::error_code ec;
    s.shutdown(ec);
  });
  auto conn = attach(peer);
  Pipe in, out;
  in.put("connect box\nls /app\nexit\n");
  in.closeWrite();
  // The duplicate gives `file` its own descriptor, so fclose and the Pipe destructor do not close
  // the same one twice.
  FILE* file = fdopen(dup(in.r), "r");
  ASSERT_NE(file, nullptr);
  char line[64];
  // All the input is already in the pipe, so stdio takes it in one read. The two later lines then
  // exist only in the buffer of `file`, and a relay reading just the descriptor would miss them.
  ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);  // a prompt's answer, the rest stays buffered
  EXPECT_STREQ(line, "connect box\n");
  const Error err = terminal::holdHijackedConnection({fileno(file), file, out.w}, *conn);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out.drain(), "ls /app\nexit\n");
  std::fclose(file);
}

TEST(Relay, ABrokenConnectionIsAnError) {
  auto peer = shellPeer([](Stream& s) {
    WriteRaw(s, kUpgraded + "partial");
    Reset(s);
  });
  auto conn = attach(peer);
  Pipe in, out;
  const Error err = terminal::holdHijackedConnection({in.r, nullptr, out.w}, *conn);
  EXPECT_EQ(err, "Connection reset by peer");
  // Bytes that arrived before the reset must still reach the output, although the session ends in
  // an error.
  EXPECT_EQ(out.drain(), "partial");
}

TEST(RawMode, RawSettingsClearExactlyTheLineDiscipline) {
  termios all{};
  // With every bit set, a flag that is cleared by mistake shows up as clearly as one that is
  // missed.
  std::memset(&all, 0xff, sizeof all);
  const termios raw = terminal::RawSettings(all);
  EXPECT_EQ(raw.c_iflag, all.c_iflag & ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                                                   ICRNL | IXON));
  EXPECT_EQ(raw.c_oflag, all.c_oflag & ~static_cast<tcflag_t>(OPOST));
  EXPECT_EQ(raw.c_lflag, all.c_lflag & ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
  EXPECT_EQ(raw.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  // Starting from all zeros shows that CS8 is actively set and that no other control flag is
  // added.
  const termios none = terminal::RawSettings(termios{});
  EXPECT_EQ(none.c_cflag, static_cast<tcflag_t>(CS8));
}

// Compares flags and control characters field by field; padding and line speeds are left out, so
// they cannot cause a mismatch.
bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(RawMode, TerminalIsRawDuringTheSessionAndRestoredAfter) {
  struct Row {
    const char* noraw;  // null: unset
    std::string typed;  // what the peer waits for
    bool raw;
  };
  // An empty NORAW counts like an unset one. With `1` the terminal stays in line mode, so the peer
  // needs `x` and a line end, two bytes, before it answers.
  for (const Row& row : std::vector<Row>{{nullptr, "x", true}, {"", "x", true}, {"1", "x\n", false}}) {
    if (row.noraw) setenv("NORAW", row.noraw, 1); else unsetenv("NORAW");
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    tcgetattr(slave, &before);
    auto peer = shellPeer([&](Stream& s) {
      WriteRaw(s, kUpgraded);
      std::string got;
      char c;
      while (got.size() < row.typed.size() && s.read_some(asio::buffer(&c, 1)) == 1) got += c;
      WriteRaw(s, "got " + std::to_string(got.size()));
      boost::system::error_code ec;
      s.shutdown(ec);
    });
    auto conn = attach(peer);
    Pipe out;
    // The relay runs on its own thread so that this one can watch the terminal's settings and type
    // into it.
    auto session = std::async(std::launch::async,
                              [&] { return terminal::holdHijackedConnection({slave, nullptr, out.w}, *conn); });
    // A raw terminal hands over one key without a line end; a cooked one needs the line.
    termios during{};
    // Waits up to 200 times 10 ms, about two seconds, for ICANON to be cleared. The line-mode row
    // leaves after one look, as no change is expected.
    for (int i = 0; i < 200; ++i) {
      tcgetattr(slave, &during);
      if (!row.raw || !(during.c_lflag & ICANON)) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(sameSettings(during, terminal::RawSettings(before)), row.raw);
    EXPECT_EQ(sameSettings(during, before), !row.raw);
    // Writing to the master side acts as typing at the terminal whose slave side the relay reads.
    ASSERT_EQ(write(master, row.typed.data(), row.typed.size()), static_cast<ssize_t>(row.typed.size()));
    ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(session.get(), "");
    EXPECT_EQ(out.drain(), "got " + std::to_string(row.typed.size()));
    termios after{};
    tcgetattr(slave, &after);
    EXPECT_TRUE(sameSettings(after, before));
    close(master);
    close(slave);
  }
  unsetenv("NORAW");
}

}  // namespace
