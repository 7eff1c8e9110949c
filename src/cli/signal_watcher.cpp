#include "cli/signal_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "frontend/error.h"
#include "frontend/line_editor.h"
#include "frontend/log.h"
#include "frontend/temp_cleanup.h"

namespace cli {
namespace {

int wake_fd = -1;
volatile sig_atomic_t ending = 0;

// Only the async-signal-safe part runs in the handler; the watcher task does the rest.
void onSignal(int signo) {
  const int saved = errno;
  frontend::NoteEndingSignal();
  ending = 1;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &byte, 1);
  errno = saved;
}

}  // namespace

bool SignalWatcherEnding() { return ending != 0; }

void StartSignalWatcher(std::function<void()> on_signal, bool hang_up) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  wake_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  struct sigaction hup {};
  if (hang_up && ::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN)
    ::sigaction(SIGHUP, &action, nullptr);
  std::thread([read_fd = fds[0], on_signal = std::move(on_signal)] {
    char byte;
    ssize_t n;
    while ((n = ::read(read_fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    // Only a byte from the handler means a signal: a pipe that broke must not end a mount.
    if (n != 1) {
      logging::Error(std::string("the signal watcher stopped: ") + (n == 0 ? "its pipe was closed" : ErrnoText(errno)));
      return;
    }
    frontend::RemovePendingTempPaths();
    if (on_signal) on_signal();
    std::fflush(stdout);
    ::_exit(0);
  }).detach();
}

}  // namespace cli
