/*
 * Unmounts registered consoles by running fusermount3 and deciding from its error text what to
 * clean up. UnmountConsole looks up the mount path, RunQuiet turns the helper's outcome into one
 * line of text, and ClassifyUnmountFailure maps that line to a case. The wording RunQuiet builds
 * and the patterns the classifier matches must therefore change together. Once the mount is gone,
 * its registry entry is dropped before the wait for the serving process, whose unsent changes are
 * then reported; a busy mount keeps its entry.
 */
#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "frontend/error.h"
#include "frontend/exit_status.h"
#include "frontend/log.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "mountfs/lifecycle/lifecycle.h"
#include "mountfs/lifecycle/mount.h"
#include "mountfs/queue/journal.h"
#include "state/config.h"

extern char** environ;

namespace mountfs {
namespace {

using frontend::color;
using frontend::Print;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool endsWithNoCase(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

// Changes the ended mount could not send wait in its journal; say where.
void tellKept(const std::string& console) {
  // The serving process itself (its signal watcher) reports at the end of serving instead.
  if (console.find('/') != std::string::npos || ServingInThisProcess()) return;
  // The mount's process holds its lock until it has sent what it could; wait for it (bounded).
  const std::string lock_path = frontend::config_dir() + "/mount-" + console + ".lock";
  // Opened without O_CREAT, so a missing lock file skips the wait. The shared lock is refused
  // while another process holds the file exclusively, and closing the descriptor gives it up
  // again.
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + kDrainLimit + std::chrono::seconds(10);
    bool told = false;
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0 && std::chrono::steady_clock::now() < limit) {
      // Said only when the wait is long enough to notice.
      if (!told && std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
        Print("Waiting for the mount of " + console + " to send its last changes ...\n");
        std::fflush(stdout);
        told = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
  }
  // Read after the wait, so that changes sent in the meantime are not counted as kept; if the
  // limit ran out first, the count is a snapshot.
  const std::string folder = RecoveryFolder(console);
  if (const std::size_t kept = PendingInFolder(folder); kept > 0) Print(KeptMessage(kept, console, folder) + "\n");
  for (const auto& line : TakeReport(folder)) Print(color(line + "\n", "error"));
}

void cleaned(const std::string& console) {
  Print(color("Console " + console + " succesfully cleaned\n", "response"));
  state::RemoveMountFromFile(console);
  tellKept(console);
}

}  // namespace

// Expects text as RunQuiet builds it: "exit status 1: fusermount3: entry for /m" gives
// kNotMounted, while the same message with another exit code misses that prefix and falls through
// to the endings. Text that fits nothing is kOther.
UnmountFailure ClassifyUnmountFailure(const std::string& text) {
  // The helper names itself with or without its version number.
  if (startsWith(text, "exit status 1: fusermount: entry for") ||
      startsWith(text, "exit status 1: fusermount3: entry for")) {
    return UnmountFailure::kNotMounted;
  }
  if (endsWithNoCase(text, "Device or resource busy")) return UnmountFailure::kBusy;
  if (endsWithNoCase(text, "invalid argument")) return UnmountFailure::kNotMountPoint;
  if (endsWithNoCase(text, "No such file or directory")) return UnmountFailure::kMissing;
  return UnmountFailure::kOther;
}

// Returns an empty string for exit code 0, otherwise one line: code 1 with "a\nb\n" on stderr
// gives "exit status 1: b". A program that could not be started gives a text beginning with
// "exec:" instead.
Error RunQuiet(const std::string& program, const std::vector<std::string>& args) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return ErrnoText(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return "exec: \"" + program + "\": " + ErrnoText(rc);
  }
  std::string err;
  char buf[512];
  // The parent's write end must be closed by now, or read would never report the end. Draining the
  // pipe before waitpid keeps a child with much to say from blocking on a full pipe.
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    err.append(buf, static_cast<size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.pop_back();
  const auto last_line = err.rfind('\n');
  if (last_line != std::string::npos) err = err.substr(last_line + 1);
  // A child killed by signal 9 is reported as 128 + 9 = 137, as shells do.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return "exit status " + std::to_string(code) + ": " + err;
}

Error UnmountPath(const std::string& path) { return RunQuiet("fusermount3", {"-u", path}); }
Error DetachPath(const std::string& path) { return RunQuiet("fusermount3", {"-uz", path}); }

std::pair<bool, Error> IsEmptyDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {false, ErrnoText(errno)};
  bool empty = true;
  // readdir returns null both at the end and on failure; errno, cleared beforehand, tells the two
  // apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  const Error err = errno != 0 ? ErrnoText(errno) : "";
  ::closedir(d);
  if (!err.empty()) return {false, err};
  return {empty, ""};
}

Error UnmountConsole(const std::string& container_name) {
  const std::string path = state::GetMountsFromFile(container_name);
  if (path.empty()) {
    Print("A mount point for container " + container_name + " doesn't exist\n");
    return "";
  }
  const Error err = UnmountPath(path);
  if (!err.empty()) {
    switch (ClassifyUnmountFailure(err)) {
      // Returned as an error although the entry is cleaned; CmdUnmountConsole classifies the text
      // again and does not count it as a failure.
      case UnmountFailure::kNotMounted:
        cleaned(container_name);
        return err;
      case UnmountFailure::kBusy:
        Print(color("Can't unmount. Mount point for console " + container_name + " is busy.\n", "error"));
        return err;
      // The directory goes only when it is empty, so files put there are kept, and the registry
      // entry stays until the directory can be removed.
      case UnmountFailure::kNotMountPoint: {
        const auto [empty, empty_err] = IsEmptyDir(path);
        if (empty && empty_err.empty() && ::rmdir(path.c_str()) == 0) {
          cleaned(container_name);
          return "";
        }
        Print(color("Can't remove " + path + ". Please remove the directory and try again\n", "error"));
        return err;
      }
      case UnmountFailure::kMissing:
        // Nothing is left to unmount or remove; only the entry would keep the console "mounted".
        cleaned(container_name);
        return "";
      case UnmountFailure::kOther:
        Print("Error when unmounting " + container_name + " " + err + "\n");
        return err;
    }
  }
  // A directory that cannot be removed is only reported: the unmount itself worked, so the entry
  // still goes and the result is success.
  if (::rmdir(path.c_str()) != 0) Print("Error removing dir remove " + path + ": " + ErrnoText(errno) + "\n");
  Print(color("Console " + container_name + " succesfully unmounted\n", "response"));
  state::RemoveMountFromFile(container_name);
  tellKept(container_name);
  return "";
}

void CmdUnmountConsole(const std::string& console) {
  // A mount already gone counts as cleaned; a busy or refused one is a failure.
  const Error err = UnmountConsole(console);
  if (!err.empty() && ClassifyUnmountFailure(err) != UnmountFailure::kNotMounted) frontend::NoteFailure();
}

void CmdUnmountAllConsoles() {
  // Each key is looked up again, since its entry may have gone while earlier consoles were being
  // unmounted.
  for (const auto& key : state::GetAllMountsFromFile()) {
    if (!state::GetMountsFromFile(key).empty()) CmdUnmountConsole(key);
  }
}

}  // namespace mountfs
