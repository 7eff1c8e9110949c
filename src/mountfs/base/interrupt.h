#pragma once
// A kernel request ends early when its caller is interrupted by a signal. The
// thread serving the request marks it for the time of the node call; the node
// layer's waits, and the requests it makes to the service, give up once it is
// raised. Threads of the queue and the read-ahead serve no caller and never give up.
#include <atomic>
#include <chrono>
#include <functional>

#include "frontend/mutex.h"

namespace mountfs {

class Interruption {
 public:
  void Raise() { raised_ = true; }
  bool raised() const { return raised_; }

 private:
  std::atomic<bool> raised_{false};
};

// For its lifetime, the current thread serves a request that `interruption` may end.
class InterruptScope {
 public:
  explicit InterruptScope(const Interruption& interruption);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  const Interruption* previous_;
};

// Whether the request the current thread serves has been interrupted.
bool Interrupted();
// For a request to the service made on this thread: whether to give up now; null
// when nothing can interrupt this thread.
std::function<bool()> InterruptCheck();

// How often a wait looks whether its request was interrupted.
inline constexpr std::chrono::milliseconds kInterruptPoll{20};

// Waits on `cv` until `done` holds (true) or the current request is interrupted (false).
// `done` runs with the lock held: annotate it with what it needs. Unchecked here: the
// checker cannot name the caller's lock inside this template.
template <class Done>
bool WaitUnlessInterrupted(frontend::MutexLock& lock, frontend::CondVar& cv,
                           Done done) NO_THREAD_SAFETY_ANALYSIS {
  if (!InterruptCheck()) {
    cv.Wait(lock, done);
    return true;
  }
  while (!done()) {
    if (Interrupted()) return false;
    cv.WaitFor(lock, kInterruptPoll);
  }
  return true;
}

}  // namespace mountfs
