#pragma once
// The request and answer records every handler works with, independent of the
// connection that carried them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace emulator {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path
  std::string raw_path;
  std::string query;   // raw, without '?'
  Headers headers;     // in arrival order, names as sent
  std::string body;
  bool keep_alive = true;
  std::uint64_t connection = 0;  // which connection of its listener carried it, from 1

  std::string header(const std::string& name) const;  // first match, case-insensitive
};

// A connection handed over to a handler after its answer's head was written.
class RawStream {
 public:
  using Handler = std::function<void(boost::system::error_code, std::size_t)>;
  virtual ~RawStream() = default;
  virtual boost::asio::io_context& context() = 0;
  // Bytes the client sent after the request, before the takeover.
  virtual std::string take_pending() = 0;
  virtual void async_read_some(boost::asio::mutable_buffer buffer, Handler handler) = 0;
  virtual void async_write(boost::asio::const_buffer buffer, Handler handler) = 0;
  // Ends the session politely (TLS close-notify where there is TLS), then the connection.
  virtual void close() = 0;
};

// An answer's body that stays on disk and is sent from there in pieces.
struct FileBody {
  int fd = -1;
  std::uint64_t size = 0;
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  Headers headers;
  std::string body;
  bool close = false;         // close the connection after this answer
  bool hang = false;          // never answer; hold the connection until the client leaves
  bool truncate = false;      // announce the whole body, send half of it, then close
  bool head_only = false;     // HEAD: headers with the body's length, no body
  std::function<void(RawStream&)> takeover;  // after the head: the connection is the handler's
  std::shared_ptr<FileBody> file;             // when set, the body is the file's content

  static HttpResponse Json(int status, const std::string& json_text);
  static HttpResponse Text(int status, const std::string& text, const std::string& type = "text/plain; charset=utf-8");
  // The content of an open file (taken over), sent as it is read.
  static HttpResponse File(int status, int fd, std::uint64_t size, const std::string& type);
  std::uint64_t body_size() const { return file ? file->size : body.size(); }
  HttpResponse& set(const std::string& name, const std::string& value);
};

using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

std::string StandardReason(int status);

}  // namespace emulator
