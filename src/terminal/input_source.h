#pragma once
// The local input of a session. Bytes that stdio has already buffered from it
// (the rest of a piped input read along with a prompt's answer) come first, then
// the descriptor itself. A read waits on the input and a wake-up pipe together,
// so that Stop() ends the reader without it consuming anything more.
#include <cstdio>
#include <string>

#include "terminal/signal_pipe.h"

namespace terminal {

// How many bytes `file` holds read from its descriptor but not yet handed out.
size_t BufferedInput(FILE* file);

class InputSource {
 public:
  InputSource(int fd, FILE* buffered);  // `buffered` may be null

  enum class Status { Data, End, Stopped, Failed };
  // Waits for input, then reads what is available (at most `max` bytes) into `out`.
  Status Read(std::string& out, size_t max, std::string& error);
  void Stop() const { stop_.Raise(); }

 private:
  int fd_;
  FILE* buffered_;
  WakePipe stop_;
};

}  // namespace terminal
