#pragma once
// The size of the local terminal, and a watcher that reports each change of it.
#include <functional>
#include <thread>

#include "frontend/error.h"
#include "terminal/signal_pipe.h"

namespace terminal {

struct WindowSize {
  int rows = -1;
  int cols = -1;
  bool operator==(const WindowSize&) const = default;
};

// The rows and columns of the terminal on `fd`; the error is the system's text.
Result<WindowSize> GetWinsize(int fd);

// Calls `changed` with the new size whenever the window of the terminal on `fd`
// changes size, from a task of its own, until the object ends.
class WindowWatcher {
 public:
  WindowWatcher(int fd, WindowSize current, std::function<void(WindowSize)> changed);
  ~WindowWatcher();
  WindowWatcher(const WindowWatcher&) = delete;
  WindowWatcher& operator=(const WindowWatcher&) = delete;

 private:
  void watch();
  int fd_;
  WindowSize last_;
  std::function<void(WindowSize)> changed_;
  SignalPipe resized_;
  WakePipe stop_;
  std::thread thread_;
};

}  // namespace terminal
