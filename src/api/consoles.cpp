/*
 * Turns console operations into HTTP calls and maps the answers to records or short error texts. A
 * call builds its request with ServiceRequest, runs it through net::Perform and hands the response
 * to a decoder or to changeOutcome. The two list decoders and DecodeExecAnswer take a bare
 * response, so they also work on an answer obtained elsewhere. Their checks run from the outside
 * in: did headers arrive, was the call refused, is the status a success, is the body whole JSON of
 * the right form. No answer is kept between calls, so a lookup by name fetches the whole list
 * again.
 */
#include "api/consoles.h"

#include "api/service_request.h"

namespace api {
namespace {

using H = HeaderName;

// Ends the WrongShape sentences of both list decoders, e.g. "with null, not the list of consoles".
const char* const kConsoleList = "the list of consoles";

// 401 and 429 mean the same for every call.
Error refusal(const net::Response& response) {
  // An empty text means only that the status is neither of these two, not that the call succeeded;
  // callers still judge the rest.
  if (response.status == 401) return "Invalid Token";
  if (response.status == 429) return "Usage Exceeded";
  return "";
}

// A call that changes a console failed unless the service accepted it.
Error changeOutcome(const net::Response& response) {
  // The order picks the most specific text: 404 has to be caught before the range test, which
  // would turn it into "bad status: 404 Not Found".
  if (Error e = refusal(response); !e.empty()) return e;
  if (response.status == 404) return "Not Found";
  // A redirect is not the service doing what was asked: nothing here follows one.
  if (response.status >= 300 || response.status < 200) return BadStatus(response);
  return "";
}

// Shared by start, stop and restart, with the action as the last path segment. The answer's body
// is not read; the status alone decides the outcome.
Error lifecycle(const std::string& token, const std::string& container_name, const char* action) {
  net::Request request = ServiceRequest("POST", ConsolePath(container_name) + "/" + action, token,
                                        {H::ContentTypeJson, H::Authorization, H::UserAgent});
  const net::Response response = net::Perform(request);
  if (!Answered(response)) return "Disconnected";
  return changeOutcome(response);
}

// The caller passes one Decoder for all rows, so a wrong type in an early row is still known after
// the loop. `where` names the row: a number as the third console's title is reported at
// consoles[2].title.
ConsoleJson decodeConsole(const nlohmann::json& object, Decoder& decoder, const std::string& where) {
  ConsoleJson c;
  decoder.Integer(object, "id", c.Id, where);
  decoder.Text(object, "content", c.Content, where);
  decoder.Text(object, "title", c.Title, where);
  decoder.Text(object, "name", c.Name, where);
  decoder.Text(object, "container_name", c.ContainerName, where);
  decoder.Text(object, "container_type", c.ContainerType, where);
  decoder.Text(object, "custom_image", c.CustomImage, where);
  decoder.Text(object, "created_at", c.CreatedAt, where);
  decoder.Text(object, "permalink", c.Permalink, where);
  return c;
}

}  // namespace

net::Request ListConsolesRequest(const std::string& access_token, bool json) {
  return ServiceRequest("GET", json ? "/api/consoles/all" : "/api/consoles/all.json", access_token,
                        {H::ContentTypeJson, H::Authorization, H::UserAgent});
}

Result<std::vector<ConsoleJson>> ListConsoles(const std::string& access_token) {
  return DecodeConsoleList(net::Perform(ListConsolesRequest(access_token, false)));
}

Result<std::vector<ConsoleJson>> DecodeConsoleList(const net::Response& response) {
  if (!Answered(response)) return {{}, net::FailureText(response)};
  if (Error e = refusal(response); !e.empty()) return {{}, e};
  // An error page is not an empty list: saying "no consoles" would hide the failure.
  if (response.status < 200 || response.status > 299) return {{}, BadStatus(response)};
  // With "consoles" named as the list member, a missing or null member passes and ends as an empty
  // list, while {"consoles": 5} is refused already here.
  const auto parsed = ParseObjectAnswer(response, kConsoleList, "consoles");
  if (!parsed.ok()) return {{}, parsed.err};
  const nlohmann::json& doc = parsed.value;

  std::vector<ConsoleJson> consoles;
  Decoder decoder;
  if (const nlohmann::json* list = decoder.List(doc, "consoles", "")) {
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string where = "consoles[" + std::to_string(i) + "]";
      // An element that is neither object nor null also takes the else branch, but it leaves a
      // note in the decoder, so the check after the loop drops all rows.
      if (const nlohmann::json* item = decoder.Object((*list)[i], where)) {
        consoles.push_back(decodeConsole(*item, decoder, where));
      } else {
        consoles.emplace_back();  // null element: a console with nothing known
      }
    }
  }
  // A member of the wrong type is a failure: the rows decoded would be a guess.
  if (!decoder.failure().empty()) return {{}, decoder.failure()};
  return {consoles, ""};
}

Result<std::string> JsonListConsoles(const std::string& access_token) {
  return DecodeJsonConsoleList(net::Perform(ListConsolesRequest(access_token, true)));
}

Result<std::string> DecodeJsonConsoleList(const net::Response& response) {
  if (!Answered(response)) return {"", net::FailureText(response)};
  if (Error e = refusal(response); !e.empty()) return {"", e};
  if (response.status < 200 || response.status > 299) return {"", BadStatus(response)};
  // The parsed document serves only as a check. No list member is named, so an object passes
  // whatever its members are.
  if (const auto parsed = ParseObjectAnswer(response, kConsoleList); !parsed.ok()) return {"", parsed.err};
  return {response.body, ""};
}

// Compares each field with its default, so a field added to ConsoleJson has to be added here too.
bool IsEmpty(const ConsoleJson& c) {
  return c.Id == 0 && c.Content.empty() && c.Title.empty() && c.Name.empty() && c.ContainerName.empty() &&
         c.ContainerType.empty() && c.CustomImage.empty() && c.CreatedAt.empty() && c.Permalink.empty();
}

// Has three outcomes: found with the record, not found with an empty err, and an err when listing
// failed. Look at err before taking found == false as proof that the console does not exist.
ConsoleLookup isValidConsole(const std::string& token, const std::string& console) {
  auto list = ListConsoles(token);
  if (!list.ok()) return {false, {}, list.err};
  for (const auto& c : list.value) {
    // An exact, case-sensitive match on the container name, not on the title or Id; the first
    // match wins.
    if (c.ContainerName == console) return {true, c, ""};
  }
  return {false, {}, ""};
}

// A missing console and a failed listing both give the empty record, which IsEmpty recognises. Use
// isValidConsole where the difference matters.
ConsoleJson GetConsoleInfo(const std::string& access_token, const std::string& myconsole) {
  return isValidConsole(access_token, myconsole).console;
}

Result<CreatedConsole> CreateConsole(const std::string& access_token, const ConsoleExtra& extra) {
  // ordered_json writes members in the order they are set here, where plain json would sort them
  // by name. Empty fields are sent as empty texts, not left out.
  nlohmann::ordered_json inner;
  inner["container_size"] = extra.Size;
  inner["container_type"] = extra.Type;
  inner["title"] = extra.Title;
  inner["hostname"] = extra.Hostname;
  inner["current_mode"] = extra.Mode;
  nlohmann::ordered_json body;
  body["console"] = inner;

  net::Request request = ServiceRequest("POST", "/api/consoles", access_token, {H::Authorization, H::UserAgent});
  request.body = DumpJson(body);
  const net::Response response = net::Perform(request);
  if (!Answered(response)) return {{}, "Disconnected"};
  if (Error e = refusal(response); !e.empty()) return {{}, e};

  CreatedConsole created;
  std::string failure;
  const nlohmann::json doc = ParseJson(response.body, failure);
  // A body that is not a JSON object leaves both texts empty; callers have to test for that, since
  // err stays empty as well.
  if (failure.empty() && doc.is_object()) {
    Decoder decoder;  // problems are ignored: what is missing stays empty
    decoder.Text(doc, "container_name", created.ContainerName, "");
    decoder.Text(doc, "url", created.Url, "");
  }
  return {created, ""};
}

Error StartConsole(const std::string& token, const std::string& name) { return lifecycle(token, name, "start"); }
Error StopConsole(const std::string& token, const std::string& name) { return lifecycle(token, name, "stop"); }
Error RestartConsole(const std::string& token, const std::string& name) { return lifecycle(token, name, "restart"); }

Error RemoveConsole(const std::string& access_token, const std::string& console) {
  net::Request request =
      ServiceRequest("DELETE", ConsolePath(console), access_token, {H::UserAgent, H::Authorization});
  request.body = "";
  const net::Response response = net::Perform(request);
  if (!Answered(response)) return "Disconnected";
  return changeOutcome(response);
}

Result<std::vector<JsonCommand>> ExecConsole(const std::string& token, const std::string& console,
                                             const std::string& command) {
  nlohmann::ordered_json body;
  body["commands"] = command;
  net::Request request = ServiceRequest("POST", ConsolePath(console) + "/exec", token,
                                        {H::ContentTypeJson, H::Authorization, H::UserAgent});
  request.body = DumpJson(body);
  // The answer comes only when the command ends: ten minutes in all, not one.
  request.limits.stall = std::chrono::minutes(10);
  // As long as the stall limit, so a command that prints nothing for nine minutes and then ends is
  // still waited for.
  request.limits.total = std::chrono::minutes(10);
  request.limits.min_bytes = 0;
  return DecodeExecAnswer(net::Perform(request));
}

Result<std::vector<JsonCommand>> DecodeExecAnswer(const net::Response& response) {
  if (!Answered(response)) return {{}, net::FailureText(response)};
  // An error answer's members are not command output.
  if (Error e = changeOutcome(response); !e.empty()) return {{}, e};

  // Nothing printed must never stand for "the command printed nothing" when the answer was something else.
  static const std::string expected = "the output of the command";
  // The status has passed by now, so this is a success whose body did not arrive whole; parsing it
  // would blame the JSON instead of the transfer.
  if (!response.answered()) return {{}, WrongShape(response, expected, "")};
  std::vector<JsonCommand> results;
  nlohmann::ordered_json doc;
  try {
    // ParseJson is not used because it returns plain json, which sorts members by name; the
    // ordered type keeps the results in the order the service sent them.
    doc = nlohmann::ordered_json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (const auto close = what.find("] "); !what.empty() && what[0] == '[' && close != std::string::npos)
      what = what.substr(close + 2);
    return {{}, WrongShape(response, expected, what)};
  }
  if (!doc.is_object()) {
    const nlohmann::json plain = doc;
    return {{}, WrongShape(response, expected, "", &plain)};
  }
  for (const auto& [name, value] : doc.items()) {
    // A text is taken without its quotes; another value becomes its JSON text, e.g. 3 gives "3"
    // and null gives "null". An empty object yields no results and no error.
    results.push_back({name, value.is_string() ? value.get<std::string>() : DumpJson(value)});
  }
  return {results, ""};
}

}  // namespace api
