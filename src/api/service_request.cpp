/*
 * Builds requests for the service and turns its answers into JSON documents, fields or failure
 * texts. A listing answer passes Answered, then a status check worded by BadStatus, then
 * ParseObjectAnswer, which leaves the wording of a refusal to WrongShape. The caller then walks
 * the document with a Decoder, which fills fields whose types fit and remembers the first
 * mismatch. Decoding does not stop at a mismatch, so failure() has to be read after the last
 * member and before the fields are relied on.
 */
#include "api/service_request.h"

#include <cstdio>
#include <map>

#include "frontend/output.h"
#include "frontend/settings.h"

namespace api {

// The token is used only when `order` names Authorization. Body and limits are left for the caller
// to set on the returned request.
net::Request ServiceRequest(const std::string& method, const std::string& path, const std::string& token,
                            std::initializer_list<HeaderName> order) {
  net::Request request;
  request.method = method;
  request.url = frontend::site() + path;
  for (HeaderName name : order) {
    switch (name) {
      case HeaderName::ContentTypeJson: request.headers.push_back({"Content-Type", "application/json"}); break;
      case HeaderName::Authorization: request.headers.push_back({"Authorization", "Bearer " + token}); break;
      case HeaderName::UserAgent: request.headers.push_back({"User-Agent", frontend::user_agent()}); break;
    }
  }
  return request;
}

std::string ConsolePath(std::string_view console_id) {
  // Callers append "/exec" or an action to this, so the id must stay a single segment: an
  // unescaped slash in it would address another path.
  return "/api/consoles/" + net::EscapePathSegment(console_id);
}

// Does not promise a whole body; ParseObjectAnswer and WrongShape ask response.answered() for
// that.
bool Answered(const net::Response& response) { return response.answered() || response.status != 0; }

namespace {

// An unlisted status gives an empty text, not null, since BadStatus reads the first character
// without a null check.
const char* reasonPhrase(long status) {
  static const std::map<long, const char*> phrases = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {409, "Conflict"}, {410, "Gone"}, {413, "Request Entity Too Large"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? "" : it->second;
}

}  // namespace

std::string BadStatus(const net::Response& response) {
  // The status line without its protocol word; an HTTP/2 answer has no reason
  // phrase of its own, so the standard one stands in.
  std::string line = response.status_line;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  // "HTTP/1.1 404 Not Found" becomes "404 Not Found"; a line with no space after the protocol
  // becomes empty and falls back to the code below.
  if (line.rfind("HTTP/", 0) == 0) {
    const auto space = line.find(' ');
    line = space == std::string::npos ? std::string() : line.substr(space + 1);
  }
  const std::string code = std::to_string(response.status);
  // "HTTP/2 404 " has shrunk to "404" by now, which equals the code, so the phrase is added. For a
  // status without a listed phrase, such as 418, the code stands alone.
  if (line.empty() || line == code) {
    line = code;
    if (const char* phrase = reasonPhrase(response.status); *phrase) line += std::string(" ") + phrase;
  }
  return "bad status: " + line;
}

// Tests run from the outermost cause inwards: body not received whole, then not JSON, then JSON of
// another kind. The first that fits is worded, as the later ones could be mere consequences of it.
std::string WrongShape(const net::Response& response, const std::string& expected,
                       const std::string& parse_failure, const nlohmann::json* parsed) {
  const std::string head = "the service answered HTTP " + std::to_string(response.status);
  static const std::string kTooLarge = "the answer is larger than ";
  // rfind at position 0 is a prefix test. What follows the prefix is reused: "the answer is larger
  // than 8 MB" gives "with an answer larger than 8 MB".
  if (!response.answered() && response.failure_text.rfind(kTooLarge, 0) == 0) {
    return head + " with an answer larger than " + response.failure_text.substr(kTooLarge.size()) + ", not " +
           expected;
  }
  if (!response.answered()) {
    return head + " but the answer was cut short (" + net::FailureText(response) + "), not " + expected;
  }
  std::string type = response.header("Content-Type");
  // Parameters are cut off, so "text/html; charset=utf-8" is reported as "text/html".
  if (const auto semi = type.find(';'); semi != std::string::npos) type.erase(semi);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  // A substring test, so "application/problem+json" counts as JSON too.
  const bool json_type = type.find("json") != std::string::npos;
  // An empty body or a page of another type is named as such; the parser's complaint is quoted
  // only when the type mentions JSON or is empty.
  if (!parse_failure.empty()) {
    if (response.body.empty()) return head + " with an empty body, not " + expected;
    if (!type.empty() && !json_type) return head + " with a " + type + " page, not " + expected;
    return head + " with text that is not JSON (" + parse_failure + "), not " + expected;
  }
  if (parsed) {
    if (parsed->is_null()) return head + " with null, not " + expected;
    if (parsed->is_array()) return head + " with a list, not " + expected;
    if (!parsed->is_object()) return head + " with a " + std::string(parsed->type_name()) + ", not " + expected;
  }
  return head + " with an object of another form, not " + expected;
}

std::string DumpJson(const nlohmann::ordered_json& value) {
  // -1 keeps the text on one line and `false` leaves characters outside ASCII unescaped. The
  // library's default handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// `where` is the path of the enclosing value, and a null `key` means that value itself. With
// "consoles[2]", "title" and the number 5 the text is "cannot decode consoles[2].title: number
// where a text is expected".
void Decoder::note(const std::string& where, const char* key, const nlohmann::json& value, const char* expected) {
  if (!failure_.empty()) return;  // the first one tells the story
  std::string path = where;
  if (key) path += path.empty() ? key : std::string(".") + key;
  failure_ = "cannot decode " + (path.empty() ? std::string("the answer") : path) + ": " + value.type_name() +
             " where " + expected + " is expected";
}

void Decoder::Text(const nlohmann::json& object, const char* key, std::string& field, const std::string& where) {
  auto it = object.find(key);
  // Absent and null are treated alike: the field keeps its value and no failure is noted.
  if (it == object.end() || it->is_null()) return;
  if (it->is_string()) {
    field = it->get<std::string>();
  } else {
    note(where, key, *it, "a text");
  }
}

void Decoder::Integer(const nlohmann::json& object, const char* key, std::int64_t& field, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  // Holds for signed and unsigned integers; 7.0 and the text "7" are both noted as mismatches.
  if (it->is_number_integer()) {
    field = it->get<std::int64_t>();
  } else {
    note(where, key, *it, "an integer");
  }
}

const nlohmann::json* Decoder::List(const nlohmann::json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into `object`, so the document has to outlive the returned pointer.
  if (it->is_array()) return &*it;
  note(where, key, *it, "a list");
  return nullptr;
}

const nlohmann::json* Decoder::Object(const nlohmann::json& value, const std::string& where) {
  if (value.is_object()) return &value;
  if (!value.is_null()) note(where, nullptr, value, "an object");
  return nullptr;
}

nlohmann::json ParseJson(const std::string& body, std::string& failure) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says what went wrong.
    if (!what.empty() && what[0] == '[') {
      const auto close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    failure = what;
    // A discarded value is neither an object nor null, so it cannot be mistaken for a parsed null.
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

Result<nlohmann::json> ParseObjectAnswer(const net::Response& response, const std::string& expected,
                                         const char* list_member) {
  // Tested before parsing, because half a body would otherwise be reported as bad JSON.
  if (!response.answered()) return {{}, WrongShape(response, expected, "")};
  std::string failure;
  nlohmann::json doc = ParseJson(response.body, failure);
  if (!failure.empty()) return {{}, WrongShape(response, expected, failure)};
  if (!doc.is_object()) return {{}, WrongShape(response, expected, "", &doc)};
  if (list_member) {
    if (const auto member = doc.find(list_member); member != doc.end() && !member->is_null() && !member->is_array())
      return {{}, WrongShape(response, expected, "", &doc)};
  }
  return {std::move(doc), ""};
}

void PrintDecodingFailure(const std::string& failure) { frontend::Print(failure + "\n"); }

}  // namespace api
