#pragma once
// A mutex, its scoped lock and a condition variable that clang's lock checking
// understands (the standard library's carry no annotations).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "frontend/thread_safety.h"

namespace frontend {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for its scope; Unlock/Lock let go of it for a while in between. A lock
// made for a role (several objects' one lock) derives from it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// Waits through the lock that holds the mutex. A predicate runs with the mutex held:
// write it `[&]() REQUIRES(mu) {...}` so the checker sees what it reads.
class CondVar {
 public:
  void Wait(MutexLock& lock) {
    auto held = adopt(lock);
    cv_.wait(held);
    held.release();
  }
  template <class Done>
  void Wait(MutexLock& lock, Done done) {
    auto held = adopt(lock);
    cv_.wait(held, std::move(done));
    held.release();
  }
  // Whether `done` holds at the end (it may at the deadline).
  template <class Clock, class Duration, class Done>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline, Done done) {
    auto held = adopt(lock);
    const bool ok = cv_.wait_until(held, deadline, std::move(done));
    held.release();
    return ok;
  }
  template <class Rep, class Period, class Done>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Done done) {
    auto held = adopt(lock);
    const bool ok = cv_.wait_for(held, timeout, std::move(done));
    held.release();
    return ok;
  }
  // One wait of at most `timeout`, however it ends.
  template <class Rep, class Period>
  void WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    auto held = adopt(lock);
    cv_.wait_for(held, timeout);
    held.release();
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  static std::unique_lock<std::mutex> adopt(MutexLock& lock) {
    return std::unique_lock<std::mutex>(lock.mu_.mu_, std::adopt_lock);
  }
  std::condition_variable cv_;
};

}  // namespace frontend
