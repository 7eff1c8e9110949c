#pragma once
#include <string>

namespace cli {

void PrintAppHelp();
void PrintCommandHelp(const std::string& command);  // the command's help, as `help COMMAND` shows it

}  // namespace cli
