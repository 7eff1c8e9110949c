#include "commands/copy.h"

#include <unistd.h>


#include "api/transfer.h"
#include "commands/credentials.h"
#include "commands/outcome.h"
#include "commands/progress.h"
#include "frontend/output.h"
#include "frontend/platform.h"

namespace commands {
namespace {

void report(const Error& err, const std::string& from, const std::string& to, const std::string& console_id) {
  if (err.empty()) return;
  if (Contains(err, "Usage Exceeded")) {
    PrintUsageExceeded();
    return;
  }
  frontend::Print(
      frontend::color("Can't copy " + from + " to " + to + ": " + FailureSentence(err, console_id) + "\n", "error"));
}

}  // namespace

void CmdDownloadFromConsole(const std::string& console_id, const std::string& src, const std::string& dst) {
  const std::string token = CommandToken();
  ProgressLine progress(isatty(STDERR_FILENO) == 1);
  const Error err = api::DownloadFileFromConsole(token, console_id, src, dst, progress.callback());
  progress.Finish();
  report(err, console_id + ":" + src, dst.empty() ? src : dst, console_id);
}

void CmdUploadToConsole(const std::string& console_id, const std::string& dst, const std::string& src) {
  const std::string token = CommandToken();
  ProgressLine progress(isatty(STDERR_FILENO) == 1);
  const Error err = api::UploadFileToConsole(token, console_id, dst, src, progress.callback());
  progress.Finish();
  report(err, src, console_id + ":" + (dst.empty() ? src : dst), console_id);
}

void CopyFiles(const std::string& source, const std::string& destination) {
  const auto [src_console, src_path] = frontend::splitContainerFromPath(source);
  auto [dst_console, dst_path] = frontend::splitContainerFromPath(destination);
  if (dst_path == ".") dst_path = src_path;
  if (!src_console.empty()) CmdDownloadFromConsole(src_console, src_path, dst_path);
  if (!dst_console.empty()) CmdUploadToConsole(dst_console, dst_path, src_path);
}

}  // namespace commands
