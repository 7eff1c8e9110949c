#pragma once
// Runs programs inside a console: a bubblewrap sandbox in which the console's
// directory is /app (the working directory), /usr and /etc are read-only and
// nothing else of the host is visible.
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace emulator {

// The bwrap command line that runs `command` with `app_dir` as /app.
std::vector<std::string> SandboxArgv(const std::string& app_dir, const std::string& hostname,
                                     const std::vector<std::string>& command);

struct ExecResult {
  std::string output;  // standard output and standard error, interleaved as written
  int status = -1;     // exit status, or 128 + signal
  bool timed_out = false;
  std::string error;   // the sandbox could not be started
};

// Runs `bash -c command_line` in the console; output beyond `max_output` bytes is dropped.
ExecResult RunInSandbox(const std::string& app_dir, const std::string& hostname, const std::string& command_line,
                        std::chrono::seconds limit, std::size_t max_output = 16 << 20);

struct PtyProcess {
  pid_t pid = -1;
  int master = -1;  // the pseudo-terminal's controlling side, non-blocking
  std::string error;
};

// Starts `command` in the console on a new pseudo-terminal of `rows` x `cols`.
PtyProcess SpawnInSandboxPty(const std::string& app_dir, const std::string& hostname,
                             const std::vector<std::string>& command, const std::vector<std::string>& env,
                             unsigned short rows, unsigned short cols);

struct PipeProcess {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // non-blocking; `in` is -1 without input
  std::string error;
};

// Starts `command` in the console with pipes for its standard streams.
PipeProcess SpawnInSandboxPipes(const std::string& app_dir, const std::string& hostname,
                                const std::vector<std::string>& command, const std::vector<std::string>& env,
                                bool with_input);

}  // namespace emulator
