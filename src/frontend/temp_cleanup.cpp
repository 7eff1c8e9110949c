#include "frontend/temp_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace frontend {
namespace {

// Fixed slots: the signal handler may neither allocate nor lock.
constexpr int kSlots = 16;
struct Slot {
  std::atomic<bool> used{false};   // claimed by a guard
  std::atomic<bool> ready{false};  // its path is complete
  bool folder = false;
  char path[PATH_MAX] = {};
};
Slot slots[kSlots];

void onSignal(int signo) {
  RemovePendingTempPaths();
  ::signal(signo, SIG_DFL);
  ::raise(signo);  // end as the signal would have ended the run
}

// Takes over SIGINT, SIGTERM and SIGHUP (the terminal closed) only where they
// would simply end the process.
void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current {};
      if (::sigaction(signo, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = onSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(signo, &action, nullptr);
    }
  });
}

}  // namespace

PendingTempPath::PendingTempPath(const std::string& path, Kind kind) {
  if (path.size() >= PATH_MAX) return;
  installOnce();
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    Slot& s = slots[i];
    if (s.used.load() || !s.used.compare_exchange_strong(expected, true)) continue;
    s.folder = kind == Kind::Folder;
    std::memcpy(s.path, path.c_str(), path.size() + 1);
    s.ready = true;
    slot_ = i;
    return;
  }
}

PendingTempPath::~PendingTempPath() {
  if (slot_ < 0) return;
  slots[slot_].ready = false;
  slots[slot_].used = false;
}

void RemovePendingTempPaths() {
  for (bool folders : {false, true}) {
    for (Slot& s : slots) {
      if (!s.ready.load() || s.folder != folders) continue;
      if (folders) {
        ::rmdir(s.path);
      } else {
        ::unlink(s.path);
      }
    }
  }
}

}  // namespace frontend
