/*
 * Starts a program on a new pseudo-terminal and drives it from the parent's end. Output comes in
 * only through readSome, which Expect and Wait both call; it appends to one growing buffer, and
 * Expect moves a mark through that buffer so each search starts where the last match ended. Send
 * writes keys the other way, and WaitForKeyMode goes before it when control keys matter. Once Wait
 * has collected the exit status, the destructor only has the terminal left to close.
 */
#include "support/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testsupport {

PtySession::PtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& cwd) {
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  // The parent gets the controlling end in fd_, while the child has the other end as its standard
  // input, output and error. Passing the size here puts it in place before the program can ask for
  // it.
  const pid_t pid = forkpty(&fd_, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path to the program. It returns only on
    // failure, and Wait then reports 127, as it reports 126 for a cwd that cannot be entered.
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
}

PtySession::~PtySession() {
  // Wait resets pid_ once the program is reaped, so a process id that may since have been reused
  // is not signalled here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

void PtySession::Send(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    const ssize_t n = write(fd_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("writing to the terminal failed");
    done += static_cast<size_t>(n);
  }
}

bool PtySession::readSome(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  // A quiet timeout returns true: nothing has come yet, but more may follow.
  if (ready <= 0) return ready == 0;
  char buf[4096];
  const ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO: the program closed the terminal
  all_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string PtySession::Expect(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // With "$ ls\r\n$ " buffered, Expect("$ ") returns "$ " and sets consumed_ to 2; a second one
    // matches at 6, returns "ls\r\n$ " and sets it to 8.
    const size_t at = all_.find(text, consumed_);
    if (at != std::string::npos) {
      std::string seen = all_.substr(consumed_, at + text.size() - consumed_);
      consumed_ = at + text.size();
      return seen;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw std::runtime_error("did not see \"" + text + "\" in: " + all_.substr(consumed_));
    if (!readSome(std::min(left, std::chrono::milliseconds(200))))
      throw std::runtime_error("output ended before \"" + text + "\": " + all_.substr(consumed_));
  }
}

void PtySession::WaitForKeyMode(std::chrono::milliseconds timeout) {
  const char* name = ptsname(fd_);
  if (!name) throw std::runtime_error("no terminal name");
  // O_NOCTTY keeps the test process from taking this terminal as its own controlling terminal.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("cannot open the terminal");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    termios mode{};
    if (tcgetattr(slave, &mode) == 0 && !(mode.c_lflag & ICANON)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      close(slave);
      throw std::runtime_error("the terminal stayed in line mode");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  close(slave);
}

int PtySession::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Keep draining so the program never blocks on a full terminal.
    readSome(std::chrono::milliseconds(20));
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A program ended by SIGKILL, signal 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("the program did not end");
  }
}

}  // namespace testsupport
