#include "mountfs/queue/work_queue.h"

#include <algorithm>
#include <map>
#include <set>

#include "frontend/log.h"
#include "frontend/mutex.h"
#include "frontend/platform.h"
#include "mountfs/base/interrupt.h"

namespace mountfs {

bool Ticket::done() const {
  frontend::MutexLock guard(mu_);
  return done_;
}

bool Ticket::failed() const {
  frontend::MutexLock guard(mu_);
  return done_ && fate_ != Fate::kSent;
}

Fate Ticket::fate() const {
  frontend::MutexLock guard(mu_);
  return fate_;
}

void Ticket::Wait() const {
  frontend::MutexLock guard(mu_);
  cv_.Wait(guard, [&]() REQUIRES(mu_) { return done_; });
}

bool Ticket::WaitUnlessInterrupted() const {
  frontend::MutexLock guard(mu_);
  return mountfs::WaitUnlessInterrupted(guard, cv_, [&]() REQUIRES(mu_) { return done_; });
}

void Ticket::Finish(Fate fate) {
  {
    frontend::MutexLock guard(mu_);
    if (done_) return;
    done_ = true;
    fate_ = fate;
  }
  cv_.NotifyAll();
}

struct WorkQueue::Entry {
  std::uint64_t seq = 0;
  WorkRequest request;
  std::shared_ptr<Ticket> ticket;
  bool in_flight = false;
  std::chrono::steady_clock::time_point due{};  // until then it may wait for others of its batch
  std::chrono::steady_clock::time_point latest{};  // `due` never passes this
  bool hurried = false;                         // somebody waits for it: no more gathering
};

WorkQueue::WorkQueue(QueueTiming timing) : timing_(std::move(timing)) {
  if (!timing_.now) timing_.now = [] { return std::chrono::steady_clock::now(); };
  if (!timing_.notify) timing_.notify = [](const std::string& message) { frontend::NotifyDesktop(message); };
}

WorkQueue::~WorkQueue() {
  {
    frontend::MutexLock guard(mu_);
    stopping_ = true;
  }
  work_.NotifyAll();
  changed_.NotifyAll();
  for (auto& worker : workers_) worker.join();
}

WorkQueue& WorkQueue::Process() {
  // Never destroyed: workers may still be inside a request when the process exits.
  static WorkQueue* queue = new WorkQueue();
  return *queue;
}

bool WorkQueue::Related(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  if (shorter.empty()) return true;  // the root is above everything
  if (longer.compare(0, shorter.size(), shorter) != 0) return false;
  return longer.size() == shorter.size() || longer[shorter.size()] == '/';
}

std::shared_ptr<Ticket> WorkQueue::Collector(WorkRequest request) {
  logging::Debug("Collector Started " + request.what + " " + request.path);
  auto entry = std::make_shared<Entry>();
  entry->request = std::move(request);
  entry->ticket = std::make_shared<Ticket>();
  const auto now = std::chrono::steady_clock::now();
  entry->latest = now + timing_.gather_at_most;
  entry->due = std::min(now + timing_.gather, entry->latest);
  bool quiet = false;
  {
    frontend::MutexLock guard(mu_);
    changed_.Wait(guard, [&]() REQUIRES(mu_) { return entries_.size() < kCapacity || stopping_; });
    entry->seq = next_seq_++;
    const WorkRequest& added = entry->request;
    bool hurried = false;
    std::size_t of_its_batch = 1;  // not in flight, this one included
    std::size_t batch_bytes = added.path.size();
    // A request of another kind on a related path waits behind what gathers there (`rm f`
    // and then a new `f`): that need not wait out the gathering.
    if (batched_ > 0) {
      for (const auto& queued : entries_) {
        if (queued->in_flight || queued->request.batch.empty()) continue;
        if (queued->request.batch == added.batch) {
          ++of_its_batch;
          batch_bytes += queued->request.path.size();
          // More are coming: the batch waits for them, within each one's own limit.
          queued->due = std::min(queued->latest, std::max(queued->due, entry->due));
          continue;
        }
        if (!queued->hurried &&
            (touches(*queued, added.path) || (!added.also.empty() && touches(*queued, added.also)))) {
          queued->hurried = true;
          hurried = true;
        }
      }
    }
    // One more removal gathering behind others changes no worker's next step while a
    // worker already waits to look again before its time is up: a loop of `rm` would
    // otherwise wake a worker to look the whole queue over at every removal.
    quiet = !hurried && !added.batch.empty() && added.send_batch && of_its_batch < kMaxBatch &&
            batch_bytes < kMaxBatchBytes && timed_wake_ && *timed_wake_ <= entry->due;
    if (!entry->request.batch.empty()) ++batched_;
    entries_.push_back(entry);
  }
  if (!quiet) work_.NotifyOne();  // one new request frees at most one worker's next step
  logging::Debug("Work request queued");
  return entry->ticket;
}

void WorkQueue::StartDispatcher(int workers) {
  frontend::MutexLock guard(mu_);
  if (started_) return;
  started_ = true;
  for (int i = 1; i <= workers; ++i) {
    logging::Debug("Starting worker " + std::to_string(i));
    workers_.emplace_back([this] { workerLoop(); });
  }
}

namespace {
// A request its caller holds back is kept at once, never sent; true when it was.
bool KeptUnsent(const WorkRequest& request, Ticket& ticket) {
  if (!request.on_kept || !request.hold || !request.hold()) return false;
  logging::Info("Keeping " + request.what + " " + request.path + " for later, unsent: an older change waits");
  ticket.Finish(request.on_kept());
  return true;
}

enum class Relation { kNone, kCovered, kAbove };
// How `path` relates to the paths of `seen`: kCovered when one of them is the path or
// a folder above it, kAbove when one lies below it.
Relation relationTo(const std::set<std::string>& seen, const std::string& path) {
  if (seen.empty()) return Relation::kNone;
  if (seen.count("") || seen.count(path)) return Relation::kCovered;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (seen.count(path.substr(0, slash))) return Relation::kCovered;
  }
  if (path.empty()) return Relation::kAbove;
  const std::string below = path + "/";
  const auto it = seen.lower_bound(below);
  return it != seen.end() && it->compare(0, below.size(), below) == 0 ? Relation::kAbove : Relation::kNone;
}
}  // namespace

bool WorkQueue::touches(const Entry& entry, const std::string& path) {
  return Related(entry.request.path, path) || (!entry.request.also.empty() && Related(entry.request.also, path));
}

bool WorkQueue::gatheringLocked(const Entry& entry, std::chrono::steady_clock::time_point now) const {
  return !entry.hurried && !entry.request.batch.empty() && entry.request.send_batch && now < entry.due;
}

std::shared_ptr<WorkQueue::Entry> WorkQueue::nextLocked(std::optional<std::chrono::steady_clock::time_point>* wake) const {
  const auto now = std::chrono::steady_clock::now();
  // Entries not in flight per batch key, and their paths' bytes, counted once one is found
  // gathering: a full batch goes.
  std::optional<std::map<std::string, std::pair<std::size_t, std::size_t>>> waiting;
  // Paths of the earlier entries; a path covered by one already there adds nothing,
  // which keeps a long run of uploads into one new folder cheap to pass over.
  std::set<std::string> seen;
  for (const auto& entry : entries_) {
    const std::string& path = entry->request.path;
    const std::string& also = entry->request.also;
    const Relation relation = relationTo(seen, path);
    const Relation also_relation = also.empty() ? Relation::kNone : relationTo(seen, also);
    if (!entry->in_flight && relation == Relation::kNone && also_relation == Relation::kNone) {
      if (!gatheringLocked(*entry, now)) return entry;
      if (!waiting) {
        waiting.emplace();
        for (const auto& other : entries_) {
          if (other->in_flight || other->request.batch.empty()) continue;
          auto& [count, bytes] = (*waiting)[other->request.batch];
          ++count;
          bytes += other->request.path.size();
        }
      }
      const auto& [count, bytes] = (*waiting)[entry->request.batch];
      if (count >= kMaxBatch || bytes >= kMaxBatchBytes) return entry;
      // It still holds back what comes after it on its paths, as one in flight does.
      if (wake && (!*wake || entry->due < **wake)) *wake = entry->due;
    }
    if (relation != Relation::kCovered) seen.insert(path);
    if (!also.empty() && also_relation != Relation::kCovered) seen.insert(also);
  }
  return nullptr;
}

void WorkQueue::joinBatchLocked(std::vector<std::shared_ptr<Entry>>& group) const {
  const std::string& key = group.front()->request.batch;
  std::size_t bytes = group.front()->request.path.size();
  std::set<std::string> seen;
  for (const auto& entry : entries_) {
    if (group.size() >= kMaxBatch || bytes >= kMaxBatchBytes) break;
    const std::string& path = entry->request.path;
    const std::string& also = entry->request.also;
    const Relation relation = relationTo(seen, path);
    const Relation also_relation = also.empty() ? Relation::kNone : relationTo(seen, also);
    if (entry != group.front() && !entry->in_flight && entry->request.batch == key && relation == Relation::kNone &&
        also_relation == Relation::kNone) {
      if (bytes + path.size() > kMaxBatchBytes) break;  // the rest go in the next command
      entry->in_flight = true;
      group.push_back(entry);
      bytes += path.size();
    }
    if (relation != Relation::kCovered) seen.insert(path);
    if (!also.empty() && also_relation != Relation::kCovered) seen.insert(also);
  }
}

void WorkQueue::workerLoop() {
  frontend::MutexLock guard(mu_);
  while (true) {
    std::shared_ptr<Entry> next;
    while (!stopping_) {
      std::optional<std::chrono::steady_clock::time_point> wake;
      next = nextLocked(&wake);
      if (next) break;
      if (wake) {
        timed_wake_ = *wake;
        work_.WaitFor(guard, *wake - std::chrono::steady_clock::now());
      } else {
        work_.Wait(guard);
      }
      timed_wake_.reset();  // whoever set it may be this worker, awake now
    }
    if (stopping_) return;
    next->in_flight = true;
    std::vector<std::shared_ptr<Entry>> group{next};
    if (!next->request.batch.empty() && next->request.send_batch) {
      joinBatchLocked(group);
      // The one hurried may stand behind others of its batch: the command names them in queue order.
      std::sort(group.begin(), group.end(), [](const auto& x, const auto& y) { return x->seq < y->seq; });
    }
    // Wake one more worker only if another request is free to go too, or one gathers for
    // its batch and wants a worker to wait out its time: each one woken passes it on, so a
    // finished folder creation still starts all its uploads at once, without every idle
    // worker waking for every request.
    std::optional<std::chrono::steady_clock::time_point> wake;
    if (nextLocked(&wake) || wake) work_.NotifyOne();
    guard.Unlock();
    if (group.size() == 1) {
      run(*next);
    } else {
      runBatch(group);
    }
    guard.Lock();
    for (const auto& done : group) {
      if (!done->request.batch.empty()) --batched_;
      entries_.erase(std::find(entries_.begin(), entries_.end(), done));
    }
    changed_.NotifyAll();
  }
}

namespace {
bool retryable(const RemoteResult& result) {
  switch (result.failure) {
    case RemoteFailure::kTransport:
    case RemoteFailure::kHostNotFound:
      return true;
    case RemoteFailure::kStatus:
      return result.status >= 500 || result.status == 429 || result.status == 408;
    default:
      return false;
  }
}
}  // namespace

bool RefusedForGood(const RemoteResult& result) {
  if (result.failure != RemoteFailure::kStatus || result.status < 400 || result.status >= 500) return false;
  // A refused token is renewed, a forbidden one may be allowed again, the rest are a busy service.
  switch (result.status) {
    case 401:
    case 403:
    case 408:
    case 423:
    case 425:
    case 429:
      return false;
    default:
      return true;
  }
}

void WorkQueue::run(Entry& entry) {
  WorkRequest& request = entry.request;
  const auto start = timing_.now();
  auto backoff = timing_.first_backoff;
  std::string token = request.tokens ? request.tokens->CurrentToken() : std::string();
  bool renewed = false;
  while (true) {
    if (KeptUnsent(request, *entry.ticket)) return;
    std::uint64_t wakes = 0;  // a wake from now on ends the back-off after this attempt
    {
      frontend::MutexLock guard(mu_);
      wakes = wakes_;
    }
    const RemoteResult result = request.send(token);
    if (result.ok()) {
      if (request.on_sent) request.on_sent();
      entry.ticket->Finish(false);
      return;
    }
    if (result.failure == RemoteFailure::kNotAuthorized && !renewed && request.tokens) {
      renewed = true;
      token = request.tokens->RenewToken(token);
      continue;
    }
    bool stopping;
    {
      frontend::MutexLock guard(mu_);
      stopping = stopping_;
    }
    const bool refused = RefusedForGood(result) || (request.refusal_is_final && result.failure == RemoteFailure::kRefused);
    if (refused && request.on_refused) {
      logging::Error("The service refused to " + request.what + " " + request.path + ": " + result.detail);
      request.on_refused(result);
      entry.ticket->Finish(Fate::kFailed);
      return;
    }
    if (request.on_kept && (!retryable(result) || stopping || (request.divert && request.divert()) ||
                            timing_.now() + backoff - start > timing_.give_up_after)) {
      logging::Warning("Keeping " + request.what + " " + request.path + " for later: " + result.detail);
      entry.ticket->Finish(request.on_kept());
      return;
    }
    if (retryable(result) && !stopping && timing_.now() + backoff - start <= timing_.give_up_after) {
      logging::Warning("Retrying " + request.what + " " + request.path + " in " +
                       std::to_string(backoff.count()) + " ms: " + result.detail);
      if (timing_.sleep) {
        timing_.sleep(backoff);
      } else {
        frontend::MutexLock guard(mu_);
        changed_.WaitFor(guard, backoff, [&]() REQUIRES(mu_) { return stopping_ || wakes_ != wakes; });
      }
      if (request.on_kept && request.divert && request.divert()) {
        logging::Warning("Keeping " + request.what + " " + request.path + " for later: the link is down");
        entry.ticket->Finish(request.on_kept());
        return;
      }
      backoff = std::min(backoff * 2, timing_.max_backoff);
      if (request.tokens) token = request.tokens->CurrentToken();
      continue;
    }
    logging::Error("Could not " + request.what + " " + request.path + ": " + result.detail);
    if (!request.kept_on_failure)
      timing_.notify("Varnook could not save /app/" + request.path + " on the console (" + request.what +
                     " failed)");
    entry.ticket->Finish(true);
    return;
  }
}

void WorkQueue::runBatch(const std::vector<std::shared_ptr<Entry>>& all) {
  // One held back is kept at once, never sent along with the rest.
  std::vector<std::shared_ptr<Entry>> group;
  for (const auto& entry : all) {
    if (!KeptUnsent(entry->request, *entry->ticket)) group.push_back(entry);
  }
  if (group.empty()) return;
  if (group.size() == 1) return run(*group.front());
  const WorkRequest& first = group.front()->request;
  std::vector<std::string> paths;
  for (const auto& entry : group) paths.push_back(entry->request.path);
  const std::string token = first.tokens ? first.tokens->CurrentToken() : std::string();
  RemoteResult result = first.send_batch(token, paths);
  if (result.failure == RemoteFailure::kNotAuthorized && first.tokens)
    result = first.send_batch(first.tokens->RenewToken(token), paths);
  if (result.ok()) {
    for (const auto& entry : group) {
      if (entry->request.on_sent) entry->request.on_sent();
      entry->ticket->Finish(false);
    }
    return;
  }
  logging::Warning("Sending " + std::to_string(group.size()) + " of " + first.what + " one by one: " + result.detail);
  for (const auto& entry : group) run(*entry);
}

void WorkQueue::hurryLocked(const std::string& path) {
  for (const auto& entry : entries_) entry->hurried = entry->hurried || touches(*entry, path);
}

void WorkQueue::Hurry(const std::string& path) {
  {
    frontend::MutexLock guard(mu_);
    hurryLocked(path);
  }
  work_.NotifyOne();
}

bool WorkQueue::WaitForPath(const std::string& path) {
  frontend::MutexLock guard(mu_);
  hurryLocked(path);
  work_.NotifyOne();
  const std::uint64_t upto = next_seq_;
  return WaitUnlessInterrupted(guard, changed_, [&]() REQUIRES(mu_) {
    if (stopping_) return true;
    for (const auto& entry : entries_) {
      if (entry->seq < upto && touches(*entry, path)) return false;
    }
    return true;
  });
}

DrainReport WorkQueue::Drain(std::chrono::milliseconds timeout) {
  DrainReport report;
  frontend::MutexLock guard(mu_);
  for (const auto& entry : entries_) entry->hurried = true;
  work_.NotifyAll();
  report.drained = changed_.WaitFor(guard, timeout, [&]() REQUIRES(mu_) { return entries_.empty(); });
  for (const auto& entry : entries_) {
    report.unsent.push_back(entry->request.what + " " + entry->request.path);
    logging::Error("Not sent when the mount ended: " + entry->request.what + " " + entry->request.path);
  }
  return report;
}

void WorkQueue::WakeRetries() {
  {
    frontend::MutexLock guard(mu_);
    ++wakes_;
  }
  changed_.NotifyAll();
}

std::vector<std::shared_ptr<Ticket>> WorkQueue::Withdraw(const std::vector<std::shared_ptr<Ticket>>& tickets) {
  std::vector<std::shared_ptr<Ticket>> taken;
  {
    const std::set<std::shared_ptr<Ticket>> wanted(tickets.begin(), tickets.end());
    frontend::MutexLock guard(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto& e = *it;
      if (e->in_flight || !wanted.count(e->ticket)) {
        ++it;
        continue;
      }
      if (!e->request.batch.empty()) --batched_;
      taken.push_back(e->ticket);
      it = entries_.erase(it);
    }
  }
  if (taken.empty()) return taken;
  changed_.NotifyAll();
  work_.NotifyAll();  // what waited behind them may go now
  return taken;
}

std::size_t WorkQueue::Pending() {
  frontend::MutexLock guard(mu_);
  return entries_.size();
}

}  // namespace mountfs
