#include "net/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "frontend/log.h"
#include "frontend/settings.h"
#include "net/failure.h"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string randomBoundary() {
  static const char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 60; ++i) out += hex[rd() % 16];
  return out;
}

// A quoted-string parameter of a part header: backslash-escape as form writers
// do, and never let a line break end the header early.
std::string quoteParam(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string writeForm(const MultipartForm& form, const std::string& boundary) {
  std::string out;
  out.reserve(form.file_content.size() + form.field_value.size() + 512);
  out += "--" + boundary + "\r\n";
  out += "Content-Disposition: form-data; name=\"" + quoteParam(form.file_field) + "\"; filename=\"" +
         quoteParam(form.file_name) + "\"\r\n";
  out += "Content-Type: " + form.content_type + "\r\n\r\n";
  out += form.file_content;
  out += "\r\n--" + boundary + "\r\n";
  out += "Content-Disposition: form-data; name=\"" + quoteParam(form.field_name) + "\"\r\n\r\n";
  out += form.field_value;
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  bool headers_done = false;
  bool in_headers = false;
  bool tls_done = false;
  bool sink_refused = false;
  std::vector<curl_socket_t> sockets;  // opened for this transfer and not yet closed
};

// The transfer opens and closes its own sockets so that it can see when the TCP
// connection is up, before the TLS handshake begins.
curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) t->sockets.push_back(fd);
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(user);
  t->sockets.erase(std::remove(t->sockets.begin(), t->sockets.end(), fd), t->sockets.end());
  return ::close(fd);
}

bool anyConnected(const Transfer& t) {
  for (curl_socket_t fd : t.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->response->status_line = std::string(line);
    t->response->headers.clear();
    t->in_headers = true;
  } else if (line.empty()) {
    // A 1xx interim answer is followed by the real one; only a final block counts.
    const auto sp = t->response->status_line.find(' ');
    const bool interim = sp != std::string::npos && t->response->status_line.compare(sp + 1, 1, "1") == 0;
    if (t->in_headers && !interim) t->headers_done = true;
    t->in_headers = false;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->body_sink) {
    if (!t->request->body_sink(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // An upload's progress is the request body going out, not its short answer.
  if (ultotal > 0 && dlnow == 0) {
    t->request->progress(static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal));
    return 0;
  }
  t->request->progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal));
  return 0;
}

void onTlsInfo(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  if (auto* t = static_cast<Transfer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))) t->tls_done = true;
}

// The system's CAs are already loaded; add the configured extra certificate(s).
CURLcode onSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_app_data(ctx, user);
  SSL_CTX_set_info_callback(ctx, onTlsInfo);
  const std::string path = frontend::ca_file();
  if (path.empty()) return CURLE_OK;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    logging::Warning("cannot read the CA file " + path);
    return CURLE_OK;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
  }
  BIO_free(bio);
  return CURLE_OK;
}

std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

FailureKind ClassifyCurlFailure(int curl_code, long os_errno, const TransferProgress& progress) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK:
      return FailureKind::None;
    case CURLE_COULDNT_RESOLVE_HOST:
      return FailureKind::HostNotFound;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return FailureKind::ConnectionRefused;
      if (os_errno == ENETUNREACH) return FailureKind::NetworkUnreachable;
      if (os_errno == ETIMEDOUT) return FailureKind::ConnectTimeout;
      return FailureKind::Other;
    case CURLE_OPERATION_TIMEDOUT:
      if (!progress.tcp_connected) return FailureKind::ConnectTimeout;
      if (!progress.headers_received) return FailureKind::HeadersTimeout;
      return FailureKind::Other;
    default:
      return FailureKind::Other;
  }
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return "";
}

Response Perform(const Request& request) {
  globalInit();
  Response response;
  auto fail = [&](FailureKind kind, std::string text) {
    response.failure = kind;
    response.failure_text = std::move(text);
    return response;
  };

  for (const auto& h : request.headers)
    if (hasLineBreak(h.name) || hasLineBreak(h.value) || h.name.empty())
      return fail(FailureKind::Other, "invalid header field \"" + h.name + "\"");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return fail(FailureKind::Other, "cannot set up the HTTP client");
  CURL* h = easy.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.response = &response;

  // Headers in the caller's order; a form announces its boundary first.
  std::string body;
  bool has_body = false;
  struct curl_slist* list = nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(nullptr, curl_slist_free_all);
  auto add = [&](const std::string& line) {
    list = curl_slist_append(list, line.c_str());
    list_guard.release();
    list_guard.reset(list);
  };
  bool has_content_type = false;
  std::string form_content_type;
  auto is_form_placeholder = [](const Header& hd) {
    return iequals(hd.name, "Content-Type") && hd.value == "multipart/form-data";
  };
  if (request.form) {
    std::string boundary = randomBoundary();
    while (request.form->file_content.find(boundary) != std::string::npos ||
           request.form->field_value.find(boundary) != std::string::npos)
      boundary = randomBoundary();
    body = writeForm(*request.form, boundary);
    has_body = true;
    form_content_type = "Content-Type: multipart/form-data; boundary=" + boundary;
    has_content_type = true;
    if (std::none_of(request.headers.begin(), request.headers.end(), is_form_placeholder))
      add(form_content_type);
  } else if (request.body) {
    body = *request.body;
    has_body = true;
  }
  for (const auto& hd : request.headers) {
    if (request.form && is_form_placeholder(hd)) {
      add(form_content_type);
      continue;
    }
    if (iequals(hd.name, "Content-Type")) has_content_type = true;
    add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // libcurl would otherwise add a form-encoded Content-Type and wait for "100 Continue".
  if (has_body && !has_content_type) add("Content-Type:");
  add("Expect:");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (request.progress) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transfer);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &transfer);

  // The limits are watched here rather than by libcurl, whose connect limit also
  // covers the TLS handshake and so could not tell the two apart.
  const Limits& limits = request.limits;
  const bool is_https = request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://");
  curl_multi_add_handle(multi.get(), h);
  const auto start = Clock::now();
  FailureKind own_kind = FailureKind::None;
  std::string own_text;
  std::optional<Clock::time_point> connected_at;
  int running = 1;
  while (true) {
    curl_multi_perform(multi.get(), &running);
    if (!running) break;
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    if (!connected_at && anyConnected(transfer)) connected_at = now;
    const bool connected = connected_at.has_value();
    if (limits.connect.count() > 0 && !connected && elapsed >= limits.connect) {
      own_kind = FailureKind::ConnectTimeout;
      own_text = "connect time limit of " + ms(limits.connect) + " reached";
      break;
    }
    if (limits.tls_handshake.count() > 0 && is_https && connected && !transfer.tls_done &&
        now - *connected_at >= limits.tls_handshake) {
      own_kind = FailureKind::TlsHandshakeTimeout;
      own_text = "TLS handshake time limit of " + ms(limits.tls_handshake) + " reached";
      break;
    }
    if (limits.total.count() > 0 && elapsed >= limits.total) {
      own_kind = transfer.headers_done ? FailureKind::Other : FailureKind::HeadersTimeout;
      own_text = "overall time limit of " + ms(limits.total) + " reached " +
                 (transfer.headers_done ? "while reading the body" : "while awaiting headers");
      break;
    }
    int wait_ms = 1000;
    if (limits.connect.count() > 0 || limits.tls_handshake.count() > 0 || limits.total.count() > 0) wait_ms = 20;
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }

  CURLcode code = CURLE_OK;
  if (own_kind == FailureKind::None) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  const bool was_connected = connected_at.has_value() || anyConnected(transfer);
  curl_multi_remove_handle(multi.get(), h);

  if (own_kind != FailureKind::None) return fail(own_kind, own_text);
  if (code != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (transfer.sink_refused) text = "the body could not be stored";
    return fail(ClassifyCurlFailure(code, os_errno, {was_connected, transfer.headers_done}), text);
  }
  return response;
}

std::string EscapePathSegment(std::string_view text) { return EscapeQueryValue(text); }

std::string EscapeQueryValue(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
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
