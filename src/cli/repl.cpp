#include "cli/repl.h"

#include "commands/stub_notice.h"

namespace cli {
void Repl() { NotAvailableYet("The interactive shell"); }
}  // namespace cli
