/*
 * Reads a terminal's size by ioctl and reports changes from a thread that sleeps in poll() on two
 * pipes, one woken by SIGWINCH and one by the destructor, which then joins the thread.
 */
#include "terminal/window_size.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace terminal {

Result<WindowSize> GetWinsize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return {{}, ErrnoText(errno)};
  return {{ws.ws_row, ws.ws_col}, ""};
}

WindowWatcher::WindowWatcher(int fd, WindowSize current, std::function<void(WindowSize)> changed)
    : fd_(fd), last_(current), changed_(std::move(changed)), resized_(SIGWINCH) {
  thread_ = std::thread([this] { watch(); });
}

WindowWatcher::~WindowWatcher() {
  stop_.Raise();
  if (thread_.joinable()) thread_.join();
}

void WindowWatcher::watch() {
  SignalPipe::UnblockInThisThread(SIGWINCH);
  pollfd fds[2] = {{resized_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) {
      // Drained before the size is read, so a resize that comes after the read wakes poll() again.
      resized_.Drain();
      const auto size = GetWinsize(fd_);
      if (size.ok() && !(size.value == last_)) {
        last_ = size.value;
        changed_(size.value);
      }
    }
  }
}

}  // namespace terminal
