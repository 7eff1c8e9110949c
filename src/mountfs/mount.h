/*
 * Declares the mount and unmount command handlers, which return nothing, so callers get no status
 * back.
 */
#pragma once
#include <string>
#include <vector>

namespace mountfs {

void CmdMountConsole(const std::vector<std::string>& args);
void BgMountConsole(const std::string& console_id, const std::string& mountbase);
void CmdUnmountConsole(const std::string& console);
void CmdUnmountAllConsoles();

}  // namespace mountfs
