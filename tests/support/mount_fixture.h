#pragma once
// A console mounted through the real `varnook mount` command and the kernel, for
// end-to-end tests. Whatever happens, the mount is lazily unmounted and the
// background process ended when the object goes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/process.h"

namespace testsupport {

// Whether `path` is a mount point in this process's mount table.
bool IsMountPoint(const std::string& path);
// The file-system type and source the table shows for the mount at `path` (empty when none).
std::pair<std::string, std::string> MountTypeAndSource(const std::string& path);
// Polls `done` every few milliseconds until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Process ids of running `varnook bgmount <console> ...` processes.
std::vector<int> BackgroundMountPids(const std::string& console);
// Where each thread of those processes waits (state, kernel wait channel, system call,
// kernel stack), in a few lines: what a test that waited for them in vain shows.
std::string DescribeBackgroundMounts(const std::string& console);

// A mount as the kernel knows it, which stays the same once it is detached from its path.
struct MountIdentity {
  std::string id;      // the mount's id in the mount table
  unsigned major = 0;  // its device
  unsigned minor = 0;
};
// The identity of the mount at `path`; an empty id when there is none.
MountIdentity MountIdentityOf(const std::string& path);
// The processes still using a mount, even one detached from every path: through an open
// file, their working or root directory, or a mapped file. One "pid name (how)" per process.
// Asks the mount's file system nothing, so a hung mount cannot hold it up.
std::vector<std::pair<int, std::string>> MountUsers(const MountIdentity& mount);

class MountedConsole {
 public:
  // Seeds a console (with `console` as its record), configures a home and mounts it in
  // a fresh base directory (unless `mount` is false). `ok()` tells whether the mount appeared.
  explicit MountedConsole(const Emulator& emulator, const nlohmann::json& console = nlohmann::json::object(),
                          bool mount = true);
  ~MountedConsole();
  MountedConsole(const MountedConsole&) = delete;
  MountedConsole& operator=(const MountedConsole&) = delete;

  bool ok() const { return mounted_; }
  const std::string& id() const { return id_; }
  const std::string& home() const { return home_.path(); }
  const std::string& base() const { return base_.path(); }
  const std::string& path() const { return path_; }  // the mount point
  std::string service_dir() const { return emulator_.console_dir(id_); }
  const RunResult& mount_result() const { return mount_result_; }
  std::string Log() const;  // the program's log file in this home

  // varnook with this home, from the base directory.
  RunResult Varnook(const std::vector<std::string>& args, const std::string& input = "") const;
  // A bash command run inside the mount point.
  RunResult Shell(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // Waits until the service holds `relative` with exactly `content`.
  bool WaitForServiceFile(const std::string& relative, const std::string& content,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Lazy unmount and end of the background process (also done by the destructor).
  void ForceUnmount();

 private:
  const Emulator& emulator_;
  TempDir home_, base_;
  std::string id_, path_;
  RunResult mount_result_;
  bool mounted_ = false;
};

}  // namespace testsupport
