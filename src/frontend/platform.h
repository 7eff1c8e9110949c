#pragma once
// The platform seams: what differs between Linux (built here) and macOS.
#include <string>
#include <utility>

namespace frontend {

std::string getHomeDir();
std::string GetOSVersion();
void NotifyDesktop(const std::string& message);
std::string ExecutablePath();  // the running program, links resolved
std::pair<std::string, std::string> splitContainerFromPath(const std::string& arg);

}  // namespace frontend
