#pragma once
// Credential commands and the command-token rule shared by every console handler.
#include <string>

namespace commands {

std::string CmdGetTokenAccess();
void CmdValidateCredentials();
void CmdConfigure();
void CmdConfigureCredentials(const std::string& client_id, const std::string& client_secret);

// Start-up: stored credentials into the client library ("Authorization error" on
// failure), then the program's User-Agent for the library's requests.
void InitClientLibrary();

// The stored token when it is exactly 64 characters long, else a new one by CmdGetTokenAccess.
std::string CommandToken();

}  // namespace commands
