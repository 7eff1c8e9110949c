// The user's side of a mount: check the console, then start the background process
// that holds the mount, and report as soon as it has started.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "api/consoles.h"
#include "commands/outcome.h"
#include "frontend/output.h"
#include "frontend/platform.h"
#include "mountfs/lifecycle_paths.h"
#include "mountfs/mount.h"
#include "state/config.h"

extern char** environ;

namespace mountfs {
namespace {

using frontend::color;
using frontend::Print;

// nohup <program> bgmount <console> <mountbase>, detached from this terminal.
Error startBackground(const std::string& console_id, const std::string& mountbase) {
  const std::string program = frontend::ExecutablePath();
  if (program.empty()) return "cannot find the running program";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: an interrupt typed at this terminal must not end the mount.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"nohup", program.c_str(), "bgmount", console_id.c_str(), mountbase.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "nohup", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::string("exec: \"nohup\": ") + std::strerror(rc);
  // Reaped when it ends, so a long interactive shell collects no zombies.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return "";
}

}  // namespace

void BgMountConsole(const std::string& console_id, const std::string& mountbase) {
  const std::string token = state::GetTokenAccessFromFile();
  const auto lookup = api::isValidConsole(token, console_id);
  if (lookup.found) {
    const auto folder = FolderName(lookup.console.Title, lookup.console.Permalink, console_id);
    if (!folder.ok()) {
      Print(color(folder.err + "\n", "error"));
      return;
    }
    const std::string mount_point = BackgroundMountPoint(mountbase, folder.value, WorkingDirectory());
    struct stat st {};
    if (::lstat(mount_point.c_str(), &st) == 0) {
      Print(color("Mount point " + mount_point +
                      " already exists, please remove it or try to mount in a different directory \n",
                  "response"));
      return;
    }
    Print(color("Mounting /app directory from " + console_id + " ... ", "response"));
    if (const Error err = startBackground(console_id, mountbase); !err.empty()) {
      Print("Error " + err);
      return;
    }
    Print(color("Done * Mounted on " + mount_point + " \n", "response"));
    frontend::NotifyDesktop("Console succesfully mounted");
    return;
  }
  if (!lookup.err.empty()) {
    if (commands::Contains(lookup.err, "Usage Exceeded")) commands::PrintUsageExceeded();
    return;
  }
  Print(color("This is not a valid console. Please try again \n", "response"));
}

}  // namespace mountfs
