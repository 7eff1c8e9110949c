// A service that stops answering: a kernel request's caller can interrupt every wait
// on it, and requests left unanswered make the link monitor look at the link at once.
#include <atomic>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "mountfs/base/interrupt.h"
#include "mountfs/nodes/fs.h"
#include "mountfs/remote/http_remote.h"
#include "mountfs/sync/link_monitor.h"
#include "mountfs_fake_remote.h"
#include "support/mount_fixture.h"
#include "support/scripted_server.h"

namespace {

using mountfs::Dir;
using mountfs::File;
using mountfs::NodeError;
using mountfs_test::Harness;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Runs `call` as a kernel request would, and interrupts it once it has had time to block.
template <class Call>
NodeError RunInterrupted(Call call) {
  // The interruption is shared by both threads and must outlive the request; the join before the
  // return sees to that and makes `result` readable here. A call that ignored the interruption
  // would hang in the join, since the callers release the service only afterwards.
  mountfs::Interruption interruption;
  NodeError result = NodeError::kOk;
  std::thread request([&] {
    mountfs::InterruptScope scope(interruption);
    result = call();
  });
  std::this_thread::sleep_for(50ms);
  interruption.Raise();
  request.join();
  return result;
}

TEST(MountfsInterrupt, EveryWaitOnTheServiceEndsWhenTheCallerIsInterrupted) {
  struct Case {
    const char* name;
    const char* held;  // the path whose requests the service leaves unanswered
    std::function<NodeError(Harness&, const std::shared_ptr<Dir>&)> call;
  } cases[] = {
      {"listing", "",
       [](Harness&, const std::shared_ptr<Dir>& root) {
         NodeError err = NodeError::kOk;
         EXPECT_TRUE(root->ReadDirAll(true, &err).empty());
         return err;
       }},
      {"lookup of a name not listed yet", "", [](Harness&, const std::shared_ptr<Dir>& root) { return root->Lookup("new").first; }},
      {"open for reading", "a.txt",
       [](Harness& h, const std::shared_ptr<Dir>& root) { return h.Get<File>(root, "a.txt")->OpenForReading().first; }},
      {"read", "a.txt",
       [](Harness& h, const std::shared_ptr<Dir>& root) {
         std::string out;
         return h.Get<File>(root, "a.txt")->Open(false)->Read(0, 10, out);
       }},
      {"write that fetches first", "a.txt",
       [](Harness& h, const std::shared_ptr<Dir>& root) { return h.Get<File>(root, "a.txt")->Open(false)->Write(1, "x"); }},
      {"truncation that keeps a part", "a.txt",
       [](Harness& h, const std::shared_ptr<Dir>& root) { return h.Get<File>(root, "a.txt")->Setattr(2); }},
      {"removal of a folder", "d", [](Harness&, const std::shared_ptr<Dir>& root) { return root->Remove("d", true); }},
      {"rename", "a.txt b.txt", [](Harness&, const std::shared_ptr<Dir>& root) { return root->Rename("a.txt", root, "b.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({"list", "read", "rm", "rmdir", "mv"});
    h.remote.files["a.txt"] = "alpha";
    h.remote.dirs.insert("d");
    auto root = h.fs.Root();
    root->ReadDirAll();
    // Without this step in time the listing made just before could answer some of the calls from
    // memory, and they would return without waiting.
    h.time.Advance(2s);  // nothing fetched or listed is fresh any more
    h.remote.Hold(c.held);
    EXPECT_EQ(RunInterrupted([&] { return c.call(h, root); }), NodeError::kInterrupted);
    h.remote.Release(c.held);
    // Nothing was changed here by the interrupted call.
    EXPECT_TRUE(root->GetNode("a.txt"));
    EXPECT_EQ(h.remote.files["a.txt"], "alpha");
  }
}

TEST(MountfsInterrupt, WaitsForQueuedUploadsEndToo) {
  Harness h({"list", "read", "upload", "rm"});
  h.remote.files["a.txt"] = "alpha";
  auto root = h.fs.Root();
  root->ReadDirAll();
  auto handle = h.Get<File>(root, "a.txt")->Open(false);
  ASSERT_EQ(handle->Write(0, "ALPHA"), NodeError::kOk);
  // Held after the write, since a write may itself fetch the file and would then block here.
  h.remote.Hold("a.txt");
  // fsync waits for the upload; a removal does not wait at all: it is queued behind it.
  EXPECT_EQ(RunInterrupted([&] { return handle->Fsync(); }), NodeError::kInterrupted);
  // The removal returns while the upload is still held. Were it to overtake the upload, the upload
  // would put the file back, which the count at the end would show.
  EXPECT_EQ(root->Remove("a.txt", false), NodeError::kOk);
  h.remote.Release("a.txt");
  // The upload itself was never the caller's to interrupt, and a later fsync still awaits it.
  EXPECT_EQ(handle->Fsync(), NodeError::kOk);
  h.Settle();
  EXPECT_EQ(h.remote.files.count("a.txt"), 0u);  // removed after the upload, not before
}

// Builds a probe that failed with the given kind. A default ProbeOutcome stands for the opposite,
// a probe that got its answer.
mountfs::ProbeOutcome NoAnswer(net::FailureKind kind) { return {std::string(net::FailureKindText(kind)), kind}; }

// Writes the state directly under the file system's lock, so a test can start from a state without
// going through the steps that lead there.
void SetState(mountfs::FS& fs, const std::string& state) {
  std::lock_guard<frontend::Mutex> guard(fs.lock);
  fs.state = state;
}

// Starting online, the unanswered request alone is worth a step to offline-soft; the probe then
// decides whether it goes on to offline. A probe that is answered, or that fails with
// HostNotFound, does not confirm the loss, so the state stays at offline-soft. From offline-soft
// the request itself is the second failure and no probe is made.
TEST(MountfsUnanswered, ARequestLeftUnansweredCountsAsAFailedProbeConfirmedAtOnce) {
  struct Case {
    const char* from;
    std::deque<mountfs::ProbeOutcome> answers;
    const char* to;
    int probes;
  } cases[] = {
      {"online", {NoAnswer(net::FailureKind::HeadersTimeout)}, "offline", 1},
      {"online", {NoAnswer(net::FailureKind::ConnectionRefused)}, "offline", 1},
      {"online", {mountfs::ProbeOutcome{}}, "offline-soft", 1},
      {"online", {NoAnswer(net::FailureKind::HostNotFound)}, "offline-soft", 1},
      {"online-soft", {NoAnswer(net::FailureKind::ConnectTimeout)}, "offline", 1},
      {"offline-soft", {}, "offline", 0},  // a second piece of evidence
      {"offline", {}, "offline", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    Harness h({});
    SetState(h.fs, c.from);
    std::deque<mountfs::ProbeOutcome> answers = c.answers;
    int probes = 0;
    mountfs::UnansweredCycle(h.fs, [&]() -> mountfs::ProbeOutcome {
      // Answers are taken in order from a copy. Where the list is empty a probe must not happen,
      // because front() on an empty deque is undefined.
      ++probes;
      mountfs::ProbeOutcome next = answers.front();
      answers.pop_front();
      return next;
    });
    EXPECT_EQ(h.fs.State(), c.to);
    EXPECT_EQ(probes, c.probes);
  }
}

TEST(MountfsUnanswered, TheMonitorGoesOfflineWithinItsAnswerWindowWhenTheProbeHangsToo) {
  Harness h({});
  // Declared outside the inner block so that they outlive the monitor, whose probe uses them by
  // reference.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> probes{0};
  {
    // Cycles an hour apart: only the unanswered request makes the monitor look.
    mountfs::LinkMonitor monitor(h.fs,
                                 [&]() -> mountfs::ProbeOutcome {
                                   ++probes;
                                   std::unique_lock<std::mutex> guard(mu);
                                   cv.wait(guard, [&] { return release; });
                                   return {};
                                 },
                                 {1h, 1h, 100ms});
    monitor.Start();
    monitor.NoteUnanswered();
    // `release` is still false here, so the probe cannot have returned: the state changes because
    // the 100 ms window ran out, not because of an answer.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return h.fs.State() == mountfs::kStateOffline; }, 5s)) << h.fs.State();
    monitor.NoteUnanswered();  // offline already: no probe more
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probes, 1);
    {
      std::lock_guard<std::mutex> guard(mu);
      release = true;
    }
    cv.notify_all();
  }
}

TEST(MountfsUnanswered, TheRemoteTellsOfTimeOutsButNotOfInterruptions) {
  testsupport::ScriptedServer silent([](const std::string&) { return testsupport::ScriptedAnswer{"", true}; });
  mountfs::HttpRemote remote(silent.url(), "c1", "test");
  std::atomic<int> told{0};
  remote.SetOnUnanswered([&] { ++told; });
  // Shortens the wait so that the silent server soon leads to a transport failure; the call below
  // has no InterruptScope, so it is left to end by timing out.
  mountfs::SetRemoteStallLimitForTesting(300ms);
  EXPECT_EQ(remote.ListFiles("t", "").failure, mountfs::RemoteFailure::kTransport);
  EXPECT_EQ(told, 1);

  // With the ordinary limit back, the second request is left to the interruption, and later tests
  // get their usual limit.
  mountfs::SetRemoteStallLimitForTesting(mountfs::kRemoteStallLimit);
  mountfs::Interruption interruption;
  mountfs::RemoteResult interrupted;
  std::thread request([&] {
    mountfs::InterruptScope scope(interruption);
    interrupted = remote.ReadFile("t", "a.txt");
  });
  std::this_thread::sleep_for(100ms);
  interruption.Raise();
  request.join();
  EXPECT_EQ(interrupted.failure, mountfs::RemoteFailure::kInterrupted);
  // Still 1, from the time-out: a caller that gave up says nothing about the link.
  EXPECT_EQ(told, 1);
}

}  // namespace
