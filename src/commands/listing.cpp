#include "commands/listing.h"

#include "commands/stub_notice.h"

namespace commands {
void CmdListConsoles() { NotAvailableYet("list"); }
void CmdInspectConsole(const std::string&) { NotAvailableYet("inspect"); }
void CmdListStacks() { NotAvailableYet("stacks"); }
}  // namespace commands
