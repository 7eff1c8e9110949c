/*
 * Turns JSON requests on the admin port into changes to the shared App: faults, update data,
 * seeded consoles and the request logs. HandleAdmin parses the body once, then picks a handler by
 * path and method. The handlers work on the App by reference and keep no state of their own.
 * Answers are JSON: the data asked for, {"ok":true}, or an "error" text with a 4xx or 5xx status.
 */
#include "admin.h"

#include "util.h"

namespace emulator {
namespace {

HttpResponse Error(int status, const std::string& message) {
  return HttpResponse::Json(status, nlohmann::json({{"error", message}}).dump());
}

HttpResponse Ok() { return HttpResponse::Json(200, "{\"ok\":true}"); }

// Applies one fault, picked by "action", to the service port unless "port" names the engine. The
// expire_tokens and exhaust_quota actions work on app.auth, so for them the port is checked but
// makes no difference.
HttpResponse SetFault(App& app, const nlohmann::json& j) {
  std::string action = j.value("action", "");
  std::string port = j.value("port", "service");
  if (port != "service" && port != "engine") return Error(400, "\"port\" is \"service\" or \"engine\"");
  Listener& listener = port == "engine" ? *app.engine_port : *app.service;
  Faults& faults = port == "engine" ? app.engine_faults : app.service_faults;
  if (action == "normal") {  // every fault on every port ends
    // Both listeners must resume before anything is cleared: if one fails, the 500 leaves the
    // fault rules and the quota fault in place. Tokens dropped by expire_tokens do not come back.
    for (Listener* l : {app.service.get(), app.engine_port.get()}) {
      std::string err = l->Resume();
      if (!err.empty()) return Error(500, err);
    }
    app.service_faults.Clear();
    app.engine_faults.Clear();
    app.auth.ResetQuotaFault();
    return Ok();
  }
  if (action == "refuse") {
    listener.Refuse();
    return Ok();
  }
  if (action == "hang") {
    faults.set_mode(Faults::Mode::kHang);
    return Ok();
  }
  if (action == "hang_handshake") {
    faults.set_mode(Faults::Mode::kHangHandshake);
    return Ok();
  }
  if (action == "status") {
    if (!j.contains("status") || !j["status"].is_number_integer()) return Error(400, "\"status\" must be a number");
    int status = j["status"];
    if (status < 200 || status > 599) return Error(400, "\"status\" must lie between 200 and 599");
    std::string pattern = j.value("path", "");
    std::optional<std::string> body;
    // Without a text body the optional stays empty, which keeps "no body given" apart from an
    // empty body.
    if (j.contains("body") && j["body"].is_string()) body = j["body"].get<std::string>();
    std::string err = faults.AddStatusRule(pattern, status, body);
    return err.empty() ? Ok() : Error(400, err);
  }
  if (action == "expire_tokens") {
    app.auth.ExpireAllTokens();
    return Ok();
  }
  if (action == "exhaust_quota") {
    app.auth.ExhaustQuota();
    return Ok();
  }
  return Error(400, "unknown action \"" + action + "\"");
}

HttpResponse SetUpdate(App& app, const nlohmann::json& j) {
  // An absent field reaches Set as nullopt, distinct from an empty text, 0 or false. The checks
  // all come before the single Set call, so a request refused for one bad field changes nothing.
  std::optional<std::string> version, binary;
  std::optional<int> status;
  std::optional<bool> truncate;
  if (j.contains("version")) {
    if (!j["version"].is_string()) return Error(400, "\"version\" must be a text");
    version = j["version"].get<std::string>();
  }
  if (j.contains("binary_base64")) {
    bool ok = j["binary_base64"].is_string();
    // The flag holds the type check first and the decoder's result second, so a non-text value and
    // bad base64 get the same answer.
    if (ok) binary = Base64Decode(j["binary_base64"].get<std::string>(), &ok);
    if (!ok) return Error(400, "\"binary_base64\" must be base64 text");
  }
  if (j.contains("binary_status")) {
    if (!j["binary_status"].is_number_integer()) return Error(400, "\"binary_status\" must be a number");
    status = j["binary_status"].get<int>();
  }
  if (j.contains("truncate")) {
    if (!j["truncate"].is_boolean()) return Error(400, "\"truncate\" must be true or false");
    truncate = j["truncate"].get<bool>();
  }
  app.updates.Set(version, binary, status, truncate);
  return Ok();
}

HttpResponse SeedConsole(App& app, const nlohmann::json& j) {
  Console c;
  // Copies a field only if it is present and a text; otherwise the Console keeps its default,
  // which Add may then fill in.
  auto text = [&](const char* key, std::string* out) {
    if (j.contains(key) && j[key].is_string()) *out = j[key].get<std::string>();
  };
  text("container_name", &c.container_name);
  text("title", &c.title);
  text("name", &c.name);
  text("container_type", &c.container_type);
  text("custom_image", &c.custom_image);
  text("permalink", &c.permalink);
  text("created_at", &c.created_at);
  text("container_size", &c.size);
  if (j.contains("content")) c.content = j["content"];
  if (j.contains("id") && j["id"].is_number_integer()) c.id = j["id"];
  std::string state = j.value("state", "stopped");
  if (state != "running" && state != "stopped") return Error(400, "\"state\" is \"running\" or \"stopped\"");
  c.state = state;
  // Add completes the record in place (name, id, permalink and so on), so the reply below shows
  // the values it chose.
  std::string err = app.consoles.Add(&c);
  if (!err.empty()) return Error(400, err);
  return HttpResponse::Json(200, Dump(app.consoles.ToJson(c)));
}

}  // namespace

HttpResponse HandleAdmin(App& app, HttpRequest& req) {
  const std::string& m = req.method;
  nlohmann::json body = nlohmann::json::object();
  if (m == "POST") {
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so meets
    // the same 400 as an array or a number. An empty body counts as {}.
    body = nlohmann::json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) return Error(400, "the body must be a JSON object");
  }
  if (req.path == "/admin/faults" && m == "POST") return SetFault(app, body);
  if (req.path == "/admin/update" && m == "POST") return SetUpdate(app, body);
  if (req.path == "/admin/consoles" && m == "POST") return SeedConsole(app, body);
  if (req.path == "/admin/consoles" && m == "GET") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : app.consoles.All()) list.push_back(app.consoles.ToJson(c));
    return HttpResponse::Json(200, Dump(list));
  }
  // A known log path with a wrong method ends in 405, while a wrong method on the paths above
  // falls through to the 404.
  for (auto [path, log] : {std::pair{"/admin/requests", &app.service_log}, std::pair{"/admin/engine_requests", &app.engine_log}}) {
    if (req.path != path) continue;
    if (m == "GET") return HttpResponse::Json(200, Dump(log->All()));
    if (m == "DELETE") {
      log->Clear();
      return Ok();
    }
    return Error(405, "use GET or DELETE");
  }
  return Error(404, "no such admin endpoint");
}

}  // namespace emulator
