#include "varnook/client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "frontend/log.h"
#include "frontend/settings.h"
#include "net/http.h"

namespace varnook {
namespace {

using std::chrono::milliseconds;

struct Library {
  std::mutex mu;  // guards everything below
  Client client;
  net::Limits send_limits{milliseconds(5000), milliseconds(5000), milliseconds(20000)};
  milliseconds exchange_limit{10000};
  std::string exchange_timeout;  // the last exchange's time-out, "" when it answered
  std::chrono::steady_clock::time_point exchange_timed_out_at;
  // Init's token until the program's own first exchange takes it (see TakeInitToken).
  std::string init_token;
  std::chrono::steady_clock::time_point init_token_at;
};

Library& library() {
  static Library l;
  return l;
}

// The library addresses the same service as the program's own calls.
std::string apiBase() { return frontend::site() + "/api"; }
std::string tokenEndpoint() { return frontend::site() + "/oauth/token"; }

void setToken(const std::string& token) {
  logging::AddSecret(token);
  std::lock_guard lock(library().mu);
  library().client.Token = token;
}

// An exchange that found no answer in time during the last minute is not made again, unless
// `heed_recent_timeout` is false.
Result<std::string> oauthRequest(int* status = nullptr, bool heed_recent_timeout = true) {
  const Client c = GetClient();
  nlohmann::ordered_json body;
  body["grant_type"] = "client_credentials";
  body["client_id"] = c.ClientId;
  body["client_secret"] = c.ClientSecret;
  net::Request request;
  request.method = "POST";
  request.url = tokenEndpoint();
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", c.UserAgent}};
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.limits.total = ExchangeLimit();
  if (std::string earlier = RecentExchangeTimeout(); heed_recent_timeout && !earlier.empty()) return {"", earlier};
  const net::Response r = net::Perform(request);
  NoteExchangeFailure(r);
  if (!r.answered()) return {"", r.failure_text};
  if (r.status == 401) return {"", "Not Authorized"};
  if (status) *status = r.status;
  return {r.body, ""};
}

// What follows an answer, shared by Send and Upload: one renewal on 401, then
// the same request once more with the new token.
Result<std::string> afterAnswer(net::Request request, const net::Response& first) {
  if (first.status == 401) {
    if (!RefreshToken().empty()) return {"", "Token not Renewed"};
    for (auto& h : request.headers)
      if (h.name == "Authorization") h.value = "Bearer " + GetClient().Token;
    const net::Response second = net::Perform(request);
    if (!second.answered()) return {"", second.failure_text};
    return {second.body, ""};
  }
  if (first.status == 429) return {"", "Usage Exceeded"};
  if (first.status == 404) return {"", "Not Found"};
  return {first.body, ""};
}

}  // namespace

milliseconds ExchangeLimit() {
  std::lock_guard lock(library().mu);
  return library().exchange_limit;
}

std::string RecentExchangeTimeout() {
  std::lock_guard lock(library().mu);
  if (library().exchange_timeout.empty()) return "";
  // A long-lived mount asks again later; a command is over well within the minute.
  if (std::chrono::steady_clock::now() - library().exchange_timed_out_at > std::chrono::minutes(1)) return "";
  return library().exchange_timeout;
}

void NoteExchangeFailure(const net::Response& response) {
  // Only a wait that ran out is worth not repeating: a connection reset or an empty reply
  // comes at once (a service restarting, say), and the next exchange may well be answered.
  const bool timed_out = response.failure == net::FailureKind::ConnectTimeout ||
                         response.failure == net::FailureKind::HeadersTimeout ||
                         response.failure == net::FailureKind::TlsHandshakeTimeout;
  // A caller's own short deadline (a Tab completion) says nothing about the service.
  if (timed_out && net::DeadlineActive()) return;
  std::lock_guard lock(library().mu);
  library().exchange_timeout = timed_out ? response.failure_text : "";
  library().exchange_timed_out_at = std::chrono::steady_clock::now();
}

Client GetClient() {
  std::lock_guard lock(library().mu);
  return library().client;
}

void SetUserAgent(const std::string& ua) {
  std::lock_guard lock(library().mu);
  library().client.UserAgent = ua;
}

void SetTimeLimitsForTesting(milliseconds connect, milliseconds tls_handshake, milliseconds total,
                             milliseconds exchange) {
  std::lock_guard lock(library().mu);
  library().send_limits = {connect, tls_handshake, total};
  library().exchange_limit = exchange;
}

Error Init(const std::string& client_id, const std::string& client_secret) {
  logging::AddSecret(client_secret);
  {
    std::lock_guard lock(library().mu);
    library().client = Client{client_id, client_secret, "", default_user_agent};
  }
  int status = 0;
  auto answer = oauthRequest(&status);
  if (!answer.ok()) return answer.err;
  const std::string token = DecodeTokenJson(answer.value).Access;
  setToken(token);
  if (status >= 200 && status <= 299 && !token.empty()) {
    std::lock_guard lock(library().mu);
    library().init_token = token;
    library().init_token_at = std::chrono::steady_clock::now();
  }
  return "";
}

std::string TakeInitToken(const std::string& client_id, const std::string& client_secret) {
  std::lock_guard lock(library().mu);
  Library& l = library();
  std::string token;
  // Only for the same credentials, and only while the command that started with it is young.
  if (!l.init_token.empty() && l.client.ClientId == client_id && l.client.ClientSecret == client_secret &&
      std::chrono::steady_clock::now() - l.init_token_at < std::chrono::seconds(30))
    token = l.init_token;
  l.init_token.clear();
  return token;
}

Error RefreshToken() {
  // Called after a refused token: the refusal shows the service answers by now.
  auto answer = oauthRequest(nullptr, /*heed_recent_timeout=*/false);
  if (!answer.ok()) return answer.err;
  setToken(DecodeTokenJson(answer.value).Access);
  return "";
}

TokenJson DecodeTokenJson(const std::string& body) {
  TokenJson token;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return token;
  auto text = [&](const char* key, std::string& field) {
    const auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) field = it->get<std::string>();
  };
  text("access_token", token.Access);
  text("token_type", token.Type);
  text("expires_in", token.Expires);
  text("created_at", token.Created);
  return token;
}

Result<std::string> ApiRequest::Send(net::FailureKind* unanswered) const {
  const Client c = GetClient();
  net::Request request;
  request.method = Method;
  request.url = apiBase() + Endpoint;
  if (!Payload.empty()) request.body = Payload;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + c.Token},
                     {"User-Agent", c.UserAgent}};
  {
    std::lock_guard lock(library().mu);
    request.limits = library().send_limits;
  }
  request.no_proxy = true;
  const net::Response r = net::Perform(request);
  if (!r.answered()) {
    if (unanswered) *unanswered = r.failure;
    return {"", net::FailureText(r)};
  }
  return afterAnswer(std::move(request), r);
}

Result<std::string> ApiRequest::Upload(const std::string& src_file, const std::string& dst_file) const {
  const Client c = GetClient();
  net::Request request;
  request.method = "POST";
  request.url = apiBase() + Endpoint;
  request.form = net::MultipartForm{"file", src_file, "application/octet-stream", "", "path", "/app/" + dst_file,
                                    src_file};
  request.headers = {{"Authorization", "Bearer " + c.Token}, {"User-Agent", c.UserAgent}};
  request.limits = net::TransferLimits();
  const net::Response r = net::Perform(request);
  if (!r.answered()) return {"", r.failure_text};
  return afterAnswer(std::move(request), r);
}

}  // namespace varnook
