#pragma once
// Errors are values: an empty text means success, any other text is the failure.
#include <cstring>
#include <string>

using Error = std::string;

template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return err.empty(); }
};

// The system's words for an errno value. Unlike strerror, safe while other threads
// ask too (the GNU form answers in `buffer` or with a constant text).
inline std::string ErrnoText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}
