// Where the serving process stands, so that its signal watcher can wait for the
// queue to be drained before the process ends.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "mountfs/lifecycle.h"
#include "mountfs/mount.h"
#include "mountfs/records.h"

namespace mountfs {
namespace {

std::mutex mu;
std::condition_variable changed;
FS* serving = nullptr;  // the mount being served; kept alive until the process ends
bool ended = false;

}  // namespace

void MarkServingStarted(FS* fs) {
  std::lock_guard<std::mutex> hold(mu);
  serving = fs;
  ended = false;
}

void MarkServingEnded() {
  std::lock_guard<std::mutex> hold(mu);
  ended = true;
  changed.notify_all();
}

bool ServingInThisProcess() {
  std::lock_guard<std::mutex> hold(mu);
  return serving != nullptr;
}

void EndServingOnSignal(const std::string& console) {
  UnmountConsole(console);
  FS* fs = nullptr;
  {
    std::unique_lock<std::mutex> hold(mu);
    if (!serving) return;
    // The serving thread drains once the kernel lets go; give it that long and a little more.
    if (changed.wait_for(hold, kDrainLimit + std::chrono::seconds(5), [] { return ended; })) return;
    fs = serving;
  }
  // The mount is still in place (busy): send what is queued before the process goes.
  fs->Drain(kDrainLimit);
}

}  // namespace mountfs
