/*
 * Builds the answers handlers return and looks up headers in their requests. The static builders
 * fill a fresh HttpResponse, and set then adjusts its headers in place. Header names compare
 * without regard to case in both directions, but keep the spelling they arrived with.
 */
#include "http_types.h"

#include <unistd.h>

#include "util.h"

namespace emulator {

// An absent header and one sent with an empty value both give an empty string, so callers can't
// tell them apart here.
std::string HttpRequest::header(const std::string& name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers)
    if (Lower(k) == want) return v;
  return {};
}

HttpResponse HttpResponse::Json(int status, const std::string& json_text) {
  HttpResponse r;
  r.status = status;
  r.body = json_text;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

// Ownership of fd passes to the shared FileBody, so copies of the answer share one descriptor and
// it's closed when the last copy goes. The caller must not close it.
HttpResponse HttpResponse::File(int status, int fd, std::uint64_t size, const std::string& type) {
  HttpResponse r;
  r.status = status;
  r.file = std::make_shared<FileBody>();
  r.file->fd = fd;
  r.file->size = size;
  r.headers.emplace_back("Content-Type", type);
  return r;
}

HttpResponse HttpResponse::Text(int status, const std::string& text, const std::string& type) {
  HttpResponse r;
  r.status = status;
  r.body = text;
  r.headers.emplace_back("Content-Type", type);
  return r;
}

// Only the first match is replaced, in its old position; later duplicates stay. Returning the
// object lets calls be chained.
HttpResponse& HttpResponse::set(const std::string& name, const std::string& value) {
  std::string want = Lower(name);
  for (auto& [k, v] : headers)
    if (Lower(k) == want) {
      v = value;
      return *this;
    }
  headers.emplace_back(name, value);
  return *this;
}

std::string StandardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace emulator
