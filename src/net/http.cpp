/*
 * Runs one HTTP request per call on libcurl's multi interface. Perform cuts the limits to the
 * thread's deadline, builds the header lines and body, sets the options and then loops between
 * libcurl's work and its own checks for cancellation and time limits. The callbacks run inside
 * that loop on the caller's thread and leave what they saw in one Transfer, which the limit checks
 * and the failure texts read. Libcurl holds plain pointers to the Transfer, the header list and
 * the body, so these must stay in place until the transfer ends. A limit or cancellation noticed
 * here takes precedence over libcurl's own result.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "frontend/error.h"
#include "frontend/mutex.h"
#include "net/failure.h"
#include "net/form.h"
#include "net/pool.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Libcurl's global setup has to finish before other calls into it; threads that arrive together
// wait here until the first one is through.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The limits are handed out and replaced as whole copies, so no reader sees half of an update.
struct DefaultLimitsStore {
  frontend::Mutex mu;  // a leaf: only copied in or out under it
  Limits limits GUARDED_BY(mu){milliseconds(5000), milliseconds(5000), milliseconds(60000), milliseconds(60000), 1024,
                               milliseconds(60000)};
};

// Built on first use, so code that runs during static initialisation can ask for the limits too.
DefaultLimitsStore& defaults() {
  static DefaultLimitsStore store;
  return store;
}

// The sizes are compared first because std::equal takes its length from a alone and would read
// past a shorter b. The casts keep tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A CR or LF inside a name or value would end the header line early and begin another one, so
// buildRequest refuses such fields.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The form's file part read from its file while the request goes out.
struct FormStream {
  FormFrame frame;
  std::string path;
  // Owned: the destructor closes it. The object is therefore built in place with emplace, as a
  // copy would close the same descriptor twice.
  int fd = -1;
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;  // within the whole body
  std::uint64_t file_start = 0;  // where the part's bytes begin in the file
  // Set by onRead when the file fails it; transportFailure prefers this to libcurl's plain report
  // of an aborted read.
  std::string error;
  ~FormStream() {
    if (fd >= 0) ::close(fd);
  }
  // The length announced to the server. With a head of 200 bytes, a file part of 1000 and a tail
  // of 100 it is 1300: offsets 0 to 199 are head, 200 to 1199 file and 1200 to 1299 tail.
  std::uint64_t total() const { return frame.head.size() + file_size + frame.tail.size(); }
};

// Large bodies (a mounted file is fetched whole) arrive in fewer, larger pieces.
constexpr long kReceiveBuffer = 512L * 1024;
// An announced length is trusted this far for the buffer; beyond it the body grows as it comes.
constexpr curl_off_t kMaxReserve = curl_off_t{64} << 20;

// What the callbacks and the loop know about one request. The pointers are borrowed from Perform's
// frame, and no lock is needed because everything runs on one thread.
struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  FormStream* stream = nullptr;
  // Set at the end of the final header block; from then on a timeout counts as one of the body,
  // not of the headers.
  bool headers_done = false;
  bool in_headers = false;
  bool ready = false;  // the connection is up (TLS included) and the request goes out
  // Libcurl reports only a write error when onBody stops it; this flag and the next say which
  // reason it was.
  bool sink_refused = false;
  bool too_large = false;
  bool body_started = false;
  CURL* easy = nullptr;
  bool sending = false;  // request body bytes still to go
  // The silence limit counts from here. Headers, body bytes, changed counters and each completed
  // connection step move it forward.
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_up = 0;
  curl_off_t last_down = 0;
  std::vector<curl_socket_t> sockets;  // opened by this request
};

// The request opens its own sockets so that it sees when the TCP connection is up,
// before the TLS handshake begins (libcurl tells only when both are done).
curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const curl_socket_t fd = OpenCountedSocket(address);
  if (fd != CURL_SOCKET_BAD) t->sockets.push_back(fd);
  return fd;
}

// While a connect is still in progress getpeername fails, so one success means that TCP is up.
// There may be several sockets when libcurl tries more than one address. A reused connection opens
// none, and then Transfer::ready has to tell.
bool anyConnected(const Transfer& t) {
  for (curl_socket_t fd : t.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// Libcurl hands over one complete header line per call, and returning anything but n would abort
// the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->response->status_line = std::string(line);
    // Each status line starts a new block, so the headers of an interim answer do not mix with
    // those of the final one.
    t->response->headers.clear();
    t->in_headers = true;
  } else if (line.empty()) {
    // A 1xx interim answer is followed by the real one; only a final block counts.
    const auto sp = t->response->status_line.find(' ');
    // Looks at the first digit after the first space: "HTTP/1.1 103 Early Hints" is interim,
    // "HTTP/1.1 200 OK" is not. A line ending in that space is still a valid position for compare,
    // and counts as final.
    const bool interim = sp != std::string::npos && t->response->status_line.compare(sp + 1, 1, "1") == 0;
    if (t->in_headers && !interim) t->headers_done = true;
    t->in_headers = false;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Repeated names are kept as separate entries in the order they arrived.
    t->response->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return n;
}

// A return value other than n makes libcurl end the transfer with a write error, which is how a
// refusing sink or an oversized body stops it.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  if (!t->body_started) {
    // The first piece of body triggers on_status, so the caller learns the status before its sink
    // gets data. An answer without a body does not reach this point.
    t->body_started = true;
    if (t->request->on_status) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->request->on_status(status);
    }
    // Knowing the length up front spares a large body its regrowth copies.
    curl_off_t length = -1;
    // The length is -1 when the server did not announce one. A caller with body_size is told the
    // length, and memory is reserved only if there is neither that callback nor a sink.
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      if (t->request->body_size) {
        t->request->body_size(static_cast<std::uint64_t>(length));
      } else if (!t->request->body_sink) {
        t->response->body.reserve(static_cast<size_t>(std::min<curl_off_t>(length, kMaxReserve)));
      }
    }
  }
  if (t->request->body_sink) {
    if (!t->request->body_sink(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
  } else {
    // Checked before appending, so the stored body never passes the limit; 0 means no limit. With
    // a limit of 100 and 90 bytes held, 10 more are accepted and 11 are refused. A sink receives
    // its data without this check.
    const std::uint64_t limit = t->request->max_body;
    if (limit > 0 && t->response->body.size() + n > limit) {
      t->too_large = true;
      return 0;
    }
    t->response->body.append(data, n);
  }
  return n;
}

// Fills libcurl's buffer from head, file and tail in turn, with s.offset alone deciding which part
// is next. One call may cross from one part into another, and a return of 0 tells libcurl that the
// body is complete.
size_t onRead(char* out, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  FormStream& s = *t->stream;
  const std::uint64_t head = s.frame.head.size();
  const std::uint64_t file_end = head + s.file_size;
  size_t room = size * count;
  size_t done = 0;
  // Copies as much of one in-memory part as fits, starting at position at within that part, and
  // advances the shared offset.
  auto copy = [&](const std::string& from, std::uint64_t at) {
    const size_t n = std::min<std::uint64_t>(room, from.size() - at);
    std::memcpy(out + done, from.data() + at, n);
    done += n;
    room -= n;
    s.offset += n;
  };
  while (room > 0 && s.offset < s.total()) {
    if (s.offset < head) {
      copy(s.frame.head, s.offset);
    } else if (s.offset < file_end) {
      const std::uint64_t at = s.offset - head;
      const size_t want = std::min<std::uint64_t>(room, s.file_size - at);
      // Reading at an explicit position leaves the descriptor's own position alone. A duplicated
      // descriptor shares that position with the caller's, and onSeek can rewind by changing the
      // offset only. A short read is fine, since the loop asks for the rest.
      const ssize_t n = ::pread(s.fd, out + done, want, static_cast<off_t>(s.file_start + at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The length is already announced: a file that shrank cannot be sent whole.
        s.error = "read " + s.path + ": " + (n < 0 ? ErrnoText(errno) : "the file shrank while it was sent");
        return CURL_READFUNC_ABORT;
      }
      done += static_cast<size_t>(n);
      room -= static_cast<size_t>(n);
      s.offset += static_cast<std::uint64_t>(n);
    } else {
      copy(s.frame.tail, s.offset - file_end);
    }
  }
  // The empty read at the end is no activity and must not extend the silence limit.
  if (done > 0) t->last_activity = Clock::now();
  return done;
}

// A request resent on a fresh connection (the kept-alive one had gone) starts over.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // The offset may equal the total, which means nothing is left to send. A body held in memory
  // needs no such callback, because libcurl has all of it at hand.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->stream->total())
    return CURL_SEEKFUNC_CANTSEEK;
  t->stream->offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Libcurl calls this even when nothing has moved, so only a changed counter counts as activity.
  // The two saved values also feed the rate check in LimitWatch.
  if (ulnow != t->last_up || dlnow != t->last_down) {
    t->last_activity = Clock::now();
    t->last_up = ulnow;
    t->last_down = dlnow;
  }
  // Lets the silence limit say whether it struck while the request was still going out or while
  // waiting for the answer.
  t->sending = ultotal > 0 && ulnow < ultotal;
  if (!t->request->progress) return 0;
  // An upload's progress is the request body going out, not its short answer.
  if (ultotal > 0) {
    t->request->progress(static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal));
    return 0;
  }
  t->request->progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal));
  return 0;
}

// Libcurl calls this once the connection can be used, a kept-alive one included, and just before
// it sends the request.
int onReady(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->ready = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

CURLcode onSslContext(CURL*, void* ssl_ctx, void*) {
  UseTrustedCertificates(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// Whole seconds are written as such: 5000 ms gives "5 s", 1500 ms gives "1500 ms".
std::string duration(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

Limits DefaultLimits() {
  DefaultLimitsStore& d = defaults();
  frontend::MutexLock lock(d.mu);
  return d.limits;
}

// Empty while no ScopedDeadline is alive. It belongs to one thread, so work handed to another
// thread is not bound by it.
thread_local std::optional<Clock::time_point> t_deadline;

// A nested scope can only shorten the time. If the outer one ends in 5 s, an inner limit of 10 s
// still ends in 5 s, while one of 2 s ends in 2 s.
ScopedDeadline::ScopedDeadline(milliseconds limit) : previous_(t_deadline) {
  const auto end = Clock::now() + limit;
  t_deadline = previous_ && *previous_ < end ? *previous_ : end;
}
// Puts the enclosing deadline back, so scopes must end in reverse order on the thread that began
// them.
ScopedDeadline::~ScopedDeadline() { t_deadline = previous_; }
bool DeadlineActive() { return t_deadline.has_value(); }

Limits TransferLimits() {
  Limits limits = DefaultLimits();
  // Zero switches the overall limit off, for transfers whose length cannot be foreseen. The other
  // limits stay, and a deadline on the thread still applies.
  limits.total = milliseconds(0);
  return limits;
}

// Limits already copied out keep their old values; only later calls to DefaultLimits see the new
// ones.
void SetDefaultLimitsForTesting(const Limits& limits) {
  DefaultLimitsStore& d = defaults();
  frontend::MutexLock lock(d.mu);
  d.limits = limits;
}

FailureKind ClassifyCurlFailure(int curl_code, long os_errno, const TransferProgress& progress) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK:
      return FailureKind::None;
    case CURLE_COULDNT_RESOLVE_HOST:
      return FailureKind::HostNotFound;
    case CURLE_COULDNT_CONNECT:
      // Libcurl has one code for every failed connect, so the system's error number tells the
      // cases apart.
      if (os_errno == ECONNREFUSED) return FailureKind::ConnectionRefused;
      if (os_errno == ENETUNREACH) return FailureKind::NetworkUnreachable;
      if (os_errno == ETIMEDOUT) return FailureKind::ConnectTimeout;
      return FailureKind::Other;
    case CURLE_OPERATION_TIMEDOUT:
      // A timeout is named after the furthest step reached. One that strikes during the TLS
      // handshake counts as HeadersTimeout here; TlsHandshakeTimeout comes from LimitWatch, which
      // sees the two steps separately.
      if (!progress.tcp_connected) return FailureKind::ConnectTimeout;
      if (!progress.headers_received) return FailureKind::HeadersTimeout;
      return FailureKind::Other;
    default:
      return FailureKind::Other;
  }
}

std::string_view FailureKindText(FailureKind kind) {
  switch (kind) {
    case FailureKind::HostNotFound: return "Host not found";
    case FailureKind::ConnectionRefused: return "Connection Refused";
    case FailureKind::ConnectTimeout: return "TCP Timeout";
    case FailureKind::HeadersTimeout: return "Client Timeout";
    case FailureKind::TlsHandshakeTimeout: return "TLS Handshake Timeout";
    case FailureKind::NetworkUnreachable: return "Network Unreachable";
    case FailureKind::None:
    case FailureKind::Other: break;
  }
  return "";
}

std::string FailureText(const Response& response) {
  // The fixed words win over the detail: a HeadersTimeout reads "Client Timeout" even though
  // failure_text names the limit that ran out.
  if (const std::string_view words = FailureKindText(response.failure); !words.empty()) return std::string(words);
  return response.failure_text.empty() ? std::string("request failed") : response.failure_text;
}

// Names match regardless of case and the first match wins; further fields of the same name have to
// be read from headers.
std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return "";
}

namespace {

// A failure the layer finds itself, before or instead of libcurl's.
struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string text;
};

// The request's limits, the overall one cut to the thread's deadline when that comes first.
struct EffectiveLimits {
  Limits limits;
  bool deadline_binds = false;  // the overall limit is the caller's deadline
};

std::optional<EffectiveLimits> effectiveLimits(const Request& request) {
  EffectiveLimits out{request.limits};
  if (t_deadline) {
    // The cast drops fractions, so 0.9 ms left becomes 0 and is treated as no time at all. It must
    // not be passed on, since a total of 0 would mean no limit.
    const auto left = std::chrono::duration_cast<milliseconds>(*t_deadline - Clock::now());
    if (left <= milliseconds(0)) return std::nullopt;
    // With a total of 60 s and 5 s left, the total becomes 5 s and the failure text later blames
    // the caller's time. A total of 0 gives way to any deadline.
    if (out.limits.total.count() == 0 || left < out.limits.total) {
      out.limits.total = left;
      out.deadline_binds = true;
    }
  }
  return out;
}

// What goes out: the header lines in their order and the body, held in memory or
// streamed from the form's file.
struct Outgoing {
  // Libcurl does not copy this list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, curl_slist_free_all};
  std::string form_body;
  // Points to form_body or into the caller's Request, so this object must not be moved once
  // buildRequest has filled it.
  const std::string* body = nullptr;
  std::optional<FormStream> stream;

  void add(const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    // Appending to a non-empty list returns the same head. Ownership is given up first, because
    // reset would otherwise free the list it has just been handed.
    headers.release();
    headers.reset(list);
  }
  // An empty body still counts as one, as the pointer is set.
  bool has_body() const { return body || stream; }
};

// Headers in the caller's order; a form announces its boundary first.
std::optional<Failure> buildRequest(const Request& request, Outgoing& out) {
  // Checked before a file is opened, so a bad header costs nothing to undo.
  for (const auto& h : request.headers)
    if (hasLineBreak(h.name) || hasLineBreak(h.value) || h.name.empty())
      return Failure{FailureKind::Other, "invalid header field \"" + h.name + "\""};

  std::string form_content_type;
  // A form's content has three possible sources, tried in this order: an open descriptor, a path,
  // then bytes in memory.
  if (request.form && request.form->file_fd >= 0) {
    const std::string boundary = RandomBoundary();
    FormStream& stream = out.stream.emplace();
    stream.path = request.form->file_name;
    stream.frame = FrameForm(*request.form, boundary);
    // The stream closes its descriptor itself, so it takes a duplicate and leaves the caller's
    // open. The duplicate is not inherited by programs the process starts.
    stream.fd = ::fcntl(request.form->file_fd, F_DUPFD_CLOEXEC, 0);
    if (stream.fd < 0) return Failure{FailureKind::Other, "read " + stream.path + ": " + ErrnoText(errno)};
    // The caller names the slice to send: offset 4096 and size 1000 send file bytes 4096 to 5095.
    stream.file_start = request.form->file_offset;
    stream.file_size = request.form->file_size;
    form_content_type = "Content-Type: multipart/form-data; boundary=" + boundary;
  } else if (request.form && !request.form->file_path.empty()) {
    // Sixty random hex digits: a file's content cannot be scanned before it is
    // sent, and a collision is out of reach.
    const std::string boundary = RandomBoundary();
    FormStream& stream = out.stream.emplace();
    stream.path = request.form->file_path;
    stream.frame = FrameForm(*request.form, boundary);
    stream.fd = ::open(stream.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (stream.fd < 0) return Failure{FailureKind::Other, "open " + stream.path + ": " + ErrnoText(errno)};
    struct stat st {};
    if (::fstat(stream.fd, &st) != 0)
      return Failure{FailureKind::Other, "read " + stream.path + ": " + ErrnoText(errno)};
    // Opening a directory for reading succeeds and only the read fails, so it is refused here,
    // before a connection is made.
    if (S_ISDIR(st.st_mode)) return Failure{FailureKind::Other, "read " + stream.path + ": " + ErrnoText(EISDIR)};
    // Fixed from now on, because it goes into the announced length. Bytes added to the file later
    // are not sent.
    stream.file_size = static_cast<std::uint64_t>(st.st_size);
    form_content_type = "Content-Type: multipart/form-data; boundary=" + boundary;
  } else if (request.form) {
    // Content in memory can be searched, so a new boundary is drawn until neither the content nor
    // the field value contains it.
    std::string boundary = RandomBoundary();
    while (request.form->file_content.find(boundary) != std::string::npos ||
           request.form->field_value.find(boundary) != std::string::npos)
      boundary = RandomBoundary();
    out.form_body = WriteForm(*request.form, boundary);
    out.body = &out.form_body;
    form_content_type = "Content-Type: multipart/form-data; boundary=" + boundary;
  } else if (request.body) {
    out.body = &*request.body;
  }

  // A caller's plain "multipart/form-data" line marks the place where the line with the real
  // boundary belongs. Without such a mark that line goes first.
  auto is_form_placeholder = [](const Header& hd) {
    return iequals(hd.name, "Content-Type") && hd.value == "multipart/form-data";
  };
  bool has_content_type = false;
  if (request.form) {
    has_content_type = true;
    if (std::none_of(request.headers.begin(), request.headers.end(), is_form_placeholder))
      out.add(form_content_type);
  }
  for (const auto& hd : request.headers) {
    if (request.form && is_form_placeholder(hd)) {
      out.add(form_content_type);
      continue;
    }
    if (iequals(hd.name, "Content-Type")) has_content_type = true;
    // Libcurl takes "Name:" as an order to leave the header out, and "Name;" as a header with no
    // value, so an empty value needs the semicolon.
    out.add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // libcurl would otherwise add a form-encoded Content-Type and wait for "100 Continue".
  if (out.has_body() && !has_content_type) out.add("Content-Type:");
  out.add("Expect:");
  return std::nullopt;
}

void setTransferOptions(CURL* h, const Request& request, Outgoing& out, Transfer& transfer, ConnectionPool& pool,
                        char* errbuf) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsound with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SHARE, pool.share());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, out.headers.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (out.stream) {
    // With POST set and no POSTFIELDS, libcurl fetches the body through onRead.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.stream->total()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
    // Replaces only the method word in the request line; the body is still sent as for a POST.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (out.body) {
    // The size is given explicitly so that a body containing zero bytes goes out whole. POSTFIELDS
    // keeps the pointer and makes no copy.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, out.body->data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells libcurl to expect no body. Sending HEAD as a custom method would leave it waiting for
    // the announced bytes.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // Libcurl calls the progress callback only when this is 0, and the silence and rate limits
  // depend on its counters.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onReady);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  // The trusted certificates come from the process-wide store, loaded once.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
}

// Every limit of one request, watched here rather than by libcurl, whose connect
// limit also covers the TLS handshake and so could not tell the two apart.
class LimitWatch {
 public:
  LimitWatch(const EffectiveLimits& effective, bool is_https, Clock::time_point start)
      : limits_(effective.limits),
        deadline_binds_(effective.deadline_binds),
        start_(start),
        tls_done_(!is_https),
        window_start_(start) {}

  bool connected() const { return connected_at_.has_value(); }

  // Notes how far the connection has come; the silence limit counts from each step.
  void NoteProgress(Transfer& t, CURL* h, Clock::time_point now) {
    // The moment is when the loop notices the connection, not when it came up, so it can lag by
    // one wait.
    if (!connected_at_ && (t.ready || anyConnected(t))) {
      connected_at_ = now;
      t.last_activity = now;
    }
    if (!tls_done_ && connected_at_) {
      curl_off_t us = 0;
      // Libcurl reports 0 here until the handshake is done. Plain http starts with tls_done_ set
      // and skips this.
      if (t.ready || (curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &us) == CURLE_OK && us > 0)) {
        tls_done_ = true;
        t.last_activity = now;
      }
    }
  }

  // The first limit that has run out, if any.
  std::optional<Failure> Expired(const Transfer& t, Clock::time_point now) {
    // The checks run in a fixed order, and when several limits are due the first one names the
    // failure. A limit of zero is off.
    const bool connected = connected_at_.has_value();
    const auto elapsed = now - start_;
    if (limits_.connect.count() > 0 && !connected && elapsed >= limits_.connect)
      return Failure{FailureKind::ConnectTimeout, "connect time limit of " + duration(limits_.connect) + " reached"};
    if (limits_.tls_handshake.count() > 0 && connected && !tls_done_ && now - *connected_at_ >= limits_.tls_handshake)
      return Failure{FailureKind::TlsHandshakeTimeout,
                     "TLS handshake time limit of " + duration(limits_.tls_handshake) + " reached"};
    if (limits_.total.count() > 0 && elapsed >= limits_.total)
      return Failure{t.headers_done ? FailureKind::Other : FailureKind::HeadersTimeout,
                     (deadline_binds_ ? std::string("the caller's time ran out ")
                                      : "overall time limit of " + duration(limits_.total) + " reached ") +
                         (t.headers_done ? "while reading the body" : "while awaiting headers")};
    // The windows follow one another and do not slide. With 1024 bytes per 60 s and 5000 moved at
    // the start, 5900 at the end is 900 more and fails; 6100 is 1100 more, and the next window
    // counts from 6100. Sent and received bytes are added together.
    if (limits_.min_bytes > 0 && limits_.rate_window.count() > 0 && now - window_start_ >= limits_.rate_window) {
      const std::uint64_t moved = static_cast<std::uint64_t>(t.last_up + t.last_down);
      if (moved - window_bytes_ < limits_.min_bytes)
        return Failure{!connected          ? FailureKind::ConnectTimeout
                       : !t.headers_done ? FailureKind::HeadersTimeout
                                         : FailureKind::Other,
                       "less than " + std::to_string(limits_.min_bytes) + " bytes in " + duration(limits_.rate_window) +
                           (t.headers_done ? " while reading the body" : " while awaiting headers")};
      window_start_ = now;
      window_bytes_ = moved;
    }
    // The order of the cases below follows the request's course, so the text names the first step
    // not yet completed.
    if (limits_.stall.count() > 0 && now - t.last_activity >= limits_.stall) {
      const std::string quiet = "no data for " + duration(limits_.stall) + " ";
      if (!connected) return Failure{FailureKind::ConnectTimeout, quiet + "while connecting"};
      if (!tls_done_) return Failure{FailureKind::TlsHandshakeTimeout, quiet + "during the TLS handshake"};
      if (!t.headers_done)
        return Failure{FailureKind::HeadersTimeout,
                       quiet + (t.sending ? "while sending the request" : "while awaiting headers")};
      return Failure{FailureKind::Other, quiet + "while reading the body"};
    }
    return std::nullopt;
  }

  // How long to sleep until libcurl has work or the nearest limit is due.
  milliseconds NextWait(const Transfer& t, Clock::time_point now, bool cancellable) const {
    auto wait = milliseconds(1000);
    auto consider = [&](milliseconds limit, Clock::time_point since) {
      if (limit.count() <= 0) return;
      // The cast rounds down, so 4.6 ms left would become 4 and wake the loop too early; the added
      // millisecond makes it 5. A limit already due still gives 1.
      const auto left = std::chrono::duration_cast<milliseconds>(since + limit - now) + milliseconds(1);
      wait = std::min(wait, std::max(left, milliseconds(1)));
    };
    const bool connected = connected_at_.has_value();
    if (!connected) consider(limits_.connect, start_);
    if (connected && !tls_done_) consider(limits_.tls_handshake, *connected_at_);
    consider(limits_.total, start_);
    consider(limits_.stall, t.last_activity);
    if (limits_.min_bytes > 0) consider(limits_.rate_window, window_start_);
    // The connection's progress is only seen between polls; look again soon
    // while a connect or handshake limit depends on it.
    if ((!connected && limits_.connect.count() > 0) || (!tls_done_ && limits_.tls_handshake.count() > 0))
      wait = std::min(wait, milliseconds(20));
    // Nothing wakes the poll when the caller cancels, so its callback is asked at least this
    // often.
    if (cancellable) wait = std::min(wait, milliseconds(20));
    return wait;
  }

 private:
  Limits limits_;
  bool deadline_binds_;
  Clock::time_point start_;
  // Empty until TCP is up; the handshake limit counts from this moment.
  std::optional<Clock::time_point> connected_at_;
  bool tls_done_;
  Clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;  // sent and received when the window began
};

// Runs the transfer until libcurl is done, the caller cancels or a limit runs out.
std::optional<Failure> runTransfer(CURLM* multi, CURL* h, const Request& request, Transfer& transfer,
                                   LimitWatch& watch, Response& response) {
  int running = 1;
  while (true) {
    // Libcurl works before the limits are looked at, so a transfer that finishes just as a limit
    // runs out counts as finished.
    curl_multi_perform(multi, &running);
    // No failure here means only that libcurl is done. Perform reads from its message whether it
    // succeeded.
    if (!running) return std::nullopt;
    const auto now = Clock::now();
    watch.NoteProgress(transfer, h, now);
    if (request.cancelled && request.cancelled()) {
      response.cancelled = true;
      return Failure{FailureKind::Other, "cancelled by its caller"};
    }
    if (auto expired = watch.Expired(transfer, now)) return expired;
    const milliseconds wait = watch.NextWait(transfer, now, static_cast<bool>(request.cancelled));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

// libcurl's own failure, in the words that say most about it.
Failure transportFailure(CURLcode code, const char* errbuf, const Transfer& transfer, const Request& request,
                         const Outgoing& out, long os_errno, bool was_connected) {
  // The buffer holds details such as the host, but may be empty; the general text for the code
  // then stands in. The tests below replace it when a callback knows the actual cause.
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
  if (transfer.sink_refused) text = "the body could not be stored";
  if (transfer.too_large) {
    const std::uint64_t most = request.max_body;
    // A limit of 8388608 is written "8 MiB", one of 1500000 is written "1500000 bytes".
    text = "the answer is larger than " +
           (most % (1 << 20) == 0 ? std::to_string(most >> 20) + " MiB" : std::to_string(most) + " bytes");
  }
  if (out.stream && !out.stream->error.empty()) text = out.stream->error;
  return {ClassifyCurlFailure(code, os_errno, {was_connected, transfer.headers_done}), text};
}

}  // namespace

Response Perform(const Request& request) {
  globalInit();
  Response response;
  // Status, headers and the part of the body already received stay in the response beside the
  // failure.
  auto fail = [&](Failure failure) {
    response.failure = failure.kind;
    response.failure_text = std::move(failure.text);
    return response;
  };

  const std::optional<EffectiveLimits> limits = effectiveLimits(request);
  if (!limits) return fail({FailureKind::Other, "no time left for the request"});
  Outgoing out;
  if (auto failure = buildRequest(request, out)) return fail(std::move(*failure));

  Transfer transfer;
  transfer.request = &request;
  transfer.response = &response;
  transfer.stream = out.stream ? &*out.stream : nullptr;

  ConnectionPool& pool = ConnectionPool::Instance();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  // Borrowed from the pool; every return below has to give it back.
  CURLM* multi = pool.Take();
  if (!easy || !multi) {
    pool.Give(multi);
    return fail({FailureKind::Other, "cannot set up the HTTP client"});
  }
  CURL* h = easy.get();
  transfer.easy = h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  setTransferOptions(h, request, out, transfer, pool, errbuf);

  // Decides whether a handshake is awaited at all. The scheme is compared without regard to case.
  const bool is_https = request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://");
  curl_multi_add_handle(multi, h);
  LimitWatch watch(*limits, is_https, Clock::now());
  const std::optional<Failure> own = runTransfer(multi, h, request, transfer, watch, response);

  CURLcode code = CURLE_OK;
  if (!own) {
    int queued = 0;
    // Must come before the handle is removed, since removal discards its pending message.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  // Asked while the handle is still attached and the sockets are at hand. It also catches a
  // connection that came up and failed within one round, before the watch could note it.
  const bool was_connected = watch.connected() || transfer.ready || anyConnected(transfer);
  // The easy handle ends with this call, so it is detached before the multi handle goes back for
  // reuse.
  curl_multi_remove_handle(multi, h);
  pool.Give(multi);

  // A transfer stopped from here leaves no message, and code is still CURLE_OK, so this test has
  // to come first.
  if (own) return fail(*own);
  if (code != CURLE_OK) return fail(transportFailure(code, errbuf, transfer, request, out, os_errno, was_connected));
  // An HTTP error status such as 404 arrives here too; only a transfer that did not complete is a
  // failure.
  return response;
}

// A slash is escaped as well, so the text stays one segment: "a/b" becomes "a%2Fb".
std::string EscapePathSegment(std::string_view text) { return EscapeQueryValue(text); }

std::string EscapeQueryValue(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte and unsigned, so a UTF-8 letter of two bytes gives two escapes: C3 A9
  // becomes "%C3%A9". A space becomes "%20", not a plus sign.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace net
