#pragma once
// Hidden temporary files and folders that an interrupted run must not leave behind.
// While a PendingTempPath lives, SIGINT, SIGTERM and SIGHUP remove its path before the
// process ends (when nothing else handles those signals; a handler of its own calls
// RemovePendingTempPaths instead).
#include <string>

namespace frontend {

class PendingTempPath {
 public:
  enum class Kind { File, Folder };
  explicit PendingTempPath(const std::string& path, Kind kind = Kind::File);
  ~PendingTempPath();
  PendingTempPath(const PendingTempPath&) = delete;
  PendingTempPath& operator=(const PendingTempPath&) = delete;

 private:
  int slot_ = -1;  // -1: more paths pending than there are slots; this one is not guarded
};

// Removes every pending path: files first, then folders. Async-signal-safe.
void RemovePendingTempPaths();

}  // namespace frontend
