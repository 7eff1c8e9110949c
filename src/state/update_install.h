#pragma once
// Checking a downloaded program and putting it in place of the running one.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "frontend/error.h"
#include "frontend/temp_cleanup.h"

namespace state {

// A file created exclusively, owner-only, named "/tmp/varnook-<version>" plus a random
// part. Closed on destruction, and removed unless Release() was called.
class TempDownload {
 public:
  TempDownload() = default;
  ~TempDownload();
  TempDownload(const TempDownload&) = delete;
  TempDownload& operator=(const TempDownload&) = delete;

  Error Create(const std::string& directory = "/tmp");
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Release() {  // the file was moved away: nothing to remove
    released_ = true;
    pending_.reset();
  }

 private:
  int fd_ = -1;
  std::string path_;
  bool released_ = false;
  std::optional<frontend::PendingTempPath> pending_;  // an interrupted update leaves nothing behind
};

// Empty when `candidate` (the first bytes of a file) is an executable ELF image of the
// same class, byte order and machine as `reference`; otherwise the reason it is not.
Error CompareElfHeaders(std::string_view candidate, std::string_view reference);
// Empty when every segment named by the program headers, and the section header table,
// lie inside the file: a body cut short keeps a valid header but cannot run.
Error CheckElfExtents(const std::string& path);
// Both checks for a file on disk, against the running program's own image.
Error CheckExecutableFile(const std::string& candidate_path, const std::string& reference_path = "/proc/self/exe");

// Moves `download` over `target` atomically, giving it `target_stat`'s owner, group and
// permission bits first. When the two lie on different file systems the download is
// copied into a temporary file beside `target` and renamed there. On failure `target`
// is untouched and no file is left beside it, and `download` stays for the caller to
// remove; on success `download` is gone.
Error InstallExecutable(const std::string& download, const std::string& target, const struct stat& target_stat);

}  // namespace state
