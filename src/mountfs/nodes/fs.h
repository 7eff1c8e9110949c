#pragma once
// The mount of one console (FS): its tree of nodes, its link state, and the changes
// handed over to the service in the order they were made.
//
// Lock order: replay_mu_, then order_mu_ or renew_mu_, then FS::lock (kTree). A node's
// work may take FS::lock, then release it, then take a file's mu (or the reverse), never
// both at once, and neither across a remote call. The queue's, the journal's and a
// node's times lock come after all of these; the checker holds the code to this order.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frontend/error.h"
#include "frontend/mutex.h"
#include "mountfs/base/node_error.h"
#include "mountfs/nodes/dir.h"
#include "mountfs/nodes/file.h"
#include "mountfs/nodes/node.h"
#include "mountfs/nodes/operation.h"
#include "mountfs/queue/read_ahead.h"
#include "mountfs/queue/work_queue.h"
#include "mountfs/remote/remote.h"

namespace mountfs {

class Journal;

// What the read-ahead fetches for a reader going through a folder: the next files of
// the listing, each no larger than this.
inline constexpr std::size_t kReadAheadFiles = 32;
inline constexpr std::uint64_t kReadAheadMaxSize = 1 << 20;
// How many levels of folders below the one a walker lists are listed ahead of it.
inline constexpr unsigned kListAheadLevels = 5;
// Large contents of closed files stay on disk, for reading while offline, up to these
// totals; the least recently used go first. Each holds a descriptor.
inline constexpr std::uint64_t kKeptLargeBytes = std::uint64_t{2} << 30;
inline constexpr std::size_t kKeptLargeFiles = 64;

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
  // file are handed over in the order their bytes were taken; when it answers false nothing
  // is handed over (null). The ticket ends kSent once the service accepted it, kKept while
  // it waits recorded, kFailed when refused for good.
  std::shared_ptr<Ticket> Submit(Operation operation, const std::function<bool(Operation&)>& fill = nullptr);
  void AppendOperation(Operation operation) { Submit(std::move(operation)); }
  // Whether a change of these paths would be recorded rather than sent now.
  bool RecordsChangesOf(const std::string& path, const std::string& other = "");
  // The names in folder `dir` that changes handed over and not yet through (recorded, or
  // queued) take away (a removal, a move from there) or bring (a creation, a save, a move
  // to there), the newest change of a name deciding. A listing from the service shows the
  // names as they were before these. The caller holds `lock`.
  struct PendingNames {
    std::set<std::string> going, coming;
  };
  PendingNames PendingNamesInLocked(const std::string& dir) const REQUIRES(kTree);
  // Whether the newest change of `path` on its way is its creation as a folder: until it is
  // through, the service knows nothing of what is in it that this mount does not.
  bool FolderCreationOnItsWay(const std::string& path);
  // Where the service holds what is at `path` here: its old path while a move of it (or of
  // a folder above it) is still on its way.
  std::string ServicePathOf(const std::string& path);
  std::vector<Operation> WaitListSnapshot();
  // Replays the recorded operations through the queue and waits for the service's
  // answers; what finally fails goes back in its original place.
  void OnlineSync();
  // A clean end of the mount: replays the record if `answers` (the service answers now),
  // then drains the queue within `limit`. What the queue kept for later meanwhile (a request
  // refused while the token could not be renewed) is replayed once more within that limit.
  DrainReport EndOfMount(const std::function<bool()>& answers, std::chrono::milliseconds limit);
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
  // empty), and the folders below them, `levels` levels down in all: a walker of the tree
  // lists them next.
  void ListAhead(const std::shared_ptr<Dir>& dir, const std::string& after, unsigned levels = kListAheadLevels);
  // Lists ahead `dir` itself, unless fresh, and the folders below it: `levels` levels in all.
  void ListAheadFolder(const std::shared_ptr<Dir>& dir, unsigned levels = kListAheadLevels);
  // `file` was closed and its saves are on the service: its large content stays on disk
  // while it is among the most recently used within kKeptLargeBytes and kKeptLargeFiles.
  void KeepLargeContent(const std::shared_ptr<File>& file);
  void SetKeptLargeLimitsForTesting(std::uint64_t bytes, std::size_t files) {
    frontend::MutexLock guard(kept_mu_);
    kept_limit_bytes_ = bytes;
    kept_limit_files_ = files;
  }
  // Ends the read-ahead for good: the kernel is gone and nobody reads any more.
  void StopReadAhead() { read_ahead_.Stop(); }
  std::chrono::steady_clock::time_point Now() const { return now_(); }
  // The wall-clock time that goes with Now(); it moves with the clock set for tests.
  WallTime WallNow() const { return wall_base_ + std::chrono::duration_cast<WallTime::duration>(now_() - steady_base_); }
  // When the mount started: the time of every node nobody has changed.
  WallTime MountedAt() const { return mounted_at_; }

  // Runs `call` with the current token; after a 401 renews (once for many callers) and calls again.
  // A token another caller renewed may have been revoked since its exchange: refused too, it
  // is renewed once more, by an exchange of this call's own.
  template <class Call>
  auto WithToken(Call&& call) {
    std::string used = CurrentToken();
    auto result = call(used);
    for (int renewals = 0; result.failure == RemoteFailure::kNotAuthorized && renewals < 2; ++renewals) {
      std::string renewed = RenewToken(used);
      const bool changed = renewed != used;
      if (renewals > 0 && !changed) break;  // nothing newer to try
      used = std::move(renewed);
      result = call(used);
      if (!changed) break;  // the renewal failed, or gave the same token back
    }
    return result;
  }

  const std::string container;
  const std::string mountpoint;
  // The tree's lock: taken through TreeLock, known to the checker as kTree (node.h).
  frontend::Mutex lock;
  std::string token GUARDED_BY(kTree);
  std::string state GUARDED_BY(kTree) = kStateOnline;
  std::vector<Operation> WaitList GUARDED_BY(kTree);
  frontend::CondVar listing_done;  // with lock: a listing ahead ended

 private:
  // Claims the folders of `first` (each with its levels) that are not fresh and lists them
  // ahead, each level below as soon as the one above is listed.
  void listAheadFrom(std::vector<std::pair<std::shared_ptr<Dir>, unsigned>> first);

  Remote& remote_;
  TokenRenewer renew_;
  WorkQueue& queue_;
  frontend::Mutex renew_mu_ ACQUIRED_BEFORE(kTree);  // one renewal at a time; never inside `lock`
  std::uint64_t failed_renewals_ GUARDED_BY(kTree) = 0;
  Clock now_;
  WallTime wall_base_, mounted_at_;
  std::chrono::steady_clock::time_point steady_base_;
  Notifier notify_;
  Journal* journal_ = nullptr;
  // Handing changes over is one step at a time, the replay's too: taken before `lock`.
  frontend::Mutex order_mu_ ACQUIRED_BEFORE(kTree);
  std::uint64_t next_seq_ GUARDED_BY(kTree) = 0;
  std::map<std::uint64_t, Operation> queued_ GUARDED_BY(kTree);  // handed to the queue, not yet ended
  // Where a replay sent the saves of a path (itself, or its conflict copy), for the changes of
  // that path handed over before it found out (seq below `before`): made over the version
  // saved here, they follow it there, in this replay or a later one should the link go
  // down meanwhile. Kept while such a change is still on its way.
  // A conflict copy is also in the journal (its record's id), for a later mount to follow.
  struct ReplayedTo {
    std::string to;
    std::uint64_t before = 0;
    std::uint64_t journal_id = 0;
  };
  std::map<std::string, ReplayedTo> replayed_to_ GUARDED_BY(kTree);
  // Where the change `seq` of `path` goes, when a replay decided it for that path: else empty.
  std::string replayedToLocked(const std::string& path, std::uint64_t seq) const REQUIRES(kTree);
  // Conflict copies named by this mount: their names carry only the second, and a second
  // conflict of a file in that second must not write over the first one's copy.
  std::set<std::string> conflict_copies_ GUARDED_BY(kTree);
  std::string newConflictCopyLocked(const std::string& path) REQUIRES(kTree);
  // Forgets where saves went for the paths no change recorded or queued needs it for any more;
  // the journal records of those to confirm are added to `confirm`.
  void forgetReplayedToLocked(std::vector<std::uint64_t>& confirm) REQUIRES(kTree);
  void forgetReplayedTo();  // the same, confirming those records at once
  void confirmAll(const std::vector<std::uint64_t>& ids);
  // After a replayed move of folder `from` to `to`: each file in it whose saved version went
  // beside a change made in the console meanwhile is put back in order, the console's
  // version at its old path and the one saved here at its new path.
  RemoteResult leaveConsoleVersionsBehind(const std::string& bearer, std::uint64_t seq, const std::string& from,
                                          const std::string& to);
  bool recordsLocked(const std::string& path, const std::string& other) const REQUIRES(kTree);
  void insertRecordedLocked(Operation op) REQUIRES(kTree);  // in its place by seq
  std::shared_ptr<Ticket> queueLocked(Operation& op, bool replay) REQUIRES(order_mu_);
  Fate settle(std::uint64_t seq, Fate fate, const std::string& why = "");
  void divertQueued();  // the link is found offline: what is queued moves to the record
  // A queued change that failed moves to the record if the link is "offline" now; its fate then.
  std::optional<Fate> recordIfOffline(std::uint64_t seq);
  // The queued change `seq`, not sent, goes to the record in its place, in the same step
  // that takes it from the queued ones, so that no replay and no direct change finds it in
  // neither; what is queued behind it on related paths waits for it there, marked in that
  // step too (a replay taking the record meanwhile would otherwise have its own changes
  // held back). With `newer_saves_go`, saves and removals of its own file queued right behind
  // it (before anything else is held back) still go: once through, they supersede it. False
  // when it is not queued.
  bool keepRecordedLocked(std::uint64_t seq, bool newer_saves_go, std::uint64_t& journal_id) REQUIRES(kTree);
  // A kept change's fate: kKept once its journal entry is on disk (or no journal is kept).
  Fate keptFate(std::uint64_t journal_id);
  // Marks what is queued behind the change `seq` (now recorded) on related `paths`: each
  // is held back, recorded at its turn without being sent ahead of it; but saves and
  // removals of the path `saves_go`, if given, up to the first one held back.
  void recordQueuedBehindLocked(std::uint64_t seq, std::vector<std::string> paths, std::string saves_go)
      REQUIRES(kTree);
  std::set<std::uint64_t> held_back_ GUARDED_BY(kTree);
  // Changes a replay took that a newer confirmed save of their path made pointless: taken
  // from `queued_` and confirmed, and not sent when their turn comes.
  std::set<std::uint64_t> superseded_ GUARDED_BY(kTree);
  void dropped(const Operation& op);  // no longer unconfirmed: gone through, refused or superseded
  void report(const std::string& line);
  // One replay at a time (the monitor's, the end of the mount's); taken first.
  frontend::Mutex replay_mu_ ACQUIRED_BEFORE(order_mu_);
  std::shared_ptr<Dir> root_;
  // Held while the pre-fetch starts, and while a test waits for it; nothing is locked
  // under it, and the pre-fetch thread never takes it.
  frontend::Mutex prefetch_mu_;
  bool prefetch_started_ GUARDED_BY(prefetch_mu_) = false;
  bool prefetch_enabled_ = true;  // set by tests before the mount starts
  std::atomic<bool> stopping_{false};
  std::thread prefetch_;  // started under prefetch_mu_; joined there, or by the destructor
  std::atomic<bool> read_ahead_enabled_{true};
  ReadAhead read_ahead_;
  // Taken alone: a file's mu is never held with it.
  frontend::Mutex kept_mu_;
  std::list<std::pair<std::weak_ptr<File>, std::uint64_t>> kept_ GUARDED_BY(kept_mu_);  // most recent first, with sizes
  std::uint64_t kept_bytes_ GUARDED_BY(kept_mu_) = 0;
  std::uint64_t kept_limit_bytes_ GUARDED_BY(kept_mu_) = kKeptLargeBytes;
  std::size_t kept_limit_files_ GUARDED_BY(kept_mu_) = kKeptLargeFiles;
};

}  // namespace mountfs
