#pragma once
#include <string>

namespace commands {

void CmdListConsoles();
void CmdInspectConsole(const std::string& console_id);
void CmdListStacks();

}  // namespace commands
