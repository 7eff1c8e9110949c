/*
 * Builds the folder name, the desktop name and the mount paths by joining strings; only the
 * working directory is read from the system. FolderName does the checking, and the path builders
 * append the folder as given.
 */
#include "mountfs/lifecycle/paths.h"

#include <unistd.h>

#include <climits>

namespace mountfs {

Result<std::string> FolderName(const std::string& title, const std::string& permalink,
                               const std::string& console_id) {
  // An empty title selects the id, so a titled console with an empty permalink is refused rather
  // than falling back to its id.
  const std::string name = title.empty() ? console_id : permalink;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return {"", "The console's folder name \"" + name + "\" is not a usable directory name"};
  }
  return {name, ""};
}

std::string VolumeName(const std::string& title, const std::string& console_id) {
  return (title.empty() ? console_id : title) + " (Varnook)";
}

std::string MountPointIn(const std::string& mount_dir, const std::string& folder) {
  return mount_dir.empty() ? folder : mount_dir + "/" + folder;
}

// With base "m", folder "f" and cwd "/w", MountPointIn gives "m/f" and this "/w/m/f".
std::string RegistryPath(const std::string& mount_dir, const std::string& mount_point, const std::string& cwd) {
  return !mount_dir.empty() && mount_dir[0] == '/' ? mount_point : cwd + "/" + mount_point;
}

std::string BackgroundMountPoint(const std::string& mountbase, const std::string& folder, const std::string& cwd) {
  if (mountbase.empty()) return cwd + "/" + folder;
  if (mountbase[0] == '/') return mountbase + "/" + folder;
  return cwd + "/" + mountbase + "/" + folder;
}

std::string WorkingDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace mountfs
