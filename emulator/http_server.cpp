/*
 * Serves HTTP/1.1, plain or over TLS, with one accept thread per listener and one thread per
 * connection. A connection's thread owns an io_context and turns asynchronous operations into
 * waits with a deadline. It then loops: read a request, log it, apply an injected fault or call
 * the handler, write the answer. An answer can also hang, stop halfway, come from a file or take
 * the connection over. Refusing shuts the listening socket and the open connections down while the
 * port stays reserved, and resuming binds the same port again.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util.h"

namespace emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Counted per listener, not for the whole process.
constexpr int kMaxConnections = 1024;
constexpr auto kHandshakeLimit = 10s;
constexpr auto kIdleLimit = 60s;          // between requests of a kept-alive connection
constexpr auto kRequestLimit = 300s;      // reading one request's body
constexpr auto kWriteLimit = 300s;
constexpr auto kHangLimit = 600s;         // a held connection ends at the latest then
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kInlineFileLimit = 64 * 1024;

// Runs one asynchronous operation on the connection's own context and waits for it.
template <class Start>
beast::error_code Await(asio::io_context& ioc, Start&& start) {
  beast::error_code result;
  // Operations that also report a byte count pass it as a further argument, which is dropped here.
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  // A context that ran out of work stays stopped. Without the restart, the second call would
  // return at once with an empty result, which looks like success.
  ioc.restart();
  ioc.run();
  return result;
}

// The answer's status for a request that could not be read; 0: no answer, just close.
int RefusalStatus(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  // Compares categories to catch the parser's remaining errors. A peer that closed between or
  // within messages is left out, and timeouts and socket errors belong to other categories, so
  // these get no answer.
  if (ec.category() == make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return 400;
  return 0;
}

HttpRequest ToRequest(http::request<http::string_body>& msg) {
  HttpRequest request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  // Split at the first question mark and before decoding, so an encoded one stays in the path.
  // "/a?x=1?y" gives the path "/a" and the query "x=1?y"; without a question mark the whole target
  // is the path.
  std::size_t q = request.target.find('?');
  request.raw_path = request.target.substr(0, q);
  request.path = PercentDecode(request.raw_path, false);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  for (const auto& field : msg) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // Moves the body out of the message, so a message can be converted only once.
  request.body = std::move(msg.body());
  request.keep_alive = msg.keep_alive();
  return request;
}

// Builds the head and any in-memory body. A file body is left to the caller.
std::string Serialize(const HttpResponse& r, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    (r.reason.empty() ? StandardReason(r.status) : r.reason) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  bool bodiless = r.takeover || r.status == 101 || r.status == 204 || r.status == 304 || r.status < 200;
  // HEAD answers carry the length too, though no body follows. A taken-over connection has no
  // length to announce.
  if (!bodiless) out += "Content-Length: " + std::to_string(r.body_size()) + "\r\n";
  if (!keep_alive && !r.takeover) out += "Connection: close\r\n";
  out += "\r\n";
  // A truncated body is announced in full but sent by half: of 100 bytes, 50 go out under a length
  // of 100.
  if (!bodiless && !r.head_only && !r.file) out += r.truncate ? r.body.substr(0, r.body.size() / 2) : r.body;
  return out;
}

// Sends a file body straight from disk, a piece at a time; false when the
// connection failed or the file no longer holds what was announced.
template <class Stream>
bool SendFileBody(asio::io_context& ioc, Stream& stream, const FileBody& file, std::uint64_t length) {
  auto& tcp = beast::get_lowest_layer(stream);
  // At most 1 MiB is held in memory, however large the file.
  std::vector<char> piece(std::min<std::uint64_t>(length, 1 << 20));
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t want = std::min<std::uint64_t>(piece.size(), length - at);
    // Reads at an explicit offset, so the descriptor's own position is neither used nor moved. A
    // result of 0 before the announced length means the file has become shorter.
    const ssize_t n = ::pread(file.fd, piece.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Renewed for each piece, so a big file may take longer in total than the limit as long as
    // every piece gets through.
    tcp.expires_after(kWriteLimit);
    auto ec = Await(ioc, [&](auto h) { asio::async_write(stream, asio::buffer(piece.data(), static_cast<std::size_t>(n)), h); });
    if (ec) return false;
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Reads a whole small file body onto `out`; false when the file no longer holds what was announced.
bool AppendFileBody(std::string& out, const FileBody& file, std::uint64_t length) {
  const std::size_t head = out.size();
  // On failure the added space is only partly filled, so the caller must not send the string.
  out.resize(head + length);
  for (std::uint64_t at = 0; at < length;) {
    const ssize_t n = ::pread(file.fd, out.data() + head + at, length - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

HttpResponse ErrorAnswer(int status) {
  return HttpResponse::Json(status, nlohmann::json({{"error", StandardReason(status)}}).dump());
}

// Gives a takeover callback the same interface for plain and TLS connections. It holds only
// references and must not outlive the ServeRequests call that creates it.
template <class Stream>
class Adapter : public RawStream {
 public:
  Adapter(asio::io_context& ioc, Stream& stream, beast::flat_buffer& buffer) : ioc_(ioc), stream_(stream), buffer_(buffer) {}
  asio::io_context& context() override { return ioc_; }
  std::string take_pending() override {
    // The parser may have read past the end of the request; those bytes belong to the new
    // protocol. They are removed from the buffer, so a second call returns nothing.
    std::string out = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return out;
  }
  void async_read_some(asio::mutable_buffer b, Handler h) override { stream_.async_read_some(b, std::move(h)); }
  void async_write(asio::const_buffer b, Handler h) override { asio::async_write(stream_, b, std::move(h)); }
  // Only ends the pending operations with an error. The socket stays open, so that ServeRequests
  // can still close it in an orderly way afterwards.
  void close() override { beast::get_lowest_layer(stream_).cancel(); }

 private:
  asio::io_context& ioc_;
  Stream& stream_;
  beast::flat_buffer& buffer_;
};

void HoldUntilPeerLeaves(asio::io_context& ioc, beast::tcp_stream& tcp) {
  // Set once, outside the loop, so a peer that keeps sending does not extend it. What it sends is
  // read and dropped.
  tcp.expires_after(kHangLimit);
  char sink[512];
  for (;;) {
    auto ec = Await(ioc, [&](auto h) { tcp.async_read_some(asio::buffer(sink), h); });
    if (ec) return;
  }
}

template <class Stream>
void GracefulClose(asio::io_context& ioc, Stream& stream) {
  auto& tcp = beast::get_lowest_layer(stream);
  if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
    // The TLS goodbye waits for the peer's, which may never come, hence the short limit.
    tcp.expires_after(2s);
    Await(ioc, [&](auto h) { stream.async_shutdown(h); });
  }
  beast::error_code ignored;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp.socket().close(ignored);
}

template <class Stream>
void ServeRequests(asio::io_context& ioc, Stream& stream, const ListenerConfig& config, std::uint64_t connection) {
  auto& tcp = beast::get_lowest_layer(stream);
  // Outlives the parser of each round, because it may already contain the beginning of the next
  // request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(config.body_limit);
    tcp.expires_after(kIdleLimit);
    auto ec = Await(ioc, [&](auto h) { http::async_read_header(stream, buffer, parser, h); });
    if (!ec) {
      auto& head = parser.get();
      // Such a client may hold its body back until it sees this interim answer, so it is sent
      // before the body is read.
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        tcp.expires_after(kWriteLimit);
        ec = Await(ioc, [&](auto h) { asio::async_write(stream, asio::buffer(kContinue), h); });
        if (ec) return;
      }
      // A request without a body is complete after its header, and there is nothing more to read.
      if (!parser.is_done()) {
        tcp.expires_after(kRequestLimit);
        ec = Await(ioc, [&](auto h) { http::async_read(stream, buffer, parser, h); });
      }
    }
    if (ec) {
      if (const int status = RefusalStatus(ec)) {
        std::string out = Serialize(ErrorAnswer(status), false);
        tcp.expires_after(5s);
        Await(ioc, [&](auto h) { asio::async_write(stream, asio::buffer(out), h); });
        GracefulClose(ioc, stream);
      }
      return;
    }

    HttpRequest request = ToRequest(parser.get());
    request.connection = connection;

    // Logged before the faults are applied, so requests that are held or given an injected answer
    // appear too.
    if (config.log) config.log->Add(request);
    HttpResponse response;
    std::optional<HttpResponse> injected;
    if (config.faults && config.faults->mode() == Faults::Mode::kHang) {
      HoldUntilPeerLeaves(ioc, tcp);
      return;
    }
    if (config.faults && (injected = config.faults->StatusFor(request.path))) {
      response = std::move(*injected);
    } else {
      try {
        response = config.handler(request);
      } catch (const std::exception& e) {
        response = HttpResponse::Json(500, nlohmann::json({{"error", e.what()}}).dump());
      }
    }
    if (response.hang) {
      HoldUntilPeerLeaves(ioc, tcp);
      return;
    }
    if (request.method == "HEAD") response.head_only = true;
    // A truncated answer cannot keep the connection, since the client would take the next answer
    // for the missing half.
    bool keep_alive = request.keep_alive && !response.close && !response.truncate;
    std::string out = Serialize(response, keep_alive);
    // What will really be sent: nothing for HEAD, and 500 bytes of a truncated 1000-byte file.
    const std::uint64_t file_length =
        !response.file || response.head_only ? 0 : response.truncate ? response.file->size / 2 : response.file->size;
    // A small file goes out with the head in one write: one record, one send.
    const bool file_inline = response.file && !response.head_only && file_length <= kInlineFileLimit;
    // Nothing has been sent yet, so on a failed read the connection closes without even a head.
    if (file_inline && !AppendFileBody(out, *response.file, file_length)) {
      beast::error_code ignored;
      tcp.socket().close(ignored);
      return;
    }
    tcp.expires_after(kWriteLimit);
    ec = Await(ioc, [&](auto h) { asio::async_write(stream, asio::buffer(out), h); });
    if (ec) return;
    if (response.file && !response.head_only && !file_inline) {
      const std::uint64_t length = file_length;
      // The head with its length is already out, so cutting the connection is the only way left to
      // signal the failure.
      if (!SendFileBody(ioc, stream, *response.file, length)) {
        beast::error_code ignored;
        tcp.socket().close(ignored);
        return;
      }
    }
    if (response.takeover) {
      // A taken-over session may be quiet for any length of time, so the deadline is lifted.
      tcp.expires_never();
      Adapter<Stream> adapter(ioc, stream, buffer);
      response.takeover(adapter);
      GracefulClose(ioc, stream);
      return;
    }
    if (!keep_alive) {
      if (response.truncate) {  // an abrupt end, as a broken download looks
        beast::error_code ignored;
        tcp.socket().close(ignored);
        return;
      }
      GracefulClose(ioc, stream);
      return;
    }
  }
}

}  // namespace

// Parses a request from memory under the same header limit as a connection. Returns 0 when it is
// complete, -1 when more bytes are needed, and otherwise the status to refuse it with. A head
// announcing 10 body bytes followed by only 4 gives -1.
int ParseRequest(std::string_view bytes, std::size_t body_limit, HttpRequest* out) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(body_limit);
  // Lets the parser go on into the body instead of stopping after the header.
  parser.eager(true);
  beast::error_code ec;
  while (!ec && !bytes.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) return -1;
    if (used == 0) break;
    bytes.remove_prefix(used);
  }
  if (ec) return RefusalStatus(ec) ? RefusalStatus(ec) : 400;
  if (!parser.is_done()) return -1;
  *out = ToRequest(parser.get());
  return 0;
}

Listener::Listener(ListenerConfig config) : config_(std::move(config)) {}

Listener::~Listener() {
  // Must come before the join, because the accept loop ends only when its socket is shut down.
  Refuse();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

namespace {

// A loopback socket bound to `port`. SO_REUSEPORT lets a refusing listener keep its port
// bound by a socket that does not listen while the listening one goes and comes back.
int BoundSocket(int port, std::string* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("socket: ") + ErrnoText(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *err = ErrnoText(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string Listener::Bind(int port) {
  std::string err;
  int fd = BoundSocket(port, &err);
  if (fd >= 0 && ::listen(fd, 512) != 0) {
    err = ErrnoText(errno);
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return config_.name + " port " + std::to_string(port) + ": " + err;
  sockaddr_in addr{};
  // Asks for the port really bound, which differs from the argument when that is 0. Resume and the
  // reserving socket depend on it.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // After a refusal the old loop has ended or is about to. It must be joined, because assigning
  // over a joinable std::thread terminates the program.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    listen_fd_ = fd;
    // Given up only now that the new socket is listening, so the port is held without a gap.
    if (reserve_fd_ >= 0) ::close(reserve_fd_);
    reserve_fd_ = -1;
  }
  accept_thread_ = std::thread([this, fd] { AcceptLoop(fd); });
  return {};
}

std::string Listener::Open(int port) { return Bind(port); }

std::string Listener::Resume() {
  {
    std::lock_guard lock(mu_);
    if (listen_fd_ >= 0) return {};
  }
  return Bind(port_);
}

bool Listener::refusing() const {
  std::lock_guard lock(mu_);
  return listen_fd_ < 0;
}

void Listener::Refuse() {
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) {
    // Held before the listener goes, so no other process on this machine is handed the port
    // meanwhile: its clients would reach that process instead of being refused.
    std::string ignored;
    if (reserve_fd_ < 0) reserve_fd_ = BoundSocket(port_, &ignored);
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accept loop, which closes it
    listen_fd_ = -1;
  }
  // Also done when already refusing. The descriptors are only shut down, which wakes their
  // threads; closing them is left to those threads.
  for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
}

// Owns the listening descriptor and closes it on the way out.
void Listener::AcceptLoop(int fd) {
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // When descriptors or memory run out, the connection stays queued and accept would fail
      // again immediately, so the loop pauses. It goes on only while this is still the current
      // listening socket.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(mu_);
        if (listen_fd_ == fd) continue;
      }
      break;
    }
    // Beyond the limit a client is accepted and closed straight away rather than left waiting in
    // the queue.
    if (active_.load() >= kMaxConnections) {
      ::close(conn);
      continue;
    }
    int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Track(conn, true);
    active_++;
    std::thread([this, conn] {
      Serve(conn);
      active_--;
    }).detach();
  }
  ::close(fd);
}

void Listener::Track(int fd, bool add) {
  std::lock_guard lock(mu_);
  if (add) connections_.insert(fd);
  else connections_.erase(fd);
}

void Listener::Serve(int fd) {
  const std::uint64_t connection = ++connections_served_;
  asio::io_context ioc;
  beast::error_code ec;
  try {
    if (config_.tls) {
      beast::ssl_stream<beast::tcp_stream> stream(ioc, *config_.tls);
      auto& tcp = beast::get_lowest_layer(stream);
      tcp.socket().assign(asio::ip::tcp::v4(), fd, ec);
      // The TCP connection is accepted, but the TLS handshake is never answered. This mode has no
      // effect on a listener without TLS.
      if (config_.faults && config_.faults->mode() == Faults::Mode::kHangHandshake) {
        HoldUntilPeerLeaves(ioc, tcp);
      } else {
        tcp.expires_after(kHandshakeLimit);
        ec = Await(ioc, [&](auto h) { stream.async_handshake(asio::ssl::stream_base::server, h); });
        if (!ec) ServeRequests(ioc, stream, config_, connection);
      }
      Track(fd, false);
      tcp.socket().close(ec);
    } else {
      beast::tcp_stream stream(ioc);
      stream.socket().assign(asio::ip::tcp::v4(), fd, ec);
      ServeRequests(ioc, stream, config_, connection);
      Track(fd, false);
      stream.socket().close(ec);
    }
  } catch (const std::exception&) {
    Track(fd, false);
  }
}

}  // namespace emulator
