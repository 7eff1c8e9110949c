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

// The OS description from the output of sw_vers (macOS) or the content of os-release
// (Linux; empty when it names no distribution).
std::string OSVersionFromSwVers(const std::string& output);
std::string OSVersionFromOsRelease(const std::string& content);

}  // namespace frontend
