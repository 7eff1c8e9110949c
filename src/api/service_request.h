#pragma once
// Shared pieces of the program's own calls to the service: request building with
// headers in a fixed order, the texts that stand for transport failures and error
// statuses, and tolerant decoding of text members.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/error.h"
#include "net/http.h"

namespace api {

// Which headers a call sends, in the order given.
enum class HeaderName { ContentTypeJson, Authorization, UserAgent };

net::Request ServiceRequest(const std::string& method, const std::string& path, const std::string& token,
                            std::initializer_list<HeaderName> order);

// "/api/consoles/" + the console id as one escaped path segment.
std::string ConsolePath(std::string_view console_id);

// The answer's headers arrived (a body cut short still counts as an answer).
bool Answered(const net::Response& response);

// "bad status: " + code + " " + reason, e.g. "bad status: 404 Not Found".
std::string BadStatus(const net::Response& response);

// Why an answer is not the `expected` document (e.g. "the list of consoles"), naming its
// status and what came instead: "the service answered HTTP 200 with a text/html page, not
// the list of consoles". `parse_failure` is the JSON reader's complaint, if any.
std::string WrongShape(const net::Response& response, const std::string& expected,
                       const std::string& parse_failure, const nlohmann::json* parsed = nullptr);

// JSON text of an object or text, with invalid UTF-8 replaced rather than refused.
std::string DumpJson(const nlohmann::ordered_json& value);

// Decoding by key: collects a description of every member of the wrong type and
// leaves the field as it was, so decoding goes on as far as it can.
class Decoder {
 public:
  void Text(const nlohmann::json& object, const char* key, std::string& field, const std::string& where);
  void Integer(const nlohmann::json& object, const char* key, std::int64_t& field, const std::string& where);
  // The list member `key`, or nullptr when absent/null (wrong types are noted).
  const nlohmann::json* List(const nlohmann::json& object, const char* key, const std::string& where);
  // The document as an object, or nullptr when it is null (wrong types are noted).
  const nlohmann::json* Object(const nlohmann::json& value, const std::string& where);
  const std::string& failure() const { return failure_; }

 private:
  void note(const std::string& where, const char* key, const nlohmann::json& value, const char* expected);
  std::string failure_;
};

// Parses `body`; on failure returns a discarded value and sets `failure`.
nlohmann::json ParseJson(const std::string& body, std::string& failure);
// The answer's body as a JSON object, whose `list_member` (when given) is a list, null or
// absent; otherwise the failure, worded by WrongShape for `expected`.
Result<nlohmann::json> ParseObjectAnswer(const net::Response& response, const std::string& expected,
                                         const char* list_member = nullptr);

// Prints a decoding failure as the listing calls report it: the text and a line end, no colour.
void PrintDecodingFailure(const std::string& failure);

}  // namespace api
