#pragma once
// A file of the mount, with its content held in memory, and one open of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/mutex.h"
#include "mountfs/base/content.h"
#include "mountfs/base/node_error.h"
#include "mountfs/nodes/node.h"
#include "mountfs/queue/work_queue.h"

namespace mountfs {

class Dir;
class FileHandle;

// A file's content fetched this recently, and unchanged here since, serves an open for
// reading without asking again, so a reader walking a tree pays no round trip per file.
inline constexpr std::chrono::milliseconds kContentFreshFor{1000};

class File : public Node {
 public:
  File(FS* fs, std::shared_ptr<Dir> dir, std::string name);
  // A file as a listing of the service shows it.
  File(FS* fs, std::shared_ptr<Dir> dir, std::string name, std::string mime, std::uint64_t size);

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

  // Guarded by FS::lock (kTree).
  std::shared_ptr<Dir> dir GUARDED_BY(kTree);
  std::string name GUARDED_BY(kTree);
  // Guarded by mu: a file's own lock, never held together with FS::lock (were it ever,
  // FS::lock first, as the checker holds it); the queue's and the journal's come after it.
  frontend::Mutex mu ACQUIRED_AFTER(kTree);
  std::string mime GUARDED_BY(mu);
  Content data GUARDED_BY(mu);          // in memory while small, in a private file when large
  unsigned writers GUARDED_BY(mu) = 0;  // open handles that have written and are not yet released
  bool new_ GUARDED_BY(mu) = false;     // created here and not yet created on the service
  std::uint64_t size GUARDED_BY(mu) = 0;
  bool scratch GUARDED_BY(mu) = false;  // a scratch-file name: never sent to the service
  // The buffer holds the file's whole content (fetched, created or written here);
  // without it a read while "offline" cannot answer from memory.
  bool held GUARDED_BY(mu) = false;
  // Created by this mount: the service holds only what was sent from here, so a write
  // needs no fetch first (a close before the first write has already queued its creation).
  bool created_here GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<Ticket>> uploads GUARDED_BY(mu);  // queued uploads not yet awaited by fsync
  // Changes of this file handed over and not yet accepted (or refused) by the service:
  // while there are any, the newest content is the one held here.
  unsigned unconfirmed GUARDED_BY(mu) = 0;
  // Changed by path and about to be handed to the queue: as pending as a queued upload.
  unsigned handing_over GUARDED_BY(mu) = 0;
  // ContentDigest of what the service holds, or will once what was handed over is sent;
  // empty when unknown (a file made here, or never fetched).
  std::string base GUARDED_BY(mu);
  bool base_is_data GUARDED_BY(mu) = false;  // `base` is still to be taken from `data`, the service's copy
  // When `data` last took the service's copy; cleared by any change made here since.
  std::optional<std::chrono::steady_clock::time_point> fetched_at GUARDED_BY(mu);
  std::uint64_t changes GUARDED_BY(mu) = 0;        // changes made here to the content, counted
  std::uint64_t reported_size GUARDED_BY(mu) = 0;  // the size last answered to the kernel
  // Pages of a shared map written back since the last upload was queued: the next flush
  // of any handle sends them.
  bool written_back GUARDED_BY(mu) = false;
  unsigned fetches GUARDED_BY(mu) = 0;       // fetches on the wire
  bool ahead_queued GUARDED_BY(mu) = false;  // queued for the read-ahead and not started yet
  frontend::CondVar fetch_done;
  unsigned opens GUARDED_BY(mu) = 0;  // handles not yet released
  // Lost its name (removed, or replaced by a rename): like an unlinked inode it lives on
  // for its open handles, and nothing written to it reaches any path.
  bool detached GUARDED_BY(mu) = false;
  unsigned moving GUARDED_BY(mu) = 0;  // renames on their way: what is sent meanwhile goes to the new path
  bool unsent GUARDED_BY(mu) = false;  // a change was kept back while detached or moving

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
  bool contentFreshLocked() REQUIRES(mu);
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
  void noteLocalChangeLocked() REQUIRES(mu);
  // A large content (on disk) nobody needs now: the file is closed and its saves are on
  // the service. FS keeps a bounded number of these for reading while offline.
  bool idleLargeLocked() const REQUIRES(mu);
  void dropLargeContentLocked() REQUIRES(mu);  // the next reader fetches it again
  std::string baseLocked() REQUIRES(mu);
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

}  // namespace mountfs
