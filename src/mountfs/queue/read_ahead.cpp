#include "mountfs/queue/read_ahead.h"

#include "frontend/mutex.h"

namespace mountfs {

bool ReadAhead::Add(Task task) {
  {
    frontend::MutexLock guard(mu_);
    if (!stopping_ && queued_.size() < kMaxQueued) {
      queued_.push_back(std::move(task));
      // A thread more only when every one is busy: a walk that asks little keeps few.
      if (idle_ < queued_.size() && threads_.size() < kThreads) {
        ++idle_;  // it starts idle
        threads_.emplace_back([this] { run(); });
      }
      work_.NotifyOne();
      return true;
    }
  }
  task.drop();
  return false;
}

void ReadAhead::Stop() {
  std::deque<Task> dropped;
  std::vector<std::thread> threads;
  {
    frontend::MutexLock guard(mu_);
    stopping_ = true;
    dropped.swap(queued_);
    threads.swap(threads_);
  }
  work_.NotifyAll();
  for (auto& task : dropped) task.drop();
  for (auto& t : threads) t.join();
}

void ReadAhead::run() {
  frontend::MutexLock guard(mu_);
  for (;;) {
    work_.Wait(guard, [&]() REQUIRES(mu_) { return stopping_ || !queued_.empty(); });
    --idle_;
    if (queued_.empty()) return;
    Task task = std::move(queued_.front());
    queued_.pop_front();
    guard.Unlock();
    task.run();
    task = {};  // what it holds goes outside the lock
    guard.Lock();
    ++idle_;
  }
}

}  // namespace mountfs
