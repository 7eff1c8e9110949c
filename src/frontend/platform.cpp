/*
 * Finds out facts about the host, shows desktop notifications and splits container paths. The two
 * version parsers work on text alone; the GetOSVersion chosen at compile time fetches that text
 * and falls back to a fixed name. NotifyDesktop runs notify-send as a child process, collects its
 * error output through a pipe until a deadline, reaps it and logs the outcome. Lookups that fail
 * give an empty or fallback string.
 */
#include "frontend/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frontend/error.h"
#include "frontend/log.h"

namespace frontend {

// An empty HOME counts as unset. Without a user database entry as well, the result is empty.
std::string getHomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// "ProductName:\tmacOS" followed by "ProductVersion:\t14.2" gives "macOS 14.2"; without a version
// line the result is plain "macOS".
std::string OSVersionFromSwVers(const std::string& output) {
  std::string version = "macOS";
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // After a last line without a newline this goes past the end of the text, which ends the loop.
    start = end + 1;
    if (line.rfind("ProductVersion", 0) != 0) continue;
    const std::string label = "ProductVersion:\t";
    for (size_t at; (at = line.find(label)) != std::string::npos;) line.erase(at, label.size());
    version += " " + line;
  }
  return version;
}

std::string OSVersionFromOsRelease(const std::string& content) {
  auto unquote = [](std::string v) {
    // The length test keeps a lone quote character from being taken for both an opening and a
    // closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  };
  std::string name, version_id;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    // The match is tied to the start of the line, so PRETTY_NAME= is not mistaken for NAME=. A
    // later line with the same key replaces an earlier one.
    if (line.rfind("NAME=", 0) == 0) name = unquote(line.substr(5));
    if (line.rfind("VERSION_ID=", 0) == 0) version_id = unquote(line.substr(11));
  }
  if (name.empty()) return "";
  return version_id.empty() ? name : name + " " + version_id;
}

#ifdef __APPLE__
std::string GetOSVersion() {
  FILE* pipe = popen("sw_vers", "r");
  if (!pipe) return "macOs";
  std::string output;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  const int status = pclose(pipe);
  // Output of a failed command is discarded, even if some of it arrived.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "macOs";
  return OSVersionFromSwVers(output);
}
#else
// The distribution's name and version, e.g. "Debian GNU/Linux 12"; "Linux" when unknown.
std::string GetOSVersion() {
  // The first file that yields a name wins; one that cannot be opened or has no NAME leads on to
  // the next.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream content;
    content << in.rdbuf();
    if (std::string version = OSVersionFromOsRelease(content.str()); !version.empty()) return version;
  }
  return "Linux";
}
#endif

void NotifyDesktop(const std::string& message, std::chrono::milliseconds limit) {
  // The freedesktop notification service, through notify-send. Whatever it says goes
  // to the log, never to the user's terminal ("Cannot autolaunch D-Bus" on every mount).
  int err_pipe[2];
  // Close-on-exec keeps both pipe ends out of the started program. Its standard error is a dup2
  // copy, which does not carry the flag and so stays open.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    logging::Error(std::string("Can't notify ") + ErrnoText(errno));
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The "--" ends the options, so a message that begins with "-" is still taken as text.
    execlp("notify-send", "notify-send", "--", "Varnook", message.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    logging::Error(std::string("Can't notify ") + ErrnoText(errno));
    return;
  }
  // A notification bus that never answers must not hold up a mount's start or end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  std::string said;
  char buf[512];
  // Reads until end of file, which comes only when each holder of the write end has closed it.
  // That is why the parent closed its own copy above, and why a process left behind by the
  // notifier can keep this loop going until the deadline.
  for (;;) {
    // Computed anew in each round, so that neither output nor an interrupted poll extends the
    // limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{err_pipe[0], POLLIN, 0};
    // A negative timeout would make poll wait forever, so a passed deadline skips the call and
    // counts as not ready.
    const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      late = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on after the cap so that the child never blocks on a full pipe. The test comes
    // before the append, so at most 4095 + 512 = 4607 bytes are kept.
    if (said.size() < 4096) said.append(buf, static_cast<size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  // Tested first, because a child killed for lateness also has a failing status.
  if (late) {
    logging::Error("Can't notify notify-send did not finish within " + std::to_string(limit.count()) + " ms");
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Death by a signal is numbered as shells do it: SIGKILL (9) gives 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string why = code == 127 ? "notify-send could not be started" : "notify-send exit status " + std::to_string(code);
    if (!said.empty()) why += ": " + said;
    logging::Error("Can't notify " + why);
  } else if (!said.empty()) {
    logging::Info("notify-send: " + said);
  }
}

std::string ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.lexically_normal().string();
}

// "web:/data" gives {"web", "/data"} and "web:a:b" gives {"web", "a:b"}, since only the first
// colon splits. Arguments that start with "/" or "." are local paths even with a colon in them,
// such as "./a:b".
std::pair<std::string, std::string> splitContainerFromPath(const std::string& arg) {
  if (!arg.empty() && arg[0] == '/') return {"", arg};
  const auto colon = arg.find(':');
  if (colon == std::string::npos) return {"", arg};
  std::string container = arg.substr(0, colon);
  if (!container.empty() && container[0] == '.') return {"", arg};
  return {container, arg.substr(colon + 1)};
}

}  // namespace frontend
