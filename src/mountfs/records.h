#pragma once
// The records of one mounted console: the mount (FS), its directory and file nodes,
// and the operations recorded while the link is down. Nothing here knows the kernel
// interface; the adapter calls these methods and turns NodeError into errno.
//
// Lock order: a node's work may take FS::lock, then release it, then take a file's
// mu (or the reverse), never both at once, and neither across a remote call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "frontend/error.h"
#include "mountfs/interrupt.h"
#include "mountfs/node_error.h"
#include "mountfs/read_ahead.h"
#include "mountfs/remote.h"
#include "mountfs/work_queue.h"

namespace mountfs {

class FS;
class Dir;
class File;
class Journal;

// The mounting user's ids (the process's own), reported as every node's owner.
std::uint32_t mount_uid();
std::uint32_t mount_gid();

// Attributes are valid this long in the kernel; a negative lookup for one second.
inline constexpr double kAttrValidSeconds = 300;
inline constexpr double kNegativeLookupSeconds = 1;
// A folder listed from the service this recently is listed again from memory: `ls -lR`,
// `find` and a build walking the tree ask for each folder many times in a burst.
inline constexpr std::chrono::milliseconds kListingFreshFor{1000};
// A file's content fetched this recently, and unchanged here since, serves an open for
// reading without asking again, so a reader walking a tree pays no round trip per file.
inline constexpr std::chrono::milliseconds kContentFreshFor{1000};
// What the read-ahead fetches for a reader going through a folder: the next files of
// the listing, each no larger than this.
inline constexpr std::size_t kReadAheadFiles = 16;
inline constexpr std::uint64_t kReadAheadMaxSize = 1 << 20;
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
  std::string Name();  // under the FS lock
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
  std::mutex times_mu_;  // taken last: nothing else is locked under it
  NodeTimes times_;
};

using NodeMap = std::map<std::string, std::shared_ptr<Node>>;

struct DirEntry {
  std::string name;
  bool is_dir = false;
  std::shared_ptr<Node> node;  // null for the placeholder shown when the service cannot be reached
};

inline constexpr const char* kConnectionErrorEntry = "CONNECTION_ERROR_CHECK_YOUR_VARNOOK_ACCOUNT";

class FileHandle;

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
  bool FreshLocked() const;  // the same; the caller holds FS::lock
  // Fresh, and the listing the kernel last got: what it keeps of it is still right.
  bool KernelListingCurrent();
  std::pair<NodeError, std::shared_ptr<Dir>> Mkdir(const std::string& name);
  // A symbolic or hard link named `name`: links have no place on the service.
  NodeError Link(const std::string& name);
  struct Created;
  Created Create(const std::string& name);
  NodeError Remove(const std::string& name, bool is_dir);
  NodeError Rename(const std::string& old_name, const std::shared_ptr<Dir>& new_dir,
                   const std::string& new_name);

  std::string GetFullDirPath();
  std::string GetFullFilePath(const std::string& name);
  void AddNode(const std::string& name, std::shared_ptr<Node> node);
  void RemoveNode(const std::string& name);
  std::shared_ptr<Node> GetNode(const std::string& name);
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> Children();  // a snapshot

  // Fields guarded by FS::lock.
  std::string name;
  NodeMap nodes;                // the `NodeMap`
  std::shared_ptr<Dir> parent;  // null for the root
  bool read = false;
  std::optional<std::chrono::steady_clock::time_point> listed_at;  // last listing from the service
  bool listing_current = false;  // the node map still shows that listing: nothing changed here since
  std::vector<std::string> last_listed;  // the names of that listing, in its order
  std::shared_ptr<Ticket> created;  // the queued creation on the service, for a Mkdir
  bool listing_ahead = false;       // the read-ahead is listing it now
  std::optional<std::chrono::steady_clock::time_point> kernel_listing;  // listed_at of what the kernel got

  std::string PathLocked() const;  // the caller holds FS::lock
  // Up to `count` files listed after `child`, in listing order; the caller holds FS::lock.
  std::vector<std::shared_ptr<File>> FilesListedAfterLocked(const std::string& child, std::size_t count);
  // Up to `count` folders listed after `child` (from the first when empty), in listing order;
  // the caller holds FS::lock.
  std::vector<std::shared_ptr<Dir>> FoldersListedAfterLocked(const std::string& child, std::size_t count);

 private:
  friend class FS;
  std::size_t reader_at_ = 0;  // where in last_listed the last reader was found (FS::lock)

  // Lists from the service and merges into the node map; `listed` gets the names in listing order.
  RemoteResult refresh(std::vector<std::string>* listed = nullptr);
  // Whether a folder in here holds nothing, here or on the service (kIo when unknown).
  NodeError folderEmpty(const std::shared_ptr<Dir>& sub);
};

class File : public Node {
 public:
  File(FS* fs, std::shared_ptr<Dir> dir, std::string name);

  bool is_dir() const override { return false; }
  NodeAttr Attr() override;
  std::unique_ptr<FileHandle> Open(bool truncate);
  // An open for reading only. Its content is fetched now (or was, less than
  // kContentFreshFor ago) and stays that of the handle; a file whose content can change
  // under the reader (written here, new, a scratch file, or while "offline") opens as
  // Open(false) does. Every open goes through the kernel's page cache, so any file can
  // be mapped shared.
  std::pair<NodeError, std::unique_ptr<FileHandle>> OpenForReading();
  // The size the kernel was told, and whether the content held has another one now.
  void NoteSizeReported(std::uint64_t reported);
  bool KernelSizeStale();
  // A size change; `handle` is the open handle it came through, if any.
  NodeError Setattr(std::optional<std::uint64_t> size, FileHandle* handle = nullptr);
  std::string Path();  // relative to /app, under the FS lock

  // Guarded by FS::lock.
  std::shared_ptr<Dir> dir;
  std::string name;
  // Guarded by mu.
  std::mutex mu;
  std::string mime;
  std::string data;
  unsigned writers = 0;  // open handles that have written and are not yet released
  bool new_ = false;     // created here and not yet created on the service
  std::uint64_t size = 0;
  bool offline = false;  // a scratch-file name: never sent to the service
  // The buffer holds the file's whole content (fetched, created or written here);
  // without it a read while "offline" cannot answer from memory.
  bool held = false;
  // Created by this mount: the service holds only what was sent from here, so a write
  // needs no fetch first (a close before the first write has already queued its creation).
  bool created_here = false;
  std::vector<std::shared_ptr<Ticket>> uploads;  // queued uploads not yet awaited by fsync
  // Changes of this file handed over and not yet accepted (or refused) by the service:
  // while there are any, the newest content is the one held here.
  unsigned unconfirmed = 0;
  // ContentDigest of what the service holds, or will once what was handed over is sent;
  // empty when unknown (a file made here, or never fetched).
  std::string base;
  bool base_is_data = false;  // `base` is still to be taken from `data`, the service's copy
  // When `data` last took the service's copy; cleared by any change made here since.
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
  std::uint64_t changes = 0;         // changes made here to the content, counted
  std::uint64_t reported_size = 0;   // the size last answered to the kernel
  // Pages of a shared map written back since the last upload was queued: the next flush
  // of any handle sends them.
  bool written_back = false;
  unsigned fetches = 0;              // fetches on the wire
  bool ahead_queued = false;         // queued for the read-ahead and not started yet
  std::condition_variable fetch_done;
  unsigned opens = 0;                // handles not yet released
  // Lost its name (removed, or replaced by a rename): like an unlinked inode it lives on
  // for its open handles, and nothing written to it reaches any path.
  bool detached = false;
  unsigned moving = 0;  // renames on their way: what is sent meanwhile goes to the new path
  bool unsent = false;  // a change was kept back while detached or moving

 private:
  friend class FileHandle;
  friend class Dir;
  friend class FS;
  // Fetches the whole content and replaces the buffer unless a writer holds it, or a
  // change was made here while the fetch was on its way. `claimed`: already counted in
  // `fetches`. A detached file has no content on the service any more: nothing is fetched.
  NodeError fetch(bool claimed = false);
  // Takes the file out of the read-ahead's hands, waits only for a fetch already on the
  // wire, and fetches unless the content is then fresh.
  NodeError fetchUnlessFresh();
  bool contentFreshLocked();  // mu held
  // For the read-ahead: marks the file queued if it is worth fetching ahead.
  bool claimForReadAhead();
  // The read-ahead's turn came: fetches unless a reader took the fetch over meanwhile.
  void fetchAhead();
  void dropAhead();   // the read-ahead dropped it unstarted
  void fetchEnded();  // takes one off `fetches`, and wakes who waits for it
  // Marks the file as losing (or, when that failed, keeping) its name. Before it goes, an
  // open file's content is fetched if it is not here yet: its handles still read it.
  void detachForRemoval();
  void undoDetach();
  // Around a rename: what is flushed meanwhile is sent after it, to the new path.
  void holdSends();
  void releaseSends();
  void resumeSends();  // sends what was kept back, once nothing holds it any more
  void noteLocalChangeLocked();  // mu held
  std::string baseLocked();      // mu held
  // Queues an upload of the buffer as it is now (or records it while offline).
  void queueUpload();
  void queueTouch();
  bool keptBackWhileDetached();  // notes the change kept back
};

// One open of a file, with what this open has done: whether it fetched the content
// and whether it has written.
class FileHandle {
 public:
  explicit FileHandle(std::shared_ptr<File> file);
  ~FileHandle();  // releases if Release was not called

  NodeError Read(std::uint64_t offset, std::uint64_t size, std::string& out);
  // All bytes or an error. `from_cache`: the kernel writes back pages of a shared map,
  // through whichever writable handle of the file it picks.
  NodeError Write(std::uint64_t offset, std::string_view bytes, bool from_cache = false);
  NodeError Flush();
  NodeError Fsync();
  void Release();

  const std::shared_ptr<File>& file() const { return file_; }
  bool written() const { return written_; }

 private:
  friend class File;
  void markWritten();  // takes the file's mu
  void createIfNew();  // queues the creation of a file still new and empty on the service

  // Atomic: the kernel may read and write through one handle at the same time.
  std::shared_ptr<File> file_;
  std::atomic<bool> fetched_{false};
  std::atomic<bool> written_{false};
  std::atomic<bool> dirty_{false};  // changed since its last upload was queued
  std::atomic<bool> released_{false};
};

// A created file: the node, and the open handle the creation answers with.
struct Dir::Created {
  NodeError error = NodeError::kOk;
  std::shared_ptr<File> file;
  std::unique_ptr<FileHandle> handle;
};

struct Operation {
  Operation() = default;
  Operation(std::shared_ptr<Node> of, std::string kind, std::string from, std::string to = "")
      : node(std::move(of)), name(std::move(kind)), source(std::move(from)), destination(std::move(to)) {}

  std::shared_ptr<Node> node;
  std::string name;  // "mkdir", "rm", "rmdir", "touch", "upload", "mv" (a file) or "mvdir" (a folder)
  std::string source;
  std::string destination;
  // An upload's bytes as they were at that save; a file's move: its bytes then, if known,
  // to create it at the destination should the service no longer have the source.
  std::shared_ptr<const std::string> content;
  std::string path;              // relative to /app when recorded
  std::uint64_t journal_id = 0;  // its entry in the recovery journal, if any
  std::string target;            // a move's destination, relative to /app
  std::string base;              // an upload's: ContentDigest of the content it was made over, if known
  std::uint64_t seq = 0;         // its place among all changes of the mount, in the order made
  std::shared_ptr<Ticket> ticket;
};

struct StatfsFigures {
  // The total holds the free count, so nothing shows as used.
  std::uint64_t blocks = 8796093022213ULL;
  std::uint64_t blocks_free = 8796093022213ULL;
  std::uint64_t blocks_available = 8796093022213ULL;
  std::uint64_t files = 576460752303423499ULL;
  std::uint64_t files_free = 288230376151711757ULL;
  std::uint32_t block_size = 32768;
  std::uint32_t name_max = kNameMax;
  std::uint32_t fragment_size = 0;
};

inline constexpr const char* kStateOnline = "online";
inline constexpr const char* kStateOnlineSoft = "online-soft";
inline constexpr const char* kStateOfflineSoft = "offline-soft";
inline constexpr const char* kStateOffline = "offline";

using TokenRenewer = std::function<Result<std::string>()>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Notifier = std::function<void(const std::string& message)>;

inline constexpr const char* kSyncedMessage = "Your files were succesfully synced";

class FS : public TokenSource {
 public:
  FS(Remote& remote, TokenRenewer renew, WorkQueue& queue, std::string container, std::string token,
     std::string mountpoint);
  ~FS() override;

  std::shared_ptr<Dir> Root();  // the same node on every call
  StatfsFigures Statfs() const { return {}; }
  DrainReport Drain(std::chrono::milliseconds timeout);

  // Link state; only the exact state "offline" answers from memory.
  std::string State();
  bool IsOfflineState();
  void StateUp();
  void StateDown();
  // Hands a change over for the service, in the order changes are made: recorded (in the
  // journal, synced) while "offline" or while an older recorded change of a related path
  // waits for the replay; queued otherwise (in the journal, not synced). `fill`, if given,
  // completes the operation (an upload's bytes) in the same step, so two changes of one
  // file are handed over in the order their bytes were taken. The ticket ends kSent once
  // the service accepted it, kKept while it waits recorded, kFailed when refused for good.
  std::shared_ptr<Ticket> Submit(Operation operation, const std::function<void(Operation&)>& fill = nullptr);
  void AppendOperation(Operation operation) { Submit(std::move(operation)); }
  // Whether a change of these paths would be recorded rather than sent now.
  bool RecordsChangesOf(const std::string& path, const std::string& other = "");
  std::vector<Operation> WaitListSnapshot();
  // Replays the recorded operations through the queue and waits for the service's
  // answers; what finally fails goes back in its original place.
  void OnlineSync();
  // The pre-fetch of `d` and everything below it, one request at a time.
  void OfflineSync(const std::shared_ptr<Dir>& d);
  // Starts OfflineSync of the root in the background, once per mount.
  void StartPrefetch();
  void WaitForPrefetchForTesting();
  void EnablePrefetchForTesting(bool enabled) { prefetch_enabled_ = enabled; }
  void SetNotifierForTesting(Notifier notify) { notify_ = std::move(notify); }
  // Records every operation in `journal` too, and confirms it there once replayed.
  void SetJournal(Journal* journal) { journal_ = journal; }
  // Puts what an earlier mount left in the journal in front of the list; returns how many.
  std::size_t RestoreFromJournal();

  std::string CurrentToken() override;
  std::string RenewToken(const std::string& stale) override;

  Remote& remote() { return remote_; }
  WorkQueue& queue() { return queue_; }
  void SetClockForTesting(Clock now) {
    now_ = std::move(now);
    wall_base_ = std::chrono::system_clock::now();
    steady_base_ = now_();
  }
  void EnableReadAheadForTesting(bool enabled) { read_ahead_enabled_ = enabled; }
  // Fetches ahead the files a reader of `file` will likely open next.
  void ReadAheadAfter(const std::shared_ptr<File>& file);
  // Lists ahead the next folders in `dir` after the entry `after` (from the first when
  // empty): a walker of the tree lists them next.
  void ListAhead(const std::shared_ptr<Dir>& dir, const std::string& after);
  // Ends the read-ahead for good: the kernel is gone and nobody reads any more.
  void StopReadAhead() { read_ahead_.Stop(); }
  std::chrono::steady_clock::time_point Now() const { return now_(); }
  // The wall-clock time that goes with Now(); it moves with the clock set for tests.
  WallTime WallNow() const { return wall_base_ + std::chrono::duration_cast<WallTime::duration>(now_() - steady_base_); }
  // When the mount started: the time of every node nobody has changed.
  WallTime MountedAt() const { return mounted_at_; }

  // Runs `call` with the current token; after a 401 renews (once for many callers) and calls again.
  template <class Call>
  auto WithToken(Call&& call) {
    const std::string used = CurrentToken();
    auto result = call(used);
    if (result.failure == RemoteFailure::kNotAuthorized) result = call(RenewToken(used));
    return result;
  }

  // Fields guarded by lock.
  std::mutex lock;
  std::string container;
  std::string token;
  std::string mountpoint;
  std::string state = kStateOnline;
  std::vector<Operation> WaitList;
  std::condition_variable listing_done;  // with lock: a listing ahead ended

 private:
  Remote& remote_;
  TokenRenewer renew_;
  WorkQueue& queue_;
  std::mutex renew_mu_;  // one renewal at a time; taken before `lock`, never inside it
  Clock now_;
  WallTime wall_base_, mounted_at_;
  std::chrono::steady_clock::time_point steady_base_;
  Notifier notify_;
  Journal* journal_ = nullptr;
  // Handing changes over is one step at a time, the replay's too: taken before `lock`.
  std::mutex order_mu_;
  std::uint64_t next_seq_ = 0;                 // lock
  std::map<std::uint64_t, Operation> queued_;  // lock: handed to the queue, not yet ended
  // lock: where this replay sends the saves of a path (itself, or its conflict copy)
  std::map<std::string, std::string> replayed_to_;
  bool recordsLocked(const std::string& path, const std::string& other) const;
  void insertRecordedLocked(Operation op);  // in its place by seq
  std::shared_ptr<Ticket> queueLocked(Operation& op, bool replay);  // order_mu_ held
  Fate settle(std::uint64_t seq, Fate fate, const std::string& why = "");
  void divertQueued();  // the link is found offline: what is queued moves to the record
  void dropped(const Operation& op);  // no longer unconfirmed: gone through, refused or superseded
  void report(const std::string& line);
  std::mutex replay_mu_;  // one replay at a time (the monitor's, the end of the mount's)
  std::shared_ptr<Dir> root_;
  std::mutex prefetch_mu_;
  bool prefetch_started_ = false;
  bool prefetch_enabled_ = true;
  std::atomic<bool> stopping_{false};
  std::thread prefetch_;
  std::atomic<bool> read_ahead_enabled_{true};
  ReadAhead read_ahead_;
};

}  // namespace mountfs
