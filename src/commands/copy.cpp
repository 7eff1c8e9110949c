/*
 * Copies one file between the local disk and a console, or from one console to another. CopyFiles
 * splits both arguments into a console id and a path, settles what a missing or "." destination
 * means, then chooses a download, an upload, or a download followed by an upload through a
 * temporary folder. The token comes from CommandToken, progress goes to standard error when that
 * is a terminal, and report turns the resulting Error into a message.
 */
#include "commands/copy.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "api/transfer.h"
#include "commands/credentials.h"
#include "commands/outcome.h"
#include "commands/progress.h"
#include "frontend/error.h"
#include "frontend/exit_status.h"
#include "frontend/output.h"
#include "frontend/platform.h"
#include "frontend/temp_cleanup.h"
#include "frontend/text_format.h"

namespace commands {
namespace {

// Callers hand over their result untested, since an empty Error returns at once. The failure is
// noted before the usage test, so both kinds of message count as one.
void report(const Error& err, const std::string& from, const std::string& to, const std::string& console_id) {
  if (err.empty()) return;
  frontend::NoteFailure();
  if (Contains(err, "Usage Exceeded")) {
    PrintUsageExceeded();
    return;
  }
  frontend::Print(frontend::color(
      "Can't copy " + from + " to " + to + ": " + frontend::EscapeControls(FailureSentence(err, console_id)) + "\n",
      "error"));
}

}  // namespace

void CmdDownloadFromConsole(const std::string& console_id, const std::string& src, const std::string& dst) {
  const std::string token = CommandToken();
  ProgressLine progress(isatty(STDERR_FILENO) == 1);
  const Error err = api::DownloadFileFromConsole(token, console_id, src, dst, progress.callback());
  // The progress line is finished before report may print, so that the message doesn't land in the
  // middle of it.
  progress.Finish();
  report(err, console_id + ":" + src, dst.empty() ? src : dst, console_id);
}

// The destination comes before the source here, the reverse of the download; both are strings, so
// swapped arguments would still compile.
void CmdUploadToConsole(const std::string& console_id, const std::string& dst, const std::string& src) {
  const std::string token = CommandToken();
  ProgressLine progress(isatty(STDERR_FILENO) == 1);
  const Error err = api::UploadFileToConsole(token, console_id, dst, src, progress.callback());
  progress.Finish();
  report(err, src, console_id + ":" + (dst.empty() ? src : dst), console_id);
}

namespace {

// A console path as a path below the current directory: "/app/docs/f.txt" and
// "docs/f.txt" both name docs/f.txt. Nothing when a ".." would climb above /app (or
// above here), or when no file is named: the local result never leaves the working directory.
std::optional<std::string> belowHere(std::string path) {
  // The prefix test below needs the slash after "/app", so without this line the folder itself
  // would pass as a local file named "app".
  if (path == "/app") return std::nullopt;
  if (path.rfind("/app/", 0) == 0) path.erase(0, 5);
  std::vector<std::string> parts;
  size_t at = 0;
  // The end of the path counts as a last slash: `at` then becomes size + 1, which stops the loop.
  // An empty path gives one empty part and so no result.
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../b.txt" drops "a" and gives b.txt, while "a/../../b.txt" meets its second ".." with
      // no part left and is refused.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

void refuseOutside(const std::string& from, const std::string& to) {
  frontend::NoteFailure();
  frontend::Print(frontend::color("Can't copy " + from + " to " + to +
                                      ": the console path leads outside /app\n",
                                  "error"));
}

// Folders below here that a download with "." as its destination needs.
bool makeFoldersFor(const std::string& local, const std::string& from) {
  const auto parent = std::filesystem::path(local).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // The error code is tested, not the returned bool, because create_directories also returns false
  // when the folders already exist.
  if (!ec) return true;
  frontend::NoteFailure();
  frontend::Print(frontend::color("Can't copy " + from + " to " + local + ": create " + parent.string() + ": " +
                                      ec.message() + "\n",
                                  "error"));
  return false;
}

// Console to console goes through a private folder of its own, so no local file
// is read or written on the way; the folder goes when the copy ends, however it ends.
void copyBetweenConsoles(const std::string& src_console, const std::string& src_path, const std::string& dst_console,
                         const std::string& dst_path) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in this very string, so afterwards `folder` holds the
  // real name.
  std::string folder = std::string(base && *base ? base : "/tmp") + "/varnook-copy-XXXXXX";
  if (!::mkdtemp(folder.data())) {  // created 0700
    frontend::NoteFailure();
    frontend::Print(frontend::color("Can't copy " + src_console + ":" + src_path + " to " + dst_console + ":" +
                                        dst_path + ": create a temporary folder: " + ErrnoText(errno) + "\n",
                                    "error"));
    return;
  }
  const frontend::PendingTempPath folder_guard(folder, frontend::PendingTempPath::Kind::Folder);
  std::string name = std::filesystem::path(src_path).filename().string();
  // A source path ending in a slash has no file name, and "." or ".." would point at a folder
  // instead of a file inside the private one.
  if (name.empty() || name == "." || name == "..") name = "file";
  const std::string local = folder + "/" + name;
  const std::string from = src_console + ":" + src_path, to = dst_console + ":" + dst_path;
  const std::string token = CommandToken();
  {
    // This guard ends with the inner block, after the unlink, and the folder's guard outlives it;
    // the file has to go first because rmdir removes only an empty folder.
    const frontend::PendingTempPath file_guard(local);
    ProgressLine down(isatty(STDERR_FILENO) == 1);
    const Error err = api::DownloadFileFromConsole(token, src_console, src_path, local, down.callback());
    down.Finish();
    report(err, from, to, src_console);
    // The upload runs only after a complete download, so a failed first half gives one message and
    // sends nothing.
    if (err.empty()) {
      ProgressLine up(isatty(STDERR_FILENO) == 1);
      const Error sent = api::UploadFileToConsole(token, dst_console, dst_path, local, up.callback());
      up.Finish();
      report(sent, from, to, dst_console);
    }
    ::unlink(local.c_str());
  }
  ::rmdir(folder.c_str());
}

}  // namespace

void CopyFiles(const std::string& source, const std::string& destination) {
  const auto [src_console, src_path] = frontend::splitContainerFromPath(source);
  auto [dst_console, dst_path] = frontend::splitContainerFromPath(destination);
  if (src_console.empty() && dst_console.empty())
    return frontend::NoteUsageError("copy needs a console on one side, as CONSOLE_ID:PATH");
  // "." (or nothing) after a console path means the same path, below here.
  if (!src_console.empty() && (dst_path == "." || dst_path.empty())) {
    const auto below = belowHere(src_path);
    if (!below) return refuseOutside(source, destination.empty() ? "." : destination);
    // Only a local destination needs folders here; between two consoles the same relative path is
    // used on the receiving console.
    if (dst_console.empty() && !makeFoldersFor(*below, source)) return;
    dst_path = *below;
  } else if (dst_path == ".") {
    // Only uploads get here: "." takes the local path as it was typed.
    dst_path = src_path;
  }
  if (!src_console.empty() && !dst_console.empty()) {
    copyBetweenConsoles(src_console, src_path, dst_console, dst_path);
    return;
  }
  // Exactly one of these two runs, as the cases with no console and with two have already
  // returned.
  if (!src_console.empty()) CmdDownloadFromConsole(src_console, src_path, dst_path);
  if (!dst_console.empty()) CmdUploadToConsole(dst_console, dst_path, src_path);
}

}  // namespace commands
