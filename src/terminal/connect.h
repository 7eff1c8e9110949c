#pragma once
#include <string>

namespace terminal {

// Opens an interactive shell inside the console: looks it up, starts it unless it
// is running, runs the session and stops the console afterwards. Reports by printing.
void CmdConnectConsole(const std::string& container_name);

// One session with the console's container through the engine; reports its own failures.
void ProxyConsole(const std::string& container_name);

}  // namespace terminal
