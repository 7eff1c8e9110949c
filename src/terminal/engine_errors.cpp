/*
 * Turns the outcomes of a failed engine request into one-line messages, depending on how far the
 * request got: refused, broken during transport, or answered with an error status. The functions
 * only format their arguments and share no state but a constant table of reason phrases.
 */
#include "terminal/engine_errors.h"

#include <map>

namespace terminal {

std::string StatusText(int status) {
  static const std::map<int, const char*> texts = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {426, "Upgrade Required"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  const auto it = texts.find(status);
  return it == texts.end() ? "" : it->second;
}

std::string EngineStatusError(int status, const std::string& body, const std::string& url) {
  // Without a body the status and URL are all there is to report, so a 404 reads "request returned
  // Not Found for API route and version ...". With a body the status is left out.
  if (body.empty())
    return "Error: request returned " + StatusText(status) + " for API route and version " + url +
           ", check if the server supports the requested API version";
  const char* space = " \t\r\n\v\f";
  const size_t first = body.find_first_not_of(space);
  // For "  no such exec\n" first is 2 and the last kept index 13, so 12 characters remain. An
  // all-blank body is caught before substr, which throws on npos.
  const std::string trimmed =
      first == std::string::npos ? "" : body.substr(first, body.find_last_not_of(space) - first + 1);
  return "Error response from daemon: " + trimmed;
}

std::string EngineRefusedError(const std::string& setting) {
  return "Cannot connect to the Docker daemon at " + setting + ". Is the docker daemon running?";
}

std::string EngineConnectError(const std::string& method, const std::string& url, const std::string& cause) {
  return "error during connect: " + method + " \"" + url + "\": " + cause;
}

}  // namespace terminal
