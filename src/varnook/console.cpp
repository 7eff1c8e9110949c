/*
 * Turns operations on one console into HTTP requests below /consoles/ and decodes the JSON answers
 * into plain structs. An operation fills an ApiRequest; Send or Upload adds the token, renews it
 * once on a 401 and returns a body or an error text, which is passed on before anything is
 * decoded. Text that is not JSON is an error, but the decoders are lenient about shape: apart from
 * a missing console object, absent or mistyped members leave empty values.
 */
#include "varnook/console.h"

#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "varnook/client.h"

namespace varnook {
namespace {

using nlohmann::json;

Result<json> parseJson(const std::string& text) {
  try {
    return {json::parse(text), ""};
  } catch (const json::exception& e) {  // a number too large for a double throws, not only bad syntax
    std::string what = e.what();
    if (const auto end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != std::string::npos)
      what.erase(0, end + 2);
    return {json(), what};
  }
}

// A missing key, a null and a number all give "", so callers cannot tell them apart.
std::string text(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string consolePath(const std::string& container_name) {
  return "/consoles/" + net::EscapePathSegment(container_name);
}

Error sendOnly(const std::string& method, const std::string& endpoint) {
  ApiRequest request;
  request.Method = method;
  request.Endpoint = endpoint;
  return request.Send().err;
}

}  // namespace

Result<Console> GetConsole(const std::string& console_id) {
  ApiRequest request;
  request.Endpoint = consolePath(console_id);
  auto answer = request.Send();
  if (!answer.ok()) return {Console{}, answer.err};
  return DecodeConsole(answer.value);
}

Result<Console> DecodeConsole(const std::string& body) {
  auto doc = parseJson(body);
  if (!doc.ok()) return {Console{}, doc.err};
  // For an array or a plain value member is end(), and the test below stops before dereferencing
  // it.
  const auto member = doc.value.is_object() ? doc.value.find("console") : doc.value.end();
  if (!doc.value.is_object() || member == doc.value.end() || !member->is_object())
    return {Console{}, "the answer holds no \"console\" object"};
  const json& o = *member;
  Console c;
  if (const auto id = o.find("id"); id != o.end() && id->is_number()) {
    // A fractional id is cut to its whole part; one no 64-bit integer can hold is unknown.
    const double whole = id->is_number_float() ? std::trunc(id->get<double>()) : 0;
    // Integers bypass the double, which is exact only up to 2^53. Of the others, 7.9 becomes 7,
    // while 1e19 fails the range test and leaves id at 0. The bounds lie just inside 2^63, about
    // 9.22e18, because casting a double beyond the integer's range is undefined.
    if (!id->is_number_float())
      c.id = id->get<std::int64_t>();
    else if (std::isfinite(whole) && whole >= -9.2e18 && whole <= 9.2e18)
      c.id = static_cast<std::int64_t>(whole);
  }
  c.content = text(o, "content");
  c.title = text(o, "title");
  c.name = text(o, "name");
  c.containerName = text(o, "container_name");
  c.containerType = text(o, "container_type");
  c.customImage = text(o, "custom_image");
  c.createdAt = text(o, "created_at");
  c.permalink = text(o, "permalink");
  c.url = text(o, "url");
  c.embedUrl = text(o, "embed_url");
  c.terminalUrl = text(o, "terminal_url");
  return {c, ""};
}

Result<std::string> Console::Status(net::FailureKind* unanswered) const {
  ApiRequest request;
  request.Endpoint = consolePath(containerName) + "/status";
  request.Timeout = std::chrono::seconds(10);
  auto answer = request.Send(unanswered);
  if (!answer.ok()) return {"", answer.err};
  auto doc = parseJson(answer.value);
  if (!doc.ok()) return {"", doc.err};
  const json& d = doc.value;
  // contains() comes first because operator[] on a const json must not be given an absent key.
  // Valid JSON without a state object gives "" and no error.
  if (d.is_object() && d.contains("state") && d["state"].is_object()) return {text(d["state"], "status"), ""};
  return {"", ""};
}

Error Console::Start() const { return sendOnly("POST", consolePath(containerName) + "/start"); }
Error Console::Stop() const { return sendOnly("POST", consolePath(containerName) + "/stop"); }
Error Console::Restart() const { return sendOnly("POST", consolePath(containerName) + "/restart"); }
Error Console::ConnectClient() const { return sendOnly("POST", consolePath(containerName) + "/connect_client"); }
Error Console::DisconnectClient() const {
  return sendOnly("POST", consolePath(containerName) + "/disconnect_client");
}
Error Console::Remove() const { return sendOnly("DELETE", consolePath(containerName)); }

Result<std::vector<CommandJson>> Console::Exec(const std::string& command) const {
  ApiRequest request;
  request.Method = "POST";
  request.Endpoint = consolePath(containerName) + "/exec";
  // The command ls is sent as {"commands":"ls"}. Bytes that are not UTF-8 are replaced, since
  // dump() would otherwise throw on them.
  request.Payload = json{{"commands", command}}.dump(-1, ' ', false, json::error_handler_t::replace);
  auto answer = request.Send();
  if (!answer.ok()) return {{}, answer.err};
  return DecodeCommands(answer.value);
}

// Each member of the answer becomes one entry: {"ls":"a","n":3} gives ls with a, unquoted, and n
// with the JSON text 3. The json type keeps its members sorted by key, so entries come in that
// order and not in the order of the answer.
Result<std::vector<CommandJson>> DecodeCommands(const std::string& body) {
  auto doc = parseJson(body);
  if (!doc.ok()) return {{}, doc.err};
  std::vector<CommandJson> out;
  if (!doc.value.is_object()) return {out, ""};
  for (const auto& [member, value] : doc.value.items())
    out.push_back({member, value.is_string() ? value.get<std::string>()
                                           : value.dump(-1, ' ', false, json::error_handler_t::replace)});
  return {out, ""};
}

// The body is returned as it came, without JSON decoding.
Result<std::string> Console::ReadFile(const std::string& file) const {
  ApiRequest request;
  request.Endpoint = consolePath(containerName) + "/read_file?path=" + net::EscapeQueryValue(file);
  return request.Send();
}

Result<std::vector<FileJson>> Console::Search(const std::string& term) const {
  ApiRequest request;
  request.Endpoint = consolePath(containerName) + "/search?term=" + net::EscapeQueryValue(term);
  auto answer = request.Send();
  if (!answer.ok()) return {{}, answer.err};
  auto doc = parseJson(answer.value);
  if (!doc.ok()) return {{}, doc.err};
  std::vector<FileJson> out;
  if (!doc.value.is_array() && !doc.value.is_object()) return {out, ""};
  // Iterating an object visits its values, so {"0":{...}} and [{...}] give the same list.
  for (const auto& element : doc.value) {
    if (!element.is_object()) continue;
    FileJson f;
    f.Name = text(element, "name");
    f.Path = text(element, "path");
    f.Type = text(element, "type");
    if (const auto size = element.find("size"); size != element.end() && size->is_number())
      f.Size = size->get<double>();
    out.push_back(std::move(f));
  }
  return {out, ""};
}

Result<std::string> Console::UploadFile(const std::string& src_file, const std::string& dst_file) const {
  ApiRequest request;
  request.Method = "POST";
  request.Endpoint = consolePath(containerName) + "/upload_file";
  // Upload builds a multipart form in which dst_file is placed below /app/.
  return request.Upload(src_file, dst_file);
}

}  // namespace varnook
