#include "frontend/platform.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frontend/log.h"

namespace frontend {

std::string getHomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Linux: the distribution's name and version from os-release, e.g. "Debian GNU/Linux 12".
std::string GetOSVersion() {
  std::ifstream in("/etc/os-release");
  if (!in) return "macOs";
  std::string line, name, version_id;
  auto unquote = [](std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  };
  while (std::getline(in, line)) {
    if (line.rfind("NAME=", 0) == 0) name = unquote(line.substr(5));
    if (line.rfind("VERSION_ID=", 0) == 0) version_id = unquote(line.substr(11));
  }
  if (name.empty()) return "macOs";
  return version_id.empty() ? name : name + " " + version_id;
}

void NotifyDesktop(const std::string& message) {
  // The freedesktop notification service, through notify-send; failures only reach the log.
  pid_t pid = fork();
  if (pid == 0) {
    execlp("notify-send", "notify-send", "--", "Varnook", message.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    logging::Error("Can't notify " + std::string(pid < 0 ? "fork failed" : "notify-send failed"));
  }
}

std::string ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.lexically_normal().string();
}

std::pair<std::string, std::string> splitContainerFromPath(const std::string& arg) {
  if (!arg.empty() && arg[0] == '/') return {"", arg};
  const auto colon = arg.find(':');
  if (colon == std::string::npos) return {"", arg};
  std::string container = arg.substr(0, colon);
  if (!container.empty() && container[0] == '.') return {"", arg};
  return {container, arg.substr(colon + 1)};
}

}  // namespace frontend
