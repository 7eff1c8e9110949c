#pragma once
// The platform seams: what differs between Linux (built here) and macOS.
#include <chrono>
#include <string>
#include <utility>

namespace frontend {

std::string getHomeDir();
std::string GetOSVersion();
// Shows `message` through the desktop's notification service; what goes wrong is logged.
// Gives up on a notifier (or anything it left holding its output) still busy after `limit`.
inline constexpr std::chrono::milliseconds kNotifyLimit{10000};
void NotifyDesktop(const std::string& message, std::chrono::milliseconds limit = kNotifyLimit);
std::string ExecutablePath();  // the running program, links resolved
std::pair<std::string, std::string> splitContainerFromPath(const std::string& arg);

// The OS description from the output of sw_vers (macOS) or the content of os-release
// (Linux; empty when it names no distribution).
std::string OSVersionFromSwVers(const std::string& output);
std::string OSVersionFromOsRelease(const std::string& content);

}  // namespace frontend
