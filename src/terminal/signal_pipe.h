#pragma once
// Turns deliveries of one signal into bytes readable on a pipe, so that a task
// can wait for the signal with poll() beside other descriptors. While the object
// lives it replaces the signal's previous handling, which it restores at the end.
#include <signal.h>

namespace terminal {

class SignalPipe {
 public:
  explicit SignalPipe(int signo);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  int fd() const { return read_fd_; }
  bool ok() const { return read_fd_ >= 0; }
  void Drain() const;  // consumes every delivery noted so far
  void Release();      // gives the signal back to its previous handling now

  // Lets the calling thread receive the signal even if it was blocked where the thread began.
  static void UnblockInThisThread(int signo);

 private:
  int signo_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool installed_ = false;
  struct sigaction* previous_ = nullptr;
};

// A pipe that wakes a poll() once Raise() has been called.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  int fd() const { return read_fd_; }
  void Raise() const;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace terminal
