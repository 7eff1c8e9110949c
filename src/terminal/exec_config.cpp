/*
 * Serializes an exec configuration field by field into the JSON text sent to the engine.
 */
#include "terminal/exec_config.h"

#include <nlohmann/json.hpp>

namespace terminal {

std::string ExecConfigJson(const ExecConfig& config) {
  // ordered_json keeps the keys in the order assigned below; plain json would sort them.
  nlohmann::ordered_json j;
  j["User"] = config.User;
  j["Privileged"] = config.Privileged;
  j["Tty"] = config.Tty;
  j["AttachStdin"] = config.AttachStdin;
  j["AttachStderr"] = config.AttachStderr;
  j["AttachStdout"] = config.AttachStdout;
  j["Detach"] = config.Detach;
  j["DetachKeys"] = config.DetachKeys;
  j["Env"] = nullptr;
  j["Cmd"] = config.Cmd;
  return j.dump();
}

}  // namespace terminal
