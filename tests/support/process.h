#pragma once
// Runs the real binaries for end-to-end tests: piped standard input, captured
// output, a temporary HOME, and only the environment a test passes.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;     // exit status, or 128 + signal
  bool timed_out = false;
};

struct RunOptions {
  std::string input;                          // written to standard input, then closed
  std::map<std::string, std::string> env;     // added to (or replacing) the inherited environment
  std::chrono::milliseconds timeout{60000};
  std::string cwd;
};

RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// Runs the varnook binary under test.
RunResult Varnook(const std::vector<std::string>& args, const RunOptions& options = {});

// A directory removed with everything in it when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace testsupport
