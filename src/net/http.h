#pragma once
// The one HTTP layer of the program, over libcurl. Callers describe a request;
// the layer reports either an answer (status, body) or a failure kind, and each
// caller maps kinds onto its own texts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

enum class FailureKind {
  None,                 // an answer arrived
  HostNotFound,         // the name does not resolve
  ConnectionRefused,
  ConnectTimeout,       // the connect limit ran out
  HeadersTimeout,       // the overall limit ran out before the answer's headers
  TlsHandshakeTimeout,
  NetworkUnreachable,
  Other,                // anything else; see Response::failure_text
};

struct Header {
  std::string name;
  std::string value;
};

// One file part and one field part, in that order; the boundary is the layer's.
struct MultipartForm {
  std::string file_field;     // e.g. "file"
  std::string file_name;      // sent exactly as given
  std::string content_type;   // e.g. "application/octet-stream"
  std::string file_content;
  std::string field_name;     // e.g. "path"
  std::string field_value;
  // When set, the file part's content is read from this file while the form goes
  // out (file_content is then unused), so the file is never held in memory.
  std::string file_path{};
  // When not -1, the file part is read the same way from this open descriptor instead:
  // `file_size` bytes from `file_offset` on (the caller keeps it open until Perform returns).
  int file_fd = -1;
  std::uint64_t file_offset = 0;
  std::uint64_t file_size = 0;
};

struct Limits {  // zero means no limit
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds tls_handshake{0};
  std::chrono::milliseconds total{0};
  // No byte sent or received for this long: the transfer has stalled. Long
  // transfers use this in place of an overall limit.
  std::chrono::milliseconds stall{0};
  // Fewer than `min_bytes` sent and received within any `rate_window`: a trickle
  // that the stall limit alone would let run for ever.
  std::uint64_t min_bytes = 0;
  std::chrono::milliseconds rate_window{0};
};

// What a request gets unless its caller chooses: 5 s to connect, 5 s for the TLS
// handshake, 60 s without a byte, a minute overall, at least 1 KiB a minute.
Limits DefaultLimits();
// The defaults without the overall limit, for file transfers, which may take long
// but must keep moving.
Limits TransferLimits();
// Replaces the defaults for requests formed afterwards, so tests need not wait.
void SetDefaultLimitsForTesting(const Limits& limits);

// A document answer (not a file) larger than this is refused, never read whole.
inline constexpr std::uint64_t kMaxAnswerBody = std::uint64_t{64} << 20;

// While one lives, every request of this thread is over by its end, whatever its
// own limits (a Tab completion must not freeze the line it completes).
class ScopedDeadline {
 public:
  explicit ScopedDeadline(std::chrono::milliseconds limit);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};
bool DeadlineActive();

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;        // sent in this order
  std::optional<std::string> body;    // nullopt: no body at all
  // When set, the layer writes the form and announces its boundary: a caller's
  // header "Content-Type: multipart/form-data" gets "; boundary=..." in its place
  // (so peers that expect a header order get it); without one, it is sent first.
  std::optional<MultipartForm> form;
  Limits limits = DefaultLimits();
  bool no_proxy = false;
  // When set, body bytes go here instead of Response::body; returning false aborts.
  std::function<bool(std::string_view chunk)> body_sink;
  // Without a sink the body is held in memory; a larger one fails the request.
  std::uint64_t max_body = kMaxAnswerBody;
  // When set, told the final status once the headers are in, before any body byte.
  std::function<void(long status)> on_status;
  // When set, told the answer's announced body length before its first bytes arrive.
  std::function<void(std::uint64_t length)> body_size;
  // Called now and then with bytes done and expected (0 when unknown): those of the
  // request body while it goes out, then those of the answer.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // When set, asked now and then (a few times a second at least); true ends the request
  // at once with Response::cancelled.
  std::function<bool()> cancelled;
};

struct Response {
  FailureKind failure = FailureKind::None;
  std::string failure_text;   // the transport's description when failure != None
  long status = 0;
  std::string status_line;    // e.g. "HTTP/1.1 404 Not Found"
  std::vector<Header> headers;
  std::string body;
  bool cancelled = false;     // ended by Request::cancelled (failure is Other)
  bool answered() const { return failure == FailureKind::None; }
  std::string header(std::string_view name) const;  // case-insensitive, "" when absent
};

// The words a user sees for a kind; empty for None and Other, whose words are the
// transport's own (Response::failure_text).
std::string_view FailureKindText(FailureKind kind);
// The words for a request that got no answer: its kind's, else the transport's own.
std::string FailureText(const Response& response);

// Thread-safe. Connections are kept alive between requests and reused by later
// ones to the same host.
Response Perform(const Request& request);

// How many connections this process has opened so far.
std::uint64_t ConnectionsOpened();

// Percent-encoding of one path segment ("/" encoded too) and of a query value.
std::string EscapePathSegment(std::string_view text);
std::string EscapeQueryValue(std::string_view text);

}  // namespace net
