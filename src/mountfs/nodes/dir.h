#pragma once
// A folder of the mount: its entries as last listed from the service, merged with
// what was changed here since.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mountfs/base/node_error.h"
#include "mountfs/nodes/file.h"
#include "mountfs/nodes/node.h"
#include "mountfs/queue/work_queue.h"
#include "mountfs/remote/remote.h"

namespace mountfs {

// A folder listed from the service this recently is listed again from memory: `ls -lR`,
// `find` and a build walking the tree ask for each folder many times in a burst.
inline constexpr std::chrono::milliseconds kListingFreshFor{1000};

using NodeMap = std::map<std::string, std::shared_ptr<Node>>;

struct DirEntry {
  std::string name;
  bool is_dir = false;
  std::shared_ptr<Node> node;  // null for the placeholder shown when the service cannot be reached
};

inline constexpr const char* kConnectionErrorEntry = "CONNECTION_ERROR_CHECK_YOUR_VARNOOK_ACCOUNT";

class Dir : public Node {
 public:
  Dir(FS* fs, std::string name, std::shared_ptr<Dir> parent);

  bool is_dir() const override { return true; }
  NodeAttr Attr() override;
  std::pair<NodeError, std::shared_ptr<Node>> Lookup(const std::string& name);
  // `to_kernel`: the kernel keeps what this returns, so the listing it came from is noted.
  // `error`, when given, tells of a listing its caller interrupted (nothing is returned then).
  std::vector<DirEntry> ReadDirAll(bool to_kernel = false, NodeError* error = nullptr);
  // Listed from the service less than kListingFreshFor ago, and unchanged here since.
  bool ListingFresh();
  bool FreshLocked() const REQUIRES(kTree);  // the same, under FS::lock
  // Listed from the service less than kListingFreshFor ago, whatever changed here since.
  bool ListedRecentlyLocked() const REQUIRES(kTree);
  // Fresh, and the listing the kernel last got: what it keeps of it is still right.
  bool KernelListingCurrent();
  std::pair<NodeError, std::shared_ptr<Dir>> Mkdir(const std::string& name);
  // A symbolic or hard link named `name`: links have no place on the service.
  NodeError Link(const std::string& name);
  struct Created;
  Created Create(const std::string& name);
  // Answers once the removal is handed over (queued and journaled, or recorded offline);
  // ENOENT, ENOTDIR, EISDIR and ENOTEMPTY are decided here from what the mount knows.
  NodeError Remove(const std::string& name, bool is_dir);
  // Waits until the removals made in this folder are on the service (or kept in the
  // journal while the link is down); EIO if the service refused one.
  NodeError Fsync();
  NodeError Rename(const std::string& old_name, const std::shared_ptr<Dir>& new_dir,
                   const std::string& new_name);

  std::string GetFullDirPath();
  std::string GetFullFilePath(const std::string& name);
  void AddNode(const std::string& name, std::shared_ptr<Node> node);
  void RemoveNode(const std::string& name);
  std::shared_ptr<Node> GetNode(const std::string& name);
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> Children();  // a snapshot

  // Fields guarded by FS::lock (kTree).
  std::string name GUARDED_BY(kTree);
  NodeMap nodes GUARDED_BY(kTree);                // the `NodeMap`
  std::shared_ptr<Dir> parent GUARDED_BY(kTree);  // null for the root
  bool read GUARDED_BY(kTree) = false;
  // The last listing from the service.
  std::optional<std::chrono::steady_clock::time_point> listed_at GUARDED_BY(kTree);
  // The node map still shows that listing: nothing changed here since.
  bool listing_current GUARDED_BY(kTree) = false;
  std::vector<std::string> last_listed GUARDED_BY(kTree);  // the names of that listing, in its order
  std::shared_ptr<Ticket> created GUARDED_BY(kTree);  // the queued creation on the service, for a Mkdir
  // Removals made in here, not yet awaited by an fsync of the folder.
  std::vector<std::shared_ptr<Ticket>> removals GUARDED_BY(kTree);
  bool listing_ahead GUARDED_BY(kTree) = false;       // the read-ahead is listing it now
  // listed_at of what the kernel got
  std::optional<std::chrono::steady_clock::time_point> kernel_listing GUARDED_BY(kTree);
  // Names made, removed or moved here, each with the count of such changes it was given: a
  // listing asked before a name changed tells nothing of it any more.
  std::uint64_t name_changes GUARDED_BY(kTree) = 0;
  std::map<std::string, std::uint64_t> changed_names GUARDED_BY(kTree);
  void NameChangedLocked(const std::string& child) REQUIRES(kTree) { changed_names[child] = ++name_changes; }

  std::string PathLocked() const REQUIRES(kTree);
  // Up to `count` files listed after `child`, in listing order.
  std::vector<std::shared_ptr<File>> FilesListedAfterLocked(const std::string& child, std::size_t count)
      REQUIRES(kTree);
  // Up to `count` folders listed after `child` (from the first when empty), in listing order.
  std::vector<std::shared_ptr<Dir>> FoldersListedAfterLocked(const std::string& child, std::size_t count)
      REQUIRES(kTree);

 private:
  friend class FS;
  std::size_t reader_at_ GUARDED_BY(kTree) = 0;  // where in last_listed the last reader was found

  // Lists from the service and merges into the node map; `listed` gets the names in listing order.
  RemoteResult refresh(std::vector<std::string>* listed = nullptr);
  // Whether a folder in here holds nothing, here or on the service (kIo when unknown).
  NodeError folderEmpty(const std::shared_ptr<Dir>& sub);
};

// A created file: the node, and the open handle the creation answers with.
struct Dir::Created {
  NodeError error = NodeError::kOk;
  std::shared_ptr<File> file;
  std::unique_ptr<FileHandle> handle;
};

}  // namespace mountfs
