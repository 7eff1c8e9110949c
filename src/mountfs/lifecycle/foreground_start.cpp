// The user's side of a mount: check the console, start the background process that
// holds the mount, and report what it did: mounted, or why not (bounded wait).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/consoles.h"
#include "commands/outcome.h"
#include "frontend/error.h"
#include "frontend/exit_status.h"
#include "frontend/output.h"
#include "frontend/platform.h"
#include "frontend/settings.h"
#include "mountfs/lifecycle/mount.h"
#include "mountfs/lifecycle/paths.h"
#include "mountfs/queue/journal.h"
#include "state/config.h"

extern char** environ;

namespace mountfs {
namespace {

using frontend::color;
using frontend::Print;

// nohup <program> bgmount <console> <mountbase>, detached from this terminal. Its
// output goes to `report_fd` (a pipe) until it has mounted or given up.
Error startBackground(const std::string& console_id, const std::string& mountbase, int report_fd) {
  const std::string program = frontend::ExecutablePath();
  if (program.empty()) return "cannot find the running program";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, report_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, report_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: an interrupt typed at this terminal must not end the mount.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"nohup", program.c_str(), "bgmount", console_id.c_str(), mountbase.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "nohup", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::string("exec: \"nohup\": ") + ErrnoText(rc);
  // Reaped when it ends, so a long interactive shell collects no zombies.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return "";
}

struct Outcome {
  bool mounted = false;
  std::vector<std::string> said;  // what the background process printed, its own lines left out
  bool timed_out = false;
};

// Reads what the background process says until it lets go of its output: once it has
// mounted, or when it ends. Gives up after kMountReportLimit.
Outcome awaitOutcome(int fd) {
  Outcome outcome;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kMountReportLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < 65536) text.append(buf, static_cast<size_t>(n));
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.rfind("/app directory mounted on ", 0) == 0) {
      outcome.mounted = true;
    } else if (!line.empty() && line.rfind("Mounting /app directory", 0) != 0 && line.rfind("TIP: ", 0) != 0) {
      outcome.said.push_back(line);
    }
  }
  return outcome;
}

}  // namespace

void ReleaseReportPipe() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) ::dup2(null, fd);
  }
  ::close(null);
}

void BgMountConsole(const std::string& console_id, const std::string& mountbase) {
  const std::string token = state::GetTokenAccessFromFile();
  const auto lookup = api::isValidConsole(token, console_id);
  if (lookup.found) {
    const auto folder = FolderName(lookup.console.Title, lookup.console.Permalink, console_id);
    if (!folder.ok()) {
      frontend::NoteFailure();
      Print(color(folder.err + "\n", "error"));
      return;
    }
    const std::string mount_point = BackgroundMountPoint(mountbase, folder.value, WorkingDirectory());
    struct stat st {};
    if (::lstat(mount_point.c_str(), &st) == 0) {
      frontend::NoteFailure();
      Print(color("Mount point " + mount_point +
                      " already exists, please remove it or try to mount in a different directory \n",
                  "response"));
      return;
    }
    Print(color("Mounting /app directory from " + console_id + " ... ", "response"));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      frontend::NoteFailure();
      Print("Error " + std::string(ErrnoText(errno)));
      return;
    }
    const Error err = startBackground(console_id, mountbase, report[1]);
    ::close(report[1]);
    if (!err.empty()) {
      ::close(report[0]);
      frontend::NoteFailure();
      Print("Error " + err);
      return;
    }
    const Outcome outcome = awaitOutcome(report[0]);
    ::close(report[0]);
    if (outcome.mounted) {
      Print(color("Done * Mounted on " + mount_point + " \n", "response"));
      // What an earlier mount could not do as asked, said once.
      if (console_id.find('/') == std::string::npos) {
        for (const auto& line : TakeReport(RecoveryFolder(console_id))) Print(color(line + "\n", "error"));
      }
      frontend::NotifyDesktop("Console succesfully mounted");
      return;
    }
    frontend::NoteFailure();
    Print(color("Failed.\n", "error"));
    for (const auto& line : outcome.said) Print(color(line + "\n", "error"));
    if (outcome.timed_out) {
      Print(color("The mount did not report within " + std::to_string(kMountReportLimit.count()) +
                      " s; it may still be starting.\n",
                  "error"));
    } else if (outcome.said.empty()) {
      Print(color("The mount process ended without mounting.\n", "error"));
    }
    Print(color("The mount's log is " + frontend::config_dir() + "/varnook.log\n", "error"));
    return;
  }
  if (!lookup.err.empty()) {
    if (commands::Contains(lookup.err, "Usage Exceeded")) {
      commands::PrintUsageExceeded();
    } else {
      commands::PrintFailure(lookup.err, console_id);
    }
    return;
  }
  frontend::NoteFailure();
  Print(color("This is not a valid console. Please try again \n", "response"));
}

}  // namespace mountfs
