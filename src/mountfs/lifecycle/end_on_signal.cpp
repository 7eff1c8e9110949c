// Where the serving process stands, so that its signal watcher can wait for the
// queue to be drained before the process ends, and detach a mount still busy then.
#include <unistd.h>

#include <chrono>

#include "frontend/log.h"
#include "frontend/mutex.h"
#include "mountfs/lifecycle/lifecycle.h"
#include "mountfs/lifecycle/mount.h"
#include "mountfs/nodes/fs.h"
#include "state/config.h"

namespace mountfs {
namespace {

frontend::Mutex mu;  // a leaf: released before the mount's own locks are taken
frontend::CondVar changed;
FS* serving GUARDED_BY(mu) = nullptr;  // the mount being served; kept alive until the process ends
bool ended GUARDED_BY(mu) = false;

}  // namespace

void MarkServingStarted(FS* fs) {
  frontend::MutexLock hold(mu);
  serving = fs;
  ended = false;
}

void MarkServingEnded() {
  frontend::MutexLock hold(mu);
  ended = true;
  changed.NotifyAll();
}

bool ServingInThisProcess() {
  frontend::MutexLock hold(mu);
  return serving != nullptr;
}

void EndServingOnSignal(const std::string& console) {
  const std::string registered = state::GetMountsFromFile(console);
  const Error unmounted = UnmountConsole(console);
  FS* fs = nullptr;
  {
    frontend::MutexLock hold(mu);
    if (!serving) return;
    // Unmounted: the serving thread drains once the kernel lets go; give it that long and a little more.
    if (unmounted.empty() && !registered.empty() &&
        changed.WaitFor(hold, kDrainLimit + std::chrono::seconds(5), []() REQUIRES(mu) { return ended; }))
      return;
    if (ended) return;
    fs = serving;
  }
  // The mount is still in place (busy): send what is queued before the process goes,
  fs->Drain(kDrainLimit);
  // then detach it, so that no dead mount point outlives this process. Open files of the
  // detached mount fail from now on, as they would after any forced unmount.
  const std::string path = registered.empty() ? fs->mountpoint : registered;
  if (const Error err = DetachPath(path); !err.empty()) {
    logging::Error("Detaching the mount at " + path + " failed: " + err);
    return;
  }
  logging::Info("Detached the busy mount at " + path + " after sending what was queued");
  ::rmdir(path.c_str());  // empty once detached; a failure leaves only a directory
  if (!registered.empty()) state::RemoveMountFromFile(console);
}

}  // namespace mountfs
