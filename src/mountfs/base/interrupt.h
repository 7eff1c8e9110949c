#pragma once
// A kernel request ends early when its caller is interrupted by a signal. The
// thread serving the request marks it for the time of the node call; the node
// layer's waits, and the requests it makes to the service, give up once it is
// raised. Threads of the queue and the read-ahead serve no caller and never give up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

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
template <class Done>
bool WaitUnlessInterrupted(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Done done) {
  if (!InterruptCheck()) {
    cv.wait(lock, done);
    return true;
  }
  while (!done()) {
    if (Interrupted()) return false;
    cv.wait_for(lock, kInterruptPoll);
  }
  return true;
}

}  // namespace mountfs
