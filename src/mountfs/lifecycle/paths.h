#pragma once
// Where a console is mounted and what it is called: pure text rules shared by the
// foreground command and the background mount process.
#include <string>

#include "frontend/error.h"

namespace mountfs {

// The permalink when the console has a title, else the console id. A name that would
// leave the mount base ("", ".", "..", or one holding "/" or NUL) is refused.
Result<std::string> FolderName(const std::string& title, const std::string& permalink,
                               const std::string& console_id);
// What the desktop shows for the mount: the title, or the id when it is empty.
std::string VolumeName(const std::string& title, const std::string& console_id);

// The directory the mount process creates: relative to the working directory unless
// `mount_dir` is absolute.
std::string MountPointIn(const std::string& mount_dir, const std::string& folder);
// The absolute path the registry keeps for that mount point.
std::string RegistryPath(const std::string& mount_dir, const std::string& mount_point, const std::string& cwd);
// The absolute path the foreground command announces for a mount base.
std::string BackgroundMountPoint(const std::string& mountbase, const std::string& folder, const std::string& cwd);

std::string WorkingDirectory();  // empty when it cannot be read

}  // namespace mountfs
