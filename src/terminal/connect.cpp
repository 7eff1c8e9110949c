#include "terminal/connect.h"

#include "commands/stub_notice.h"

namespace terminal {
void CmdConnectConsole(const std::string&) { NotAvailableYet("connect"); }
}  // namespace terminal
