/*
 * Routes a request on the service port by its path: token exchange, the API below /api, the update
 * files, then short links, with 404 for the rest. API requests pass a token check and a quota
 * check before their path is split into segments and matched. Requests for one console look it up
 * first and hand it to a handler, which turns client paths into host paths through ResolveInApp
 * and reports failures as JSON errors. Stores and limits are reached through the ServiceContext;
 * the functions here keep no state between requests.
 */
#include "service_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

#include "console_files.h"
#include "multipart.h"
#include "sandbox.h"
#include "stacks.h"
#include "util.h"

namespace emulator {
namespace fs = std::filesystem;

namespace {

HttpResponse Error(int status, const std::string& message) {
  return HttpResponse::Json(status, nlohmann::json({{"error", message}}).dump());
}

// Dump replaces invalid UTF-8 instead of throwing, which matters because answers can repeat text
// from requests. The ordered type keeps members in the order they are written.
HttpResponse JsonOk(const nlohmann::ordered_json& j, int status = 200) { return HttpResponse::Json(status, Dump(j)); }

// Empty segments are dropped, so "/consoles//abc/" gives "consoles" and "abc", and "/" gives an
// empty list.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

HttpResponse OAuthToken(const ServiceContext& ctx, const HttpRequest& req) {
  if (req.method != "POST") return Error(405, "use POST");
  std::string grant, id, secret;
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
  // object and so leads to the form branch.
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_object()) {
    grant = j.value("grant_type", "");
    id = j.value("client_id", "");
    secret = j.value("client_secret", "");
  } else {  // form-encoded, as OAuth clients also send
    grant = QueryValue(req.body, "grant_type");
    id = QueryValue(req.body, "client_id");
    secret = QueryValue(req.body, "client_secret");
  }
  // Credentials are checked before the grant type, so an unknown client gets 401 whatever grant it
  // asks for.
  if (!ctx.auth->CredentialsMatch(id, secret)) {
    HttpResponse r = HttpResponse::Json(401, nlohmann::json({{"error", "invalid_client"},
                                                             {"error_description", "Client authentication failed."}}).dump());
    r.set("WWW-Authenticate", "Bearer error=\"invalid_client\"");
    return r;
  }
  if (grant != "client_credentials")
    return HttpResponse::Json(400, nlohmann::json({{"error", "unsupported_grant_type"},
                                                  {"error_description", "Only client_credentials is supported."}}).dump());
  long long created = 0;
  std::string token = ctx.auth->IssueToken(&created);
  nlohmann::ordered_json answer = {{"access_token", token},
                                   {"token_type", "bearer"},
                                   {"expires_in", ctx.auth->token_ttl()},
                                   {"created_at", created}};
  return JsonOk(answer).set("Cache-Control", "no-store");
}

// The scheme is matched without regard to case and spaces around the token are trimmed: "bearer
// abc " gives "abc". A missing header or another scheme gives an empty string, which the caller
// passes to TokenValid like any other token. The substr(7) cannot go out of range, since the
// comparison has already matched seven characters.
std::string BearerToken(const HttpRequest& req) {
  std::string h = req.header("Authorization");
  if (Lower(h.substr(0, 7)) != "bearer ") return {};
  std::string t = h.substr(7);
  while (!t.empty() && t.front() == ' ') t.erase(0, 1);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

nlohmann::ordered_json ConsoleList(const ServiceContext& ctx) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : ctx.consoles->All()) list.push_back(ctx.consoles->ToJson(c));
  return {{"consoles", list}};
}

HttpResponse CreateConsole(const ServiceContext& ctx, const HttpRequest& req) {
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  // The order of these tests matters: contains has to succeed before j["console"], which would
  // otherwise insert a null member.
  if (!j.is_object() || !j.contains("console") || !j["console"].is_object())
    return JsonOk({{"errors", {{"console", {"is missing"}}}}}, 422);
  const auto& in = j["console"];
  // An absent member and one that is not text both read as an empty string, so a wrong type in
  // these fields raises no exception.
  auto text = [&](const char* key) {
    auto it = in.find(key);
    return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Console c;
  c.container_type = text("container_type");
  // An empty type means "bash"; the default is applied before the IsStack check, so it is
  // validated as well.
  if (c.container_type.empty()) c.container_type = "bash";
  if (!IsStack(c.container_type))
    return JsonOk({{"errors", {{"container_type", {"is not included in the list"}}}}}, 422);
  c.title = text("title");
  c.size = text("container_size");
  c.hostname = text("hostname");
  c.mode = text("current_mode");
  c.state = "running";  // a new console is created started
  std::string err = ctx.consoles->Add(&c);
  if (!err.empty()) return Error(500, err);
  return JsonOk(ctx.consoles->ToJson(c), 201);
}

// The answer is an object whose single key is the command text itself: running "echo hi" gives
// {"echo hi": "hi\n"}. A command that fails or runs out of time still answers 200, and its exit
// status is not passed on. 500 is kept for a sandbox that could not be started.
HttpResponse Exec(const ServiceContext& ctx, const Console& c, const HttpRequest& req) {
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (!j.is_object() || !j.contains("commands") || !j["commands"].is_string())
    return Error(400, "the body must be a JSON object with the text member \"commands\"");
  std::string command = j["commands"];
  ExecResult r = RunInSandbox(ctx.consoles->Dir(c.container_name), c.container_name, command, ctx.exec_limit);
  if (!r.error.empty()) return Error(500, r.error);
  std::string output = r.output;
  // Whatever was printed before the limit is kept and the note is added after it.
  if (r.timed_out) output += "\n(the command was stopped after " + std::to_string(ctx.exec_limit.count()) + " seconds)\n";
  nlohmann::json answer = nlohmann::json::object();
  answer[command] = output;
  return HttpResponse::Json(200, Dump(answer));
}

HttpResponse ReadFile(const ServiceContext& ctx, const Console& c, const HttpRequest& req) {
  Resolved r = ResolveInApp(ctx.consoles->Dir(c.container_name), QueryValue(req.query, "path"));
  if (!r.error.empty()) return Error(400, r.error);
  // Opened first and described through the descriptor, so the answer's length
  // and its bytes are those of one file even if the path is replaced meanwhile.
  const int fd = ::open(r.host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (err == ENOENT || err == ENOTDIR) return Error(404, "No such file: " + r.app_path);
    return Error(500, "cannot read " + r.app_path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error(400, r.app_path + " is a directory");
  }
  // Only a regular file has a size that can serve as the answer's length. O_NONBLOCK above lets
  // the open of a named pipe without a writer return at once, so such a path ends here instead of
  // hanging the request.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(400, r.app_path + " is not a regular file");
  }
  // From here on the descriptor travels with the response and is not closed in this function.
  return HttpResponse::File(200, fd, static_cast<std::uint64_t>(st.st_size), "application/octet-stream");
}

HttpResponse Files(const ServiceContext& ctx, const Console& c, const HttpRequest& req) {
  Resolved r = ResolveInApp(ctx.consoles->Dir(c.container_name), QueryValue(req.query, "path"));
  if (!r.error.empty()) return Error(400, r.error);
  struct stat st{};
  // stat follows symbolic links, so a link to a directory is listed like the directory. Any
  // failure of stat is answered with 404.
  if (stat(r.host_path.c_str(), &st) != 0) return Error(404, "No such directory: " + r.app_path);
  if (!S_ISDIR(st.st_mode)) return Error(400, r.app_path + " is not a directory");
  return HttpResponse::Json(200, Dump(ListDirectory(r.host_path)));
}

HttpResponse CreateFolder(const ServiceContext& ctx, const Console& c, const HttpRequest& req) {
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string() || j["path"].get<std::string>().empty())
    return Error(400, "the body must be a JSON object with the text member \"path\"");
  Resolved r = ResolveInApp(ctx.consoles->Dir(c.container_name), j["path"]);
  if (!r.error.empty()) return Error(400, r.error);
  std::error_code ec;
  // Missing parents are created too, and a directory that already exists is no error, so repeating
  // the request succeeds.
  fs::create_directories(r.host_path, ec);
  if (ec || !fs::is_directory(r.host_path)) return Error(400, "cannot create " + r.app_path + ": " + (ec ? ec.message() : "a file is in the way"));
  return JsonOk({{"path", r.app_path}});
}

// The first part of each name wins and later duplicates are ignored. An empty file is accepted,
// but an empty path is not. The target may not be /app itself or an existing directory; an
// existing file is replaced.
HttpResponse UploadFile(const ServiceContext& ctx, const Console& c, const HttpRequest& req) {
  std::vector<MultipartPart> parts;
  std::string err = ParseMultipart(req.header("Content-Type"), req.body, &parts);
  if (!err.empty()) return Error(400, err);
  const MultipartPart* file = nullptr;
  const MultipartPart* path = nullptr;
  // The pointers refer to elements of `parts`, which must not be changed while they are in use.
  for (const auto& p : parts) {
    if (p.name == "file" && !file) file = &p;
    if (p.name == "path" && !path) path = &p;
  }
  if (!file || !path || path->data.empty()) return Error(400, "the form needs the parts \"file\" and \"path\"");
  Resolved r = ResolveInApp(ctx.consoles->Dir(c.container_name), std::string(path->data));
  if (!r.error.empty()) return Error(400, r.error);
  if (r.app_path == "/app" || fs::is_directory(r.host_path)) return Error(400, r.app_path + " is a directory");
  std::error_code ec;
  // The result is not looked at here: if the parent directory is still missing, the temporary file
  // cannot be created and the write below fails with 500.
  fs::create_directories(fs::path(r.host_path).parent_path(), ec);
  // Written beside the target and renamed, so readers never see half a file.
  if (!WriteFileAtomic(r.host_path, file->data, 0644, false)) return Error(500, "cannot write " + r.app_path);
  return JsonOk({{"path", r.app_path}, {"size", file->data.size()}});
}

// Needs at least two segments, which Api ensures by answering the one-segment paths itself. With
// just an id, a wrong method gets 405; for an action, a wrong method falls through to the final
// 404.
HttpResponse ConsoleApi(const ServiceContext& ctx, const HttpRequest& req, const std::vector<std::string>& parts) {
  // parts: "consoles", id [, action]
  const std::string& id = parts[1];
  auto console = ctx.consoles->Get(id);
  if (!console) return Error(404, "Console not found");
  const Console& c = *console;
  const std::string action = parts.size() > 2 ? parts[2] : "";
  const std::string& m = req.method;
  // Starting, restarting and stopping only record a word in the store; no process is touched here,
  // and the exec action does not consult the state.
  auto set_state = [&](const char* state) {
    ctx.consoles->Update(id, [&](Console& x) { x.state = state; });
    return JsonOk({{"state", {{"status", state}}}});
  };
  if (parts.size() == 2) {
    if (m == "GET") return JsonOk({{"console", ctx.consoles->ToJson(c)}});
    if (m == "DELETE") {
      ctx.consoles->Remove(id);
      return JsonOk({{"deleted", id}});
    }
    return Error(405, "use GET or DELETE");
  }
  if (parts.size() > 3) return Error(404, "no such endpoint");
  if (action == "status" && m == "GET") return JsonOk({{"state", {{"status", c.state}}}});
  if (m == "POST" && (action == "start" || action == "restart")) return set_state("running");
  if (m == "POST" && action == "stop") return set_state("stopped");
  if (m == "POST" && (action == "connect_client" || action == "disconnect_client")) {
    int clients = 0;
    ctx.consoles->Update(id, [&](Console& x) {
      // The count never drops below zero: a disconnect at 0 computes max(0, -1) and stays 0. The
      // new value is copied out inside the callback, so the answer shows the result of this very
      // update.
      x.clients = std::max(0, x.clients + (action == "connect_client" ? 1 : -1));
      clients = x.clients;
    });
    return JsonOk({{"clients", clients}});
  }
  if (m == "POST" && action == "exec") return Exec(ctx, c, req);
  if (m == "GET" && action == "read_file") return ReadFile(ctx, c, req);
  if (m == "GET" && action == "files") return Files(ctx, c, req);
  if (m == "POST" && action == "create_folder") return CreateFolder(ctx, c, req);
  if (m == "POST" && action == "upload_file") return UploadFile(ctx, c, req);
  if (m == "GET" && action == "search")
    return HttpResponse::Json(200, Dump(Search(ctx.consoles->Dir(c.container_name), QueryValue(req.query, "term"))));
  return Error(404, "no such endpoint");
}

// The token is checked before the quota, so rejected callers use none of it. The quota is charged
// before routing, so requests that end in 404 or 405 count as well.
HttpResponse Api(const ServiceContext& ctx, const HttpRequest& req) {
  if (!ctx.auth->TokenValid(BearerToken(req))) {
    HttpResponse r = HttpResponse::Json(401, nlohmann::json({{"error", "invalid_token"},
                                                             {"error_description", "The access token is invalid or expired."}}).dump());
    r.set("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return r;
  }
  if (!ctx.auth->ConsumeQuota()) return Error(429, "You have exceeded your monthly usage.");
  auto parts = Split(req.raw_path.substr(4));  // below "/api"; each segment decoded on its own
  // Decoding comes after splitting so that an encoded slash stays inside its segment: "a%2Fb"
  // becomes the one segment "a/b". A plus sign is left alone, as it means a space only in queries
  // and forms.
  for (auto& part : parts) part = PercentDecode(part, false);
  const std::string& m = req.method;
  if (parts.size() == 1 && (parts[0] == "container_types.json" || parts[0] == "container_types")) {
    if (m != "GET") return Error(405, "use GET");
    return JsonOk(Stacks());
  }
  if (parts.empty() || parts[0] != "consoles") return Error(404, "no such endpoint");
  // These spellings all list the consoles, so none of them can serve as a console id. Of them only
  // the bare "consoles" also accepts POST.
  if (parts.size() == 1 || (parts.size() == 2 && (parts[1] == "all.json" || parts[1] == "all" || parts[1] == ".json"))) {
    if (parts.size() == 1 && m == "POST") return CreateConsole(ctx, req);
    if (m == "GET") return JsonOk(ConsoleList(ctx));
    return Error(405, "use GET");
  }
  // Just POST is caught here; other methods go on to ConsoleApi, where "consoles.json" is looked
  // up as an id.
  if (parts.size() == 2 && parts[1] == "consoles.json" && m == "POST") return CreateConsole(ctx, req);
  return ConsoleApi(ctx, req, parts);
}

}  // namespace

HttpResponse HandleService(const ServiceContext& ctx, HttpRequest& req) {
  if (req.path == "/oauth/token") return OAuthToken(ctx, req);
  // The slash is part of the prefix, so "/apix" does not count as an API path.
  if (req.path == "/api" || req.path.rfind("/api/", 0) == 0) return Api(ctx, req);
  // Answer gives nothing for paths or methods it does not serve, and the request then moves on to
  // the short links.
  if (auto update = ctx.updates->Answer(req)) return *update;
  if (req.path.rfind("/c/", 0) == 0 && req.method == "GET") {
    // Drops the three characters of "/c/"; what remains must equal a permalink exactly, and the
    // consoles are searched one by one.
    std::string permalink = req.path.substr(3);
    for (const auto& c : ctx.consoles->All())
      if (c.permalink == permalink)
        return HttpResponse::Text(200, "<!doctype html><title>" + c.container_name + "</title><p>Console " +
                                           c.container_name + "</p>\n", "text/html; charset=utf-8");
  }
  return Error(404, "Not Found");
}

}  // namespace emulator
