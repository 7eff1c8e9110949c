#include "commands/copy.h"

#include "commands/stub_notice.h"

namespace commands {
void CmdDownloadFromConsole(const std::string&, const std::string&, const std::string&) { NotAvailableYet("copy"); }
void CmdUploadToConsole(const std::string&, const std::string&, const std::string&) { NotAvailableYet("copy"); }
void CopyFiles(const std::string&, const std::string&) { NotAvailableYet("copy"); }
}  // namespace commands
