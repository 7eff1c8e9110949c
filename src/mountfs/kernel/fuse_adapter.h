#pragma once
// The kernel side of a mount: a FUSE low-level session whose callbacks each make
// one call on the nodes and send one reply.
#include <memory>
#include <string>

#include "frontend/error.h"

namespace mountfs {

class FS;

struct FuseMountOptions {
  std::string mount_point;
  std::string volume_name;  // the file-system name the desktop and the mount table show
};

// Read-ahead and the largest single read the kernel may ask for.
inline constexpr unsigned kMaxReadahead = 32u << 20;

class FuseMount {
 public:
  // Mounts `options.mount_point`; the FS must outlive the mount.
  static Result<std::unique_ptr<FuseMount>> Mount(FS& fs, const FuseMountOptions& options);
  ~FuseMount();  // unmounts if still mounted and closes the kernel connection
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Answers the kernel on several threads until the mount goes away.
  Error Serve();

  struct Impl;

 private:
  explicit FuseMount(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Escapes a value for a FUSE "-o" option list (commas and backslashes).
std::string EscapeFuseOption(const std::string& value);

}  // namespace mountfs
