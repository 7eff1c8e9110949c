#pragma once
// The local terminal in raw mode for the length of a session: every key is read
// at once and nothing is translated. The previous settings come back on every
// path: when the session ends, on an interrupt while raw, and at process exit.
#include <termios.h>

#include <signal.h>

#include <memory>
#include <thread>

#include "frontend/error.h"
#include "terminal/signal_pipe.h"

namespace terminal {

// The raw form of `settings`.
termios RawSettings(termios settings);

class RawTerminal {
 public:
  // Saves the settings of `fd`, makes it raw and starts the interrupt watcher: an
  // interrupt prints an empty line, restores the settings and ends the process with status 1.
  // A terminate or hang-up signal restores the settings and is then handled as it was before.
  static Result<std::unique_ptr<RawTerminal>> Enter(int fd);
  ~RawTerminal();  // stops the watcher and restores the saved settings
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  RawTerminal(int fd, const termios& saved);
  void watch();
  int fd_;
  termios saved_;
  SignalPipe interrupt_{SIGINT};
  SignalPipe terminate_{SIGTERM};
  SignalPipe hangup_{SIGHUP};
  WakePipe stop_;
  std::thread watcher_;
};

}  // namespace terminal
