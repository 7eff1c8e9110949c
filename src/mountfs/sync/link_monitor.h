#pragma once
// The mount's watch over the link to the service: a status probe every period, a
// confirming probe before any change of side, and the replay of what was recorded
// while the link was down once it is confirmed up.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "frontend/error.h"
#include "frontend/mutex.h"
#include "net/http.h"

namespace mountfs {

class FS;

struct MonitorPeriods {
  std::chrono::milliseconds period{30000};
  std::chrono::milliseconds confirm{10000};
  // How long the probe that follows a request left unanswered may take before it too
  // counts as unanswered (the probe's own limit is longer).
  std::chrono::milliseconds answer{5000};
};
MonitorPeriods CurrentMonitorPeriods();
// Test-only: shortens the periods of monitors started afterwards in this process.
void SetMonitorPeriodsForTesting(std::chrono::milliseconds period, std::chrono::milliseconds confirm,
                                 std::chrono::milliseconds answer = std::chrono::milliseconds(5000));

// What a status probe found: an answer (no error), or why there was none.
struct ProbeOutcome {
  Error error;                                        // empty: the service answered
  net::FailureKind failure = net::FailureKind::None;  // the kind, when the request got no answer
};

// Whether a probe's failure means the service is out of reach: no connection, or no
// answer in time. A name that does not resolve, or any answer, says nothing about the link.
bool OutOfReach(const ProbeOutcome& outcome);

// Asks the service for the console's status.
using StatusProbe = std::function<ProbeOutcome()>;
// Waits the given time; false when the monitor is being stopped meanwhile.
using MonitorWait = std::function<bool(std::chrono::milliseconds)>;

// One monitor cycle: probes, moves the state of `fs` and replays when it is "online":
// through `replay` when given (which may return before the replay ends), else at once.
void MonitorCycle(FS& fs, const StatusProbe& probe, const MonitorWait& wait, std::chrono::milliseconds confirm,
                  const std::function<void()>& replay = nullptr);

// What a request to the service that got no answer in time tells: it counts as a failed
// probe, and `probe` confirms at once. Nothing changes while the state is "offline".
void UnansweredCycle(FS& fs, const StatusProbe& probe);

// When the cycle after one due at `due` runs, if the clock reads `now` when it ends:
// the next period boundary after now, so that cycles falling due meanwhile merge into one.
std::chrono::steady_clock::time_point NextCycleAt(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::milliseconds period);

class LinkMonitor {
 public:
  LinkMonitor(FS& fs, StatusProbe probe, MonitorPeriods periods = CurrentMonitorPeriods());
  ~LinkMonitor();  // stops and joins
  LinkMonitor(const LinkMonitor&) = delete;
  LinkMonitor& operator=(const LinkMonitor&) = delete;

  // The first cycle one period from now; `replay_now` first replays what is recorded.
  void Start(bool replay_now = false);
  // Stops the cycles; `join` waits for a cycle in progress (a replay can wait on the queue).
  void Stop(bool join = true);
  // A request to the service got no answer in time: the monitor looks at the link now,
  // between its cycles. Any thread; returns at once.
  void NoteUnanswered();

 private:
  bool waitFor(std::chrono::milliseconds d);
  bool waitUntil(std::chrono::steady_clock::time_point t);
  bool waitForCycle(std::chrono::steady_clock::time_point due);
  void loop();
  // Starts the replay on a thread of its own unless one is still running: the cycles go
  // on meanwhile, so a link lost during a replay is found, and the rest of it recorded.
  void startReplay();
  // The probe, given at most `periods_.answer`; one still on its way is waited for, not repeated.
  ProbeOutcome probeWithinAnswer();

  FS& fs_;
  StatusProbe probe_;
  MonitorPeriods periods_;
  frontend::Mutex mu_;  // a leaf: a cycle runs outside it
  frontend::CondVar stop_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool replay_now_ = false;                  // set by Start before the thread starts, read by the thread
  bool unanswered_ GUARDED_BY(mu_) = false;  // a request got no answer since the monitor last looked
  std::thread thread_;  // started by Start, joined by Stop: the owner's calls, one at a time
  // Started by the monitor's thread only; joined there, or by Stop once that thread ended.
  std::thread replay_thread_;
  std::atomic<bool> replaying_{false};
  struct Probing;
  std::shared_ptr<Probing> probing_;  // the last windowed probe (monitor thread only)
  std::thread probe_thread_;
};

}  // namespace mountfs
