#pragma once
// The service's client library: one process-wide client record, the token
// exchange, and requests that renew the token once on 401. The record is guarded
// by one lock because mounts send requests from several tasks at once.
#include <chrono>
#include <string>

#include "frontend/error.h"
#include "net/http.h"

namespace varnook {

struct Client {
  std::string ClientId;
  std::string ClientSecret;
  std::string Token;
  std::string UserAgent;
};

Client GetClient();                       // a copy, taken under the lock
void SetUserAgent(const std::string& ua);

Error Init(const std::string& client_id, const std::string& client_secret);
// A new exchange after a refused token, made even when one found no answer in time a moment ago.
Error RefreshToken();
// The token Init obtained for these credentials, handed out once and only shortly after,
// so a command does not exchange the same credentials twice at start-up; "" otherwise.
std::string TakeInitToken(const std::string& client_id, const std::string& client_secret);

// The library's own User-Agent text, set by Init.
inline constexpr const char* default_user_agent = "varnook-client-library/1.0";

// Tests only: replaces the fixed limits of Send (5 s connect, 5 s TLS handshake,
// 20 s whole) and of the token exchange (10 s) so that time-out tests stay short.
void SetTimeLimitsForTesting(std::chrono::milliseconds connect, std::chrono::milliseconds tls_handshake,
                             std::chrono::milliseconds total, std::chrono::milliseconds exchange);

// The token exchange's overall limit (10 s), which the program's own exchange keeps too.
std::chrono::milliseconds ExchangeLimit();
// The failure of an exchange that found no answer in time during the last minute, ""
// when none: the exchange is one request, and a command does not ask again and wait twice.
std::string RecentExchangeTimeout();
void NoteExchangeFailure(const net::Response& response);

struct TokenJson {
  std::string Access, Type, Expires, Created;
};
TokenJson DecodeTokenJson(const std::string& body);  // never fails; non-texts stay empty

struct ApiRequest {
  std::string Method = "GET";
  std::string Endpoint;   // below the API base, begins with "/"
  std::string Payload;    // JSON text; empty: no body
  std::chrono::seconds Timeout{0};

  // `unanswered`, when given, gets the failure kind of a request that got no answer.
  Result<std::string> Send(net::FailureKind* unanswered = nullptr) const;
  Result<std::string> Upload(const std::string& src_file, const std::string& dst_file) const;
};

}  // namespace varnook
