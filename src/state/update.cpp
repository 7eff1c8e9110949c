/*
 * Replaces the running program's file with the latest version when that one is newer. The target
 * file is located and checked before the download, so an unusable one costs no transfer, and its
 * stat result goes on to the install step. A failure is both printed and returned; an empty result
 * means either updated or nothing newer.
 */
#include "state/update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "frontend/error.h"
#include "frontend/exit_status.h"
#include "frontend/output.h"
#include "frontend/platform.h"
#include "frontend/settings.h"
#include "state/update_download.h"
#include "state/update_install.h"
#include "state/update_net.h"
#include "state/version_compare.h"

namespace state {

Error CmdUpdate() {
  const VersionAnswer answer = AskLastVersion();
  if (!answer.err.empty()) {
    frontend::NoteFailure();
    if (answer.transport_failure) {
      frontend::Print(answer.err);  // as the version check shows it
    } else {
      frontend::Print(frontend::color("Update failed: " + answer.err + "\n", "error"));
    }
    return answer.err;
  }
  if (!IsNewerVersion(answer.value, frontend::version)) return "";
  const std::string& latest = answer.value;

  // Picks the wording: the progress line is printed without a newline, so a later failure
  // continues it with " Failed: " instead of starting its own sentence.
  bool progress_shown = false;
  const auto fail = [&](const Error& reason) {
    frontend::NoteFailure();
    frontend::Print(frontend::color((progress_shown ? " Failed: " : "Update failed: ") + reason + "\n", "error"));
    return reason;
  };

  const std::string target = frontend::ExecutablePath();
  if (target.empty()) return fail("cannot find the running program's file");
  struct stat target_stat {};
  if (::stat(target.c_str(), &target_stat) != 0)
    return fail("cannot examine " + target + ": " + ErrnoText(errno));
  if (!S_ISREG(target_stat.st_mode)) return fail(target + " is not a regular file");

  TempDownload download;
  if (Error err = download.Create(); !err.empty()) return fail(err);

  frontend::Print(frontend::color("Downloading last version (" + latest + ") ...", "response"));
  progress_shown = true;
  if (Error err = FetchExecutable(frontend::repo_url() + kBinaryResource, download); !err.empty()) return fail(err);
  if (Error err = InstallExecutable(download.path(), target, target_stat); !err.empty()) return fail(err);
  // Reached only once the install has succeeded; the failure returns above leave the download
  // unreleased.
  download.Release();
  frontend::Print(frontend::color(" Done.\n", "response"));
  return "";
}

}  // namespace state
