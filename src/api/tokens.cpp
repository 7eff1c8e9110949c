#include "api/tokens.h"

#include <mutex>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "api/service_request.h"
#include "frontend/log.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "net/http.h"
#include "state/config.h"
#include "varnook/client.h"

namespace api {
namespace {

// The same answer as the library's exchange, kept in the program's own record.
Token decodeToken(const std::string& body) {
  const varnook::TokenJson t = varnook::DecodeTokenJson(body);
  return Token{t.Access, t.Type, t.Expires, t.Created};
}

// Mount tasks may store tokens at the same time; one store at a time per process.
std::mutex& storeMutex() {
  static std::mutex mu;
  return mu;
}

struct Confirmed {
  std::mutex mu;
  std::string owner;  // TokenOwner of the last credentials exchanged successfully, with no token
};
Confirmed& confirmed() {
  static Confirmed c;
  return c;
}

// Stores the token with its owner digest and notes the credentials as confirmed.
void store(const std::string& client_id, const std::string& client_secret, const std::string& token) {
  {
    std::lock_guard lock(confirmed().mu);
    confirmed().owner = TokenOwner(client_id, client_secret, "");
  }
  std::lock_guard lock(storeMutex());
  state::SaveTokenToFile(token, TokenOwner(client_id, client_secret, token));
}

// The exchange itself; one that found no answer in time during the last minute is not made
// again unless `heed_recent_timeout` is false.
Result<std::string> exchange(const std::string& client_id, const std::string& client_secret,
                             bool heed_recent_timeout) {
  logging::AddSecret(client_secret);
  if (std::string token = varnook::TakeInitToken(client_id, client_secret); !token.empty()) {
    store(client_id, client_secret, token);
    return {token, ""};
  }
  nlohmann::ordered_json body;
  body["grant_type"] = "client_credentials";
  body["client_id"] = client_id;
  body["client_secret"] = client_secret;
  net::Request request;
  request.method = "POST";
  request.url = frontend::site() + "/oauth/token";
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", frontend::user_agent()}};
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.limits.total = varnook::ExchangeLimit();
  if (std::string earlier = varnook::RecentExchangeTimeout(); heed_recent_timeout && !earlier.empty())
    return {"", earlier};
  const net::Response r = net::Perform(request);
  varnook::NoteExchangeFailure(r);
  if (!r.answered()) {
    // The service's host answered the connection attempt with a refusal, or no
    // route leads to it: the service is down or the machine is offline.
    if (r.failure == net::FailureKind::ConnectionRefused || r.failure == net::FailureKind::NetworkUnreachable) {
      frontend::Print(
          frontend::color("Can't connect to the Varnook API. Please verify your connection or try again.", "error") +
          "\n");
      return {"", "Disconnected"};
    }
    return {"", r.failure_text};
  }
  if (r.status == 401) return {"", "Not Authorized"};
  // Anything but a success carrying a token leaves the stored token and credentials
  // as they are: an outage must never look like bad credentials.
  if (r.status < 200 || r.status > 299) return {"", BadStatus(r)};
  const Token token = decodeToken(r.body);
  if (token.Access.empty()) return {"", "the service answered without a token"};
  logging::AddSecret(token.Access);
  store(client_id, client_secret, token.Access);
  return {token.Access, ""};
}

}  // namespace

std::string TokenOwner(const std::string& client_id, const std::string& client_secret, const std::string& token) {
  std::string text = client_id;
  text.push_back('\0');
  text += client_secret;
  text.push_back('\0');
  text += token;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), sum, &length, EVP_sha256(), nullptr);
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[sum[i] >> 4]);
    out.push_back(hex[sum[i] & 15]);
  }
  return out;
}

bool CredentialsConfirmed(const std::string& client_id, const std::string& client_secret) {
  std::lock_guard lock(confirmed().mu);
  return !confirmed().owner.empty() && confirmed().owner == TokenOwner(client_id, client_secret, "");
}

Result<std::string> GetTokenAccess() {
  const auto [client_id, client_secret] = state::GetCredentialsFromFile();
  if (client_id.empty() || client_secret.empty()) return {"", "No Credentials"};
  return GetTokenAccessFromCredentials(client_id, client_secret);
}

Result<std::string> RenewTokenAccess() {
  const auto [client_id, client_secret] = state::GetCredentialsFromFile();
  if (client_id.empty() || client_secret.empty()) return {"", "No Credentials"};
  varnook::TakeInitToken(client_id, client_secret);  // dropped unused: it may be revoked with the refused one
  return exchange(client_id, client_secret, false);
}

Result<std::string> GetTokenAccessFromCredentials(const std::string& client_id,
                                                  const std::string& client_secret) {
  return exchange(client_id, client_secret, true);
}

}  // namespace api
