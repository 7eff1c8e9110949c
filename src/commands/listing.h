#pragma once
#include <string>

namespace commands {

void CmdListConsoles();
// For `list` run as a command: sends the list at start-up, beside the token exchange, with
// the stored token when that token is tied to the stored credentials, so the command waits
// for one round of requests instead of two. CmdListConsoles takes its answer only if the
// check of the credentials then confirmed them, or if it would send that very request.
void StartListAhead(bool json);
void EndListAhead();  // waits for a list sent ahead that nobody took
void CmdInspectConsole(const std::string& console_id);
void CmdListStacks();

}  // namespace commands
