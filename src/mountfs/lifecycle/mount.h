#pragma once
// Mounting a console's /app as a local directory: the commands' handlers and the
// background process that serves the mount.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "frontend/error.h"

namespace mountfs {

// Mounts and serves; returns when the mount has ended (its queue drained, bounded).
Error MountConsole(const std::string& access_token, const std::string& container_name, const std::string& mount_dir);
// Unmounts the console's registered mount point and cleans up after it.
Error UnmountConsole(const std::string& container_name);
std::pair<bool, Error> IsEmptyDir(const std::string& dir);

void CmdMountConsole(const std::vector<std::string>& args);
// Once mounted, a background process whose output is a pipe lets go of it: the
// `mount` that started it reads that pipe to the end to learn the outcome.
void ReleaseReportPipe();
// How long `mount` waits for the background process to say it mounted or failed.
inline constexpr std::chrono::seconds kMountReportLimit{10};
void BgMountConsole(const std::string& console_id, const std::string& mountbase);
void CmdUnmountConsole(const std::string& console);
void CmdUnmountAllConsoles();

// The serving process's answer to a terminate, interrupt or hang-up signal: unmount,
// then wait (bounded) until the requests still queued have been sent; a mount still
// busy then is detached lazily and its registry entry removed.
void EndServingOnSignal(const std::string& console);

}  // namespace mountfs
