#pragma once
// What every node of a mounted console shares: its attributes and times. Nothing in
// the node layer knows the kernel interface; the adapter calls these methods and
// turns NodeError into errno.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frontend/mutex.h"
#include "mountfs/base/node_error.h"
#include "mountfs/remote/remote.h"

namespace mountfs {

class FS;

// The mount's one lock over its tree of nodes and its link state is FS::lock. Every node
// reaches it through its own FS, and the checker tells locks apart by the path they are
// reached through, so it knows that lock by one name for the whole mount, kTree: what
// it guards says GUARDED_BY(kTree), and TreeLock takes FS::lock under that name. The
// name stands for one lock as long as no thread holds two mounts' locks at once.
class CAPABILITY("mutex") TreeCapability {};
inline TreeCapability kTree;  // a name only, never locked itself

// Holds FS::lock for its scope, known to the checker as kTree.
class SCOPED_CAPABILITY TreeLock : public frontend::MutexLock {
 public:
  explicit TreeLock(frontend::Mutex& fs_lock) ACQUIRE(kTree) : MutexLock(fs_lock) {}
  ~TreeLock() RELEASE() {}
  void Unlock() RELEASE() { MutexLock::Unlock(); }
  void Lock() ACQUIRE() { MutexLock::Lock(); }
};

// The mounting user's ids (the process's own), reported as every node's owner.
std::uint32_t mount_uid();
std::uint32_t mount_gid();

// Attributes are valid this long in the kernel; a negative lookup for one second.
inline constexpr double kAttrValidSeconds = 300;
inline constexpr double kNegativeLookupSeconds = 1;
using WallTime = std::chrono::system_clock::time_point;

// A node's times. The service keeps none, so the mount keeps them for its life.
struct NodeTimes {
  WallTime atime, mtime, ctime;
};

// A failed request's answer: EINTR when its caller interrupted it, else EIO.
inline NodeError IoUnlessInterrupted(const RemoteResult& result) {
  return result.failure == RemoteFailure::kInterrupted ? NodeError::kInterrupted : NodeError::kIo;
}

struct NodeAttr {
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint32_t perm = 0777;
  std::uint32_t uid = 0, gid = 0;
  std::uint32_t nlink = 1;
  NodeTimes times;
  double valid_seconds = kAttrValidSeconds;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  virtual ~Node() = default;
  virtual bool is_dir() const = 0;
  virtual NodeAttr Attr() = 0;
  std::string Name() EXCLUDES(kTree);  // takes the FS lock
  FS& fs() const { return *fs_; }

  NodeTimes Times();
  // Changed here, or seen changed in the console: all three times move to now.
  void Changed();
  // Times set by a caller (utimensat); what is not given stays. The change time moves to now.
  void SetTimes(std::optional<WallTime> atime, std::optional<WallTime> mtime);

 protected:
  // A node starts with the mount's one fixed time: files nobody changed compare equal.
  explicit Node(FS* fs);
  FS* fs_;

 private:
  frontend::Mutex times_mu_ ACQUIRED_AFTER(kTree);  // taken last: nothing else is locked under it
  NodeTimes times_ GUARDED_BY(times_mu_);
};

}  // namespace mountfs
