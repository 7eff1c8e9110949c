/*
 * Watches the link from one background thread that sleeps until the next cycle is due, until a
 * request is reported unanswered, or until it is told to stop. A due cycle probes the service and
 * moves the state of `FS` up or down, with a second probe after a pause while that state is a soft
 * one; an unanswered report counts as the first failure and is confirmed without the pause. Once
 * the state is online and changes are recorded, a replay starts on a thread of its own. The stop
 * and unanswered flags are shared under `mu_`, while probes, state changes and replays run without
 * it.
 */
#include "mountfs/sync/link_monitor.h"

#include <atomic>

#include "frontend/log.h"
#include "frontend/mutex.h"
#include "mountfs/nodes/fs.h"

namespace mountfs {
namespace {

// Copied into a monitor when it is constructed with default periods, so a later change does not
// reach one that already exists.
std::atomic<long long> period_ms{30000};
std::atomic<long long> confirm_ms{10000};
std::atomic<long long> answer_ms{5000};

// Logs the change of state a cycle made, if any.
struct Announce {
  FS& fs;
  const std::string before;
  // Runs on every way out of a cycle, including the early returns when the wait is cut short by a
  // stop.
  ~Announce() {
    if (const std::string now = fs.State(); now != before) logging::Info("Link to the service: " + now);
  }
};

}  // namespace

MonitorPeriods CurrentMonitorPeriods() {
  return {std::chrono::milliseconds(period_ms.load()), std::chrono::milliseconds(confirm_ms.load()),
          std::chrono::milliseconds(answer_ms.load())};
}

void SetMonitorPeriodsForTesting(std::chrono::milliseconds period, std::chrono::milliseconds confirm,
                                 std::chrono::milliseconds answer) {
  period_ms = period.count();
  confirm_ms = confirm.count();
  answer_ms = answer.count();
}

bool OutOfReach(const ProbeOutcome& outcome) {
  switch (outcome.failure) {
    case net::FailureKind::ConnectTimeout:
    case net::FailureKind::HeadersTimeout:
    case net::FailureKind::ConnectionRefused:
    case net::FailureKind::NetworkUnreachable:
    case net::FailureKind::TlsHandshakeTimeout:
      return true;
    case net::FailureKind::None:
    case net::FailureKind::HostNotFound:
    case net::FailureKind::Other:
      break;
  }
  return false;
}

void MonitorCycle(FS& fs, const StatusProbe& probe, const MonitorWait& wait, std::chrono::milliseconds confirm,
                  const std::function<void()>& replay) {
  logging::Debug("Ping console " + fs.container + " through the service's API");
  Announce announce{fs, fs.State()};
  const ProbeOutcome first = probe();
  if (OutOfReach(first)) {
    fs.StateDown();
    if (fs.State() == kStateOfflineSoft) {
      if (!wait(confirm)) return;
      if (OutOfReach(probe())) fs.StateDown();
    }
  } else if (!first.error.empty()) {
    // The service failed in a way that says nothing about the link, so the state stays as it was.
    logging::Debug("Ping " + first.error);
  } else {
    fs.StateUp();
    if (fs.State() == kStateOnlineSoft) {
      if (!wait(confirm)) return;
      const ProbeOutcome second = probe();
      if (second.error.empty()) {
        fs.StateUp();
      } else if (OutOfReach(second)) {
        fs.StateDown();
      }
    }
  }
  // Checked in every cycle that gets this far, not only after a change of state, so changes
  // recorded while the link is up get another try too.
  if (fs.State() == kStateOnline && !fs.WaitListSnapshot().empty()) {
    if (replay) {
      replay();
    } else {
      fs.OnlineSync();
    }
  }
}

void UnansweredCycle(FS& fs, const StatusProbe& probe) {
  Announce announce{fs, fs.State()};
  if (announce.before == kStateOffline) return;
  logging::Info("A request to the service got no answer in time; probing the link now");
  fs.StateDown();
  if (fs.State() == kStateOfflineSoft && OutOfReach(probe())) fs.StateDown();
}

std::chrono::steady_clock::time_point NextCycleAt(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::milliseconds period) {
  auto next = due + period;
  // Example: due at 0 s, period 30 s, now 95 s: next starts at 30, (95 - 30) / 30 + 1 = 3 periods
  // are added, and the result is 120 s. A boundary equal to now is skipped as well. The period
  // must not be zero, since it divides.
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

LinkMonitor::LinkMonitor(FS& fs, StatusProbe probe, MonitorPeriods periods)
    : fs_(fs), probe_(std::move(probe)), periods_(periods) {}

struct LinkMonitor::Probing {
  frontend::Mutex mu;  // a leaf
  frontend::CondVar answered;
  bool done GUARDED_BY(mu) = false;
  ProbeOutcome result GUARDED_BY(mu);
};

LinkMonitor::~LinkMonitor() { Stop(); }

void LinkMonitor::NoteUnanswered() {
  {
    frontend::MutexLock guard(mu_);
    // Set under the mutex so that a waiter about to sleep cannot miss it. The notification also
    // wakes a confirm pause, which goes back to waiting because its condition looks at `stopping_`
    // only.
    unanswered_ = true;
  }
  stop_cv_.NotifyAll();
}

ProbeOutcome LinkMonitor::probeWithinAnswer() {
  bool running = false;
  if (probing_) {
    frontend::MutexLock guard(probing_->mu);
    running = !probing_->done;
  }
  if (!running) {
    // The last probe is done, so this join is short; assigning to a thread that is still joinable
    // would end the process.
    if (probe_thread_.joinable()) probe_thread_.join();
    probing_ = std::make_shared<Probing>();
    // The thread holds its own share of the result and its own copy of the probe, so it can go on
    // after the caller has given up waiting.
    probe_thread_ = std::thread([probing = probing_, probe = probe_] {
      ProbeOutcome result = probe();
      {
        frontend::MutexLock guard(probing->mu);
        probing->result = std::move(result);
        probing->done = true;
      }
      probing->answered.NotifyAll();
    });
  }
  frontend::MutexLock guard(probing_->mu);
  if (!probing_->answered.WaitFor(guard, periods_.answer,
                                  [&]() REQUIRES(probing_->mu) { return probing_->done; }))
    return {std::string(net::FailureKindText(net::FailureKind::HeadersTimeout)), net::FailureKind::HeadersTimeout};
  return probing_->result;
}

void LinkMonitor::Start(bool replay_now) {
  frontend::MutexLock guard(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  replay_now_ = replay_now;
  thread_ = std::thread([this] { loop(); });
}

void LinkMonitor::Stop(bool join) {
  {
    frontend::MutexLock guard(mu_);
    stopping_ = true;
  }
  stop_cv_.NotifyAll();
  if (!join) return;
  // The monitor's thread goes first because it is the one that starts the other two. It cannot
  // join itself, and then the replay thread is left alone as well.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (probe_thread_.joinable()) probe_thread_.join();
  if (replay_thread_.joinable() && !thread_.joinable()) replay_thread_.join();
}

void LinkMonitor::startReplay() {
  if (replaying_.load()) return;
  if (replay_thread_.joinable()) replay_thread_.join();
  // Set before the thread exists, so the next cycle cannot start a second replay; cleared as its
  // last step, so the join above is brief.
  replaying_ = true;
  replay_thread_ = std::thread([this] {
    fs_.OnlineSync();
    replaying_ = false;
  });
}

bool LinkMonitor::waitUntil(std::chrono::steady_clock::time_point t) {
  frontend::MutexLock guard(mu_);
  return !stop_cv_.WaitUntil(guard, t, [this]() REQUIRES(mu_) { return stopping_; });
}

// Between cycles, an unanswered request ends the wait early.
bool LinkMonitor::waitForCycle(std::chrono::steady_clock::time_point due) {
  frontend::MutexLock guard(mu_);
  stop_cv_.WaitUntil(guard, due, [this]() REQUIRES(mu_) { return stopping_ || unanswered_; });
  return !stopping_;
}

bool LinkMonitor::waitFor(std::chrono::milliseconds d) { return waitUntil(std::chrono::steady_clock::now() + d); }

void LinkMonitor::loop() {
  if (replay_now_ && !fs_.WaitListSnapshot().empty()) startReplay();
  auto due = std::chrono::steady_clock::now() + periods_.period;
  while (waitForCycle(due)) {
    bool unanswered = false;
    {
      frontend::MutexLock guard(mu_);
      unanswered = unanswered_;
    }
    if (unanswered && std::chrono::steady_clock::now() < due) {
      UnansweredCycle(fs_, [this] { return probeWithinAnswer(); });
      // Requests left unanswered meanwhile are the same evidence, not more.
      frontend::MutexLock guard(mu_);
      // Cleared after the probe, and `due` is left alone, so extra looks do not push back the
      // regular cycle.
      unanswered_ = false;
      continue;
    }
    {
      frontend::MutexLock guard(mu_);
      // Cleared before the cycle, so a request left unanswered during it still ends the next wait
      // early.
      unanswered_ = false;  // the cycle due now looks anyway
    }
    MonitorCycle(fs_, probe_, [this](std::chrono::milliseconds d) { return waitFor(d); }, periods_.confirm,
                 [this] { startReplay(); });
    due = NextCycleAt(due, std::chrono::steady_clock::now(), periods_.period);
  }
}

}  // namespace mountfs
