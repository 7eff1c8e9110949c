#include "mountfs/mount.h"

#include "frontend/output.h"

// Mounting a console through FUSE is not built yet; the commands say so plainly.
namespace mountfs {
namespace {
void notAvailable() { frontend::Print(frontend::color("Mounting consoles is not available yet.", "error") + "\n"); }
}  // namespace

void CmdMountConsole(const std::vector<std::string>&) { notAvailable(); }
void BgMountConsole(const std::string&, const std::string&) { notAvailable(); }
void CmdUnmountConsole(const std::string&) { notAvailable(); }
void CmdUnmountAllConsoles() { notAvailable(); }

}  // namespace mountfs
