#include "mountfs/queue/read_ahead.h"

namespace mountfs {

bool ReadAhead::Add(Task task) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!stopping_ && queued_.size() < kMaxQueued) {
      if (threads_.empty())
        for (unsigned i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
      queued_.push_back(std::move(task));
      work_.notify_one();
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
    std::lock_guard<std::mutex> guard(mu_);
    stopping_ = true;
    dropped.swap(queued_);
    threads.swap(threads_);
  }
  work_.notify_all();
  for (auto& task : dropped) task.drop();
  for (auto& t : threads) t.join();
}

void ReadAhead::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> guard(mu_);
      work_.wait(guard, [&] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;
      task = std::move(queued_.front());
      queued_.pop_front();
    }
    task.run();
  }
}

}  // namespace mountfs
