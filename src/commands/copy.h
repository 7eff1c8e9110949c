#pragma once
#include <string>

namespace commands {

void CmdDownloadFromConsole(const std::string& console_id, const std::string& src, const std::string& dst);
void CmdUploadToConsole(const std::string& console_id, const std::string& dst, const std::string& src);
// The copy steps shared by the `copy` action and the shell.
void CopyFiles(const std::string& source, const std::string& destination);

}  // namespace commands
