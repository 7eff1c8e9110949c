/*
 * Turns signals into readable bytes on a pipe, so that a thread can wait for them with poll beside
 * other descriptors. A SignalPipe publishes its write end in a table indexed by signal number,
 * where the handler finds it; WakePipe is the same idea raised by hand.
 */
#include "terminal/signal_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace terminal {
namespace {

constexpr int kMaxSignal = 65;
std::atomic<int> g_write_fd[kMaxSignal];

void onSignal(int signo) {
  // write() may change errno, and the interrupted code could be about to read it.
  const int saved = errno;
  if (signo > 0 && signo < kMaxSignal) {
    const int fd = g_write_fd[signo].load() - 1;  // stored plus one: zero means none
    if (fd >= 0) {
      const char byte = static_cast<char>(signo);
      [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
  }
  errno = saved;
}

bool makePipe(int& read_fd, int& write_fd) {
  int fds[2];
  // Non-blocking, so a full pipe cannot stall the signal handler and Drain() ends once the pipe is
  // empty.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_fd = fds[0];
  write_fd = fds[1];
  return true;
}

}  // namespace

SignalPipe::SignalPipe(int signo) : signo_(signo) {
  if (signo <= 0 || signo >= kMaxSignal || !makePipe(read_fd_, write_fd_)) return;
  // Published before the handler is installed, so the first signal already finds its pipe.
  g_write_fd[signo].store(write_fd_ + 1);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  previous_ = new struct sigaction;
  installed_ = sigaction(signo, &action, previous_) == 0;
}

void SignalPipe::Release() {
  if (installed_) sigaction(signo_, previous_, nullptr);
  installed_ = false;
}

SignalPipe::~SignalPipe() {
  // The old handler returns first, then the table entry goes, and only then are the descriptors
  // closed.
  Release();
  delete previous_;
  if (signo_ > 0 && signo_ < kMaxSignal) {
    int expected = write_fd_ + 1;
    // Clears the entry only if it is still this object's; a later SignalPipe for the same signal
    // keeps its own.
    g_write_fd[signo_].compare_exchange_strong(expected, 0);
  }
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

void SignalPipe::Drain() const {
  char buf[64];
  while (read(read_fd_, buf, sizeof buf) > 0) {
  }
}

void SignalPipe::UnblockInThisThread(int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

WakePipe::WakePipe() { makePipe(read_fd_, write_fd_); }

WakePipe::~WakePipe() {
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

void WakePipe::Raise() const {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(write_fd_, &byte, 1);
}

}  // namespace terminal
