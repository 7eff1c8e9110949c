#pragma once
// The exec configuration sent with exec create and exec start: a bash with a
// terminal, attached to every stream.
#include <string>
#include <vector>

namespace terminal {

struct ExecConfig {
  std::string User;
  bool Privileged = false;
  bool Tty = true;
  bool AttachStdin = true;
  bool AttachStderr = true;
  bool AttachStdout = true;
  bool Detach = false;
  std::string DetachKeys;
  std::vector<std::string> Cmd{"bash"};
};

// The engine's JSON form; "Env" is always null.
std::string ExecConfigJson(const ExecConfig& config);

}  // namespace terminal
