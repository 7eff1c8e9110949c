#pragma once
// Fetches in the background what a reader walking the mount asks for next: the small
// files after the one it opened (`cat *`, `grep -r`, a build reading its sources) and
// the listings of the folders below the one it listed (`ls -R`, `find`), many at once,
// so that each step finds its answer already here instead of waiting for a round trip.
// At a distance the time goes into round trips, not bytes: the more requests in flight,
// the fewer rounds a walk waits for; the bound keeps one walk from opening connections
// without end.
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "frontend/mutex.h"

namespace mountfs {

class ReadAhead {
 public:
  static constexpr unsigned kThreads = 32;  // requests in flight at most
  static constexpr std::size_t kMaxQueued = 512;

  struct Task {
    std::function<void()> run;
    std::function<void()> drop;  // undoes the caller's claim when the task never runs
  };

  ReadAhead() = default;
  ~ReadAhead() { Stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Queues a task; false (and the task dropped) when the queue is full or stopping.
  bool Add(Task task);
  // Drops what is queued and waits for the tasks running.
  void Stop();

 private:
  void run();

  frontend::Mutex mu_;  // a leaf: tasks run and are dropped outside it
  frontend::CondVar work_;
  std::deque<Task> queued_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // started as work comes, up to kThreads
  unsigned idle_ GUARDED_BY(mu_) = 0;                 // threads waiting for work
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace mountfs
