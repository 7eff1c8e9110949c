#pragma once
// A one-line transfer progress display on standard error (bytes done, rate),
// shown only when asked to, i.e. when standard error is a terminal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace commands {

// "1.5 MiB of 10.0 MiB, 2.3 MiB/s" (the total left out when unknown).
std::string ProgressText(std::uint64_t done, std::uint64_t total, double seconds);

class ProgressLine {
 public:
  explicit ProgressLine(bool enabled);
  // Empty when disabled, so the transfer carries no callback at all.
  std::function<void(std::uint64_t, std::uint64_t)> callback();
  void Finish();  // shows the final figures and ends the line, when anything was shown

 private:
  void update(std::uint64_t done, std::uint64_t total);
  bool enabled_;
  bool shown_ = false;
  std::uint64_t done_ = 0, total_ = 0;  // the latest figures, shown or not
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace commands
