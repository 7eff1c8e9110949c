#pragma once
// Accessors of the configuration file. Each one loads the whole file, reads or
// changes one thing and saves the whole file back, under an advisory lock so that
// overlapping processes never lose each other's changes.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/error.h"
#include "state/ini.h"

namespace state {

Error CreateConfigDir();

std::pair<std::string, std::string> GetCredentialsFromFile();
Error SaveCredentialsToFile(const std::string& client_id, const std::string& client_secret);
std::string GetTokenAccessFromFile();
void SaveTokenToFile(const std::string& access_token);
// The token together with `owner`, the digest that ties it to the credentials it was
// obtained with (api::TokenOwner), in one save; a token saved without one keeps the old
// digest, which then no longer matches it.
void SaveTokenToFile(const std::string& access_token, const std::string& owner);
std::string GetTokenOwnerFromFile();

Error SaveMountsToFile(const std::string& container, const std::string& mountpoint);
Error RemoveMountFromFile(const std::string& container);
std::string GetMountsFromFile(const std::string& container);
std::vector<std::string> GetAllMountsFromFile();

// When the file exists but does not parse: a sentence naming the file, the line and
// what is wrong there ("... cannot be read at line 3: ..."); otherwise empty.
std::string ConfigParseFailure();

// Building blocks for accessors elsewhere (the version check's "last_update").
Result<IniDocument> LoadConfig();
// Locked load, change, save. `change` returns false to skip the save.
struct ConfigChange {
  Error load_error;  // the file could not be loaded; nothing was changed
  Error save_error;  // the change could not be saved; the old file stays
};
ConfigChange ModifyConfig(const std::function<bool(IniDocument&)>& change);

}  // namespace state
