#include "commands/lifecycle.h"

#include "commands/stub_notice.h"

namespace commands {
void CmdCreateConsole(const api::ConsoleExtra&) { NotAvailableYet("create"); }
void CmdStartConsole(const std::string&) { NotAvailableYet("start"); }
void CmdStopConsole(const std::string&) { NotAvailableYet("stop"); }
void CmdRestartConsole(const std::string&) { NotAvailableYet("restart"); }
void CmdRemoveConsole(const std::string&) { NotAvailableYet("remove"); }
void CmdExecConsole(const std::string&, const std::string&) { NotAvailableYet("exec"); }
}  // namespace commands
