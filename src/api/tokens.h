#pragma once
// The program's own access token, kept in the configuration file.
#include <string>
#include <utility>

#include "frontend/error.h"

namespace api {

struct Token {
  std::string Access, Type, Expires, Created;
};

Result<std::string> GetTokenAccess();
// After the service refused the token in use: always a new exchange, never the token the
// start-up obtained, which the service may have revoked with the rest, and made even when
// an exchange found no answer in time a moment ago: the refusal shows the service answers.
Result<std::string> RenewTokenAccess();
// Digest tying a token to the credentials it was obtained with, stored beside the token:
// a token whose digest does not match the stored credentials is never taken for theirs.
std::string TokenOwner(const std::string& client_id, const std::string& client_secret, const std::string& token);
// Whether this process has exchanged exactly these credentials for a token successfully.
bool CredentialsConfirmed(const std::string& client_id, const std::string& client_secret);
Result<std::string> GetTokenAccessFromCredentials(const std::string& client_id,
                                                  const std::string& client_secret);

}  // namespace api
