/*
 * Fetches the service's stacks and decodes them into StackJson rows. ListStacks performs the
 * request and passes the response to DecodeStackList, which checks transport, then status, then
 * the form of the body before it reads a row. GetStackInfo searches a freshly fetched list on each
 * call.
 */
#include "api/stacks.h"

#include "api/service_request.h"

namespace api {

Result<std::vector<StackJson>> ListStacks(const std::string& access_token) {
  using H = HeaderName;
  return DecodeStackList(net::Perform(ServiceRequest(
      "GET", "/api/container_types.json", access_token, {H::ContentTypeJson, H::UserAgent, H::Authorization})));
}

Result<std::vector<StackJson>> DecodeStackList(const net::Response& response) {
  // A fixed text here, where DecodeConsoleList passes on the HTTP layer's own words.
  if (!Answered(response)) return {{}, "Disconnected"};
  if (response.status == 401) return {{}, "Invalid Token"};
  if (response.status == 429) return {{}, "Usage Exceeded"};
  if (response.status < 200 || response.status > 299) return {{}, BadStatus(response)};

  static const std::string expected = "the list of stacks";
  const auto parsed = ParseObjectAnswer(response, expected, "container_types");
  if (!parsed.ok()) return {{}, parsed.err};
  const nlohmann::json& doc = parsed.value;

  std::vector<StackJson> stacks;
  Decoder decoder;
  if (const nlohmann::json* list = decoder.List(doc, "container_types", "")) {
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string where = "container_types[" + std::to_string(i) + "]";
      // Fresh for each element, so a null element adds an empty row and no text carries over from
      // the row before.
      StackJson s;
      if (const nlohmann::json* item = decoder.Object((*list)[i], where)) {
        decoder.Text(*item, "identifier", s.Identifier, where);
        decoder.Text(*item, "name", s.Name, where);
        decoder.Text(*item, "short_name", s.ShortName, where);
        decoder.Text(*item, "version", s.Version, where);
        decoder.Text(*item, "image_name", s.ImageName, where);
        decoder.Text(*item, "group", s.Group, where);
      }
      stacks.push_back(s);
    }
  }
  // A member of the wrong type is a failure: the rows decoded would be a guess.
  if (!decoder.failure().empty()) return {{}, decoder.failure()};
  return {stacks, ""};
}

StackJson GetStackInfo(const std::string& access_token, const std::string& mystack) {
  // A failed listing has no rows, so it too ends in the empty record. The loop refers to a member
  // of the temporary result, which keeps that result alive until the loop ends.
  for (const auto& s : ListStacks(access_token).value) {
    if (s.Identifier == mystack) return s;
  }
  return {};
}

bool IsEmpty(const StackJson& s) {
  return s.Identifier.empty() && s.Name.empty() && s.ShortName.empty() && s.Version.empty() &&
         s.ImageName.empty() && s.Group.empty();
}

}  // namespace api
