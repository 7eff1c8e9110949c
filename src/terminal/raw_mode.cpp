#include "terminal/raw_mode.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace terminal {
namespace {

// The settings to put back if the process ends while a terminal is raw, whoever ends it.
std::mutex g_mutex;
bool g_active = false;
int g_fd = -1;
termios g_saved{};

void restoreActive() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_active) tcsetattr(g_fd, TCSANOW, &g_saved);
  g_active = false;
}

void registerActive(int fd, const termios& saved) {
  static const bool at_exit = [] { return std::atexit(restoreActive) == 0; }();
  (void)at_exit;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_active = true;
  g_fd = fd;
  g_saved = saved;
}

}  // namespace

termios RawSettings(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

RawTerminal::RawTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {}

Result<std::unique_ptr<RawTerminal>> RawTerminal::Enter(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return {nullptr, ErrnoText(errno)};
  std::unique_ptr<RawTerminal> raw(new RawTerminal(fd, saved));
  // The watcher is in place before the terminal turns raw, so no interrupt finds it raw and unwatched.
  raw->watcher_ = std::thread([r = raw.get()] { r->watch(); });
  registerActive(fd, saved);
  const termios settings = RawSettings(saved);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    const Error err = ErrnoText(errno);
    return {nullptr, err};  // the destructor stops the watcher and restores
  }
  return {std::move(raw), ""};
}

RawTerminal::~RawTerminal() {
  stop_.Raise();
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard<std::mutex> lock(g_mutex);
  tcsetattr(fd_, TCSANOW, &saved_);
  g_active = false;
}

void RawTerminal::watch() {
  SignalPipe::UnblockInThisThread(SIGINT);
  SignalPipe::UnblockInThisThread(SIGTERM);
  SignalPipe::UnblockInThisThread(SIGHUP);
  pollfd fds[4] = {{interrupt_.fd(), POLLIN, 0},
                   {stop_.fd(), POLLIN, 0},
                   {terminate_.fd(), POLLIN, 0},
                   {hangup_.fd(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[2].revents) {
      // Whoever handles termination must not leave the user's terminal raw behind.
      restoreActive();
      terminate_.Release();
      kill(getpid(), SIGTERM);
      return;
    }
    if (fds[3].revents) {
      restoreActive();
      hangup_.Release();
      kill(getpid(), SIGHUP);
      return;
    }
    if (fds[0].revents) {
      const char newline = '\n';
      [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, &newline, 1);
      restoreActive();
      std::_Exit(1);
    }
  }
}

}  // namespace terminal
