#pragma once
#include <string>

namespace terminal {

void CmdConnectConsole(const std::string& container_name);

}  // namespace terminal
