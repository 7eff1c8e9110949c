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
Result<std::string> GetTokenAccessFromCredentials(const std::string& client_id,
                                                  const std::string& client_secret);

}  // namespace api
