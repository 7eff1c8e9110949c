#include "commands/credentials.h"

#include "commands/stub_notice.h"

namespace commands {
std::string CmdGetTokenAccess() { NotAvailableYet("Obtaining an access token"); return ""; }
void CmdValidateCredentials() {}
void InitClientLibrary() {}
void CmdConfigure() { NotAvailableYet("configure"); }
void CmdConfigureCredentials(const std::string&, const std::string&) { NotAvailableYet("configure"); }
std::string CommandToken() { return CmdGetTokenAccess(); }
}  // namespace commands
