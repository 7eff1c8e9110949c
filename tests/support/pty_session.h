#pragma once
// Runs a program on a pseudo-terminal, for tests of what a user at a terminal sees:
// keys are sent as bytes and the screen output is awaited by substring.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class PtySession {
 public:
  PtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd = "");
  ~PtySession();  // kills the program if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  void Send(const std::string& keys);
  // Reads until `text` has appeared after what earlier Expects consumed; returns the
  // output up to and including it. Throws on timeout or end of output, with what was seen.
  std::string Expect(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the program reads keys one by one (its terminal has left line mode), so
  // that control keys reach it instead of the terminal's own line editing.
  void WaitForKeyMode(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the program to end; its exit status, or 128 + signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the program wrote so far.
  const std::string& Output() const { return all_; }

 private:
  bool readSome(std::chrono::milliseconds timeout);
  int fd_ = -1;
  int pid_ = -1;
  std::string all_;
  size_t consumed_ = 0;
};

}  // namespace testsupport
