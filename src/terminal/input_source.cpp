/*
 * Hands out input in two stages: what stdio already holds, without waiting, then the descriptor
 * once poll reports it ready. Reading only after poll lets a stop request end the wait.
 */
#include "terminal/input_source.h"
#include "frontend/error.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace terminal {

size_t BufferedInput(FILE* file) {
  if (!file) return 0;
#if defined(__GLIBC__)
  return file->_IO_read_end > file->_IO_read_ptr ? static_cast<size_t>(file->_IO_read_end - file->_IO_read_ptr) : 0;
#elif defined(__APPLE__) || defined(__FreeBSD__)
  return file->_r > 0 ? static_cast<size_t>(file->_r) : 0;
#else
  return 0;
#endif
}

InputSource::InputSource(int fd, FILE* buffered) : fd_(fd), buffered_(buffered) {}

InputSource::Status InputSource::Read(std::string& out, size_t max, std::string& error) {
  out.clear();
  if (const size_t held = BufferedInput(buffered_); held > 0) {
    // Asking fread for no more than is held keeps it from going to the descriptor and blocking
    // there.
    out.resize(std::min(held, max));
    out.resize(std::fread(out.data(), 1, out.size(), buffered_));
    if (!out.empty()) return Status::Data;
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error = ErrnoText(errno);
      return Status::Failed;
    }
    // Checked before the input, so when both are ready the input stays unread. The wake-up byte is
    // not drained, so later waits stop too.
    if (fds[1].revents) return Status::Stopped;
    if (fds[0].revents) break;
  }
  out.resize(max);
  ssize_t n;
  do {
    n = read(fd_, out.data(), max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Readiness can be gone by the time of the read on a non-blocking descriptor; wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out.clear();
      return Read(out, max, error);
    }
    error = ErrnoText(errno);
    out.clear();
    return Status::Failed;
  }
  out.resize(static_cast<size_t>(n));
  return n == 0 ? Status::End : Status::Data;
}

}  // namespace terminal
