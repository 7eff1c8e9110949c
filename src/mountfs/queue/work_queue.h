#pragma once
// The process-wide queue of the filesystem's background requests (folder
// creations, uploads, creations of empty files). Requests go out in parallel on a
// pool of workers, but never two requests of related paths at once (the same path,
// or one path a folder above the other), and those in the order they were queued.
// A direct request on a path waits with WaitForPath for what was queued before it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frontend/mutex.h"
#include "mountfs/remote/remote.h"

namespace mountfs {

// Where a request's token comes from, and the one-at-a-time renewal after a 401.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual std::string CurrentToken() = 0;
  // Renews unless another caller already replaced `stale`; returns the token to resend with.
  virtual std::string RenewToken(const std::string& stale) = 0;
};

// How a queued request ended.
enum class Fate {
  kSent,    // the service accepted it
  kKept,    // not sent, and kept (synced in the recovery journal) for a later attempt
  kFailed,  // not sent and not kept: refused for good, or nowhere to keep it
};

// The fate of one queued request, for those that wait on it (fsync).
class Ticket {
 public:
  bool done() const;
  bool failed() const;  // done, and not accepted by the service (kept or failed)
  Fate fate() const;    // once done
  void Wait() const;
  bool WaitUnlessInterrupted() const;  // false: the kernel request waiting was interrupted
  // Internal: called once by whoever ends the request.
  void Finish(bool failed) { Finish(failed ? Fate::kFailed : Fate::kSent); }
  void Finish(Fate fate);

 private:
  mutable frontend::Mutex mu_;  // a leaf
  mutable frontend::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Fate fate_ GUARDED_BY(mu_) = Fate::kSent;
};

struct WorkRequest {
  std::string path{};             // the path the request changes, relative to /app
  std::string what{};             // for logs and the notification, e.g. "upload"
  TokenSource* tokens = nullptr;  // must outlive the request
  std::function<RemoteResult(const std::string& token)> send{};  // makes the request once
  bool kept_on_failure = false;  // the caller keeps it for a later attempt: no desktop message
  std::function<void()> on_sent{};  // called once the service has accepted it
  // Set by a caller that keeps what is not sent: checked before every retry, and when it
  // says so the request stops retrying and is kept; `on_kept` is also called in place of
  // giving up after the retry window. Its answer is the ticket's fate.
  std::function<bool()> divert{};
  std::function<Fate()> on_kept{};
  // Set by a caller that keeps what is not sent: asked once before every attempt, and when
  // it says so the request is not sent at all but kept at once (`on_kept`), its ticket
  // ending with that fate. For a change that must wait behind an older one kept for later.
  std::function<bool()> hold{};
  // A refusal that retrying cannot cure (a 4xx but an expired token or a busy service).
  std::function<void(const RemoteResult&)> on_refused{};
  std::string also{};  // a second path it changes (a move's destination), if any
  // Requests with the same non-empty key that are free to go at once may go out together,
  // as one `send_batch` of their paths in queue order. When that fails, each is sent on
  // its own, so what failed and how is each one's own. Such a request waits up to
  // QueueTiming::gather for others of its key to join, unless somebody waits for it.
  std::string batch{};
  std::function<RemoteResult(const std::string& token, const std::vector<std::string>& paths)> send_batch{};
  // What a console command printed refusing it is final (for a removal: it will not do).
  bool refusal_is_final = false;
};

// An answer that no retry and no renewal can turn into success.
bool RefusedForGood(const RemoteResult& result);

struct QueueTiming {
  std::chrono::milliseconds first_backoff{500};
  std::chrono::milliseconds max_backoff{30000};
  std::chrono::milliseconds give_up_after{5 * 60 * 1000};
  // Seams for tests: how a worker waits between attempts, what time it is, and how
  // a final failure is shown on the desktop.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(const std::string& message)> notify;
  // How long a request with a batch key may wait for others of its key (a loop of `rm`
  // hands its removals over one process at a time): each console command costs the
  // service far more than a path more on its line. Each one that joins gives the batch
  // `gather` more, but no request waits longer than `gather_at_most` since it was queued.
  // Cut short by a full batch, a waiter on a related path (WaitForPath, Hurry, Drain) or a
  // related request of another kind. Real time: it only ever shortens.
  std::chrono::milliseconds gather{250};
  std::chrono::milliseconds gather_at_most{1000};
};

struct DrainReport {
  bool drained = true;
  std::vector<std::string> unsent;  // "<what> <path>" of each request left
};

class WorkQueue {
 public:
  static constexpr std::size_t kCapacity = 10000;
  // Paths in one batch (one command line), and their bytes: the line stays well inside
  // what one argument of a program may hold.
  static constexpr std::size_t kMaxBatch = 1000;
  static constexpr std::size_t kMaxBatchBytes = 64 * 1024;

  explicit WorkQueue(QueueTiming timing = {});
  ~WorkQueue();  // stops the workers; what is still queued is dropped
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  static WorkQueue& Process();  // the program's one queue

  // Queues a request (waits while the queue is full) and returns its ticket.
  std::shared_ptr<Ticket> Collector(WorkRequest request);
  // Starts `workers` worker threads; once per queue.
  void StartDispatcher(int workers);
  // Waits until every request queued so far that touches `path`, a folder above it
  // or a path below it has been sent or has finally failed. False when the kernel
  // request waiting was interrupted first.
  bool WaitForPath(const std::string& path);
  // Requests that touch `path`, a folder above it or a path below it stop gathering for
  // their batch and go as soon as they are free to: somebody waits for them.
  void Hurry(const std::string& path);
  // Waits, at most `timeout`, until nothing is queued or in flight; logs what is left.
  DrainReport Drain(std::chrono::milliseconds timeout);
  std::size_t Pending();  // queued plus in flight
  // Requests waiting to retry look at their `divert` now instead of at their next attempt:
  // the link was found down, and nobody should wait out a back-off for that.
  void WakeRetries();
  // Takes the requests of `tickets` out of the queue, all in one step, but those in flight;
  // returns the ones it took, whose tickets are left for the caller to finish. Taken one
  // by one, a request queued behind one just taken could start before its own turn came.
  std::vector<std::shared_ptr<Ticket>> Withdraw(const std::vector<std::shared_ptr<Ticket>>& tickets);

  // Whether one of the two paths is the other or a folder above it.
  static bool Related(const std::string& a, const std::string& b);

 private:
  struct Entry;
  void workerLoop();
  void run(Entry& entry);
  void runBatch(const std::vector<std::shared_ptr<Entry>>& group);
  // Adds to `group` (its first entry just taken) the entries free to go that share its batch key.
  void joinBatchLocked(std::vector<std::shared_ptr<Entry>>& group) const REQUIRES(mu_);
  // The first entry free to go, or null; `wake` gets the time the first entry still
  // gathering for its batch may go, if any.
  std::shared_ptr<Entry> nextLocked(std::optional<std::chrono::steady_clock::time_point>* wake = nullptr) const
      REQUIRES(mu_);
  // May still wait for others of its batch at `now`.
  bool gatheringLocked(const Entry& entry, std::chrono::steady_clock::time_point now) const REQUIRES(mu_);
  void hurryLocked(const std::string& path) REQUIRES(mu_);
  static bool touches(const Entry& entry, const std::string& path);  // its path or its `also` is related

  QueueTiming timing_;
  // Taken under FS::lock when a change is handed over; never held while a request
  // runs, nor while a ticket's mu is taken.
  frontend::Mutex mu_;
  frontend::CondVar work_;     // workers: a request may be free to go
  frontend::CondVar changed_;  // waiters: a request finished, or room in the queue
  // Queued and in flight, in queue order; an entry's in_flight too.
  std::deque<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  std::uint64_t wakes_ GUARDED_BY(mu_) = 0;  // WakeRetries calls so far
  std::size_t batched_ GUARDED_BY(mu_) = 0;  // entries with a batch key
  // Set while a worker waits to look at the queue again at this time (a request gathering
  // for its batch may go then); cleared as any waiting worker wakes.
  std::optional<std::chrono::steady_clock::time_point> timed_wake_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;  // started under mu_, joined by the destructor alone
};

}  // namespace mountfs
