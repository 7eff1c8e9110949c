// The mount without a link: the monitor's state steps, recording while "offline",
// the replay once the link is back, reads from memory and the pre-fetch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "mountfs/nodes/fs.h"
#include "mountfs/sync/link_monitor.h"
#include "mountfs_fake_remote.h"

namespace {

using mountfs::Dir;
using mountfs::File;
using mountfs::NodeError;
using mountfs::ProbeOutcome;
using net::FailureKind;
using mountfs_test::Harness;
using mountfs_test::RemoteFailure;
using std::chrono::milliseconds;

// A probe answered (with an error text, or none), or one whose request got no answer.
ProbeOutcome Says(const Error& error = "") { return {error}; }
ProbeOutcome NoAnswer(FailureKind kind) { return {std::string(net::FailureKindText(kind)), kind}; }

// Answers the status probe from a script and records every confirming wait.
struct ScriptedLink {
  std::deque<ProbeOutcome> answers;
  std::vector<long> waits;
  int probes = 0;
  mountfs::StatusProbe Probe() {
    return [this]() -> ProbeOutcome {
      ++probes;
      if (answers.empty()) return Says();
      ProbeOutcome next = answers.front();
      answers.pop_front();
      return next;
    };
  }
  mountfs::MonitorWait Wait() {
    return [this](milliseconds d) {
      waits.push_back(static_cast<long>(d.count()));
      return true;
    };
  }
  void Cycle(mountfs::FS& fs) { mountfs::MonitorCycle(fs, Probe(), Wait(), milliseconds(10000)); }
};

void SetState(mountfs::FS& fs, const std::string& state) {
  std::lock_guard<frontend::Mutex> guard(fs.lock);
  fs.state = state;
}

TEST(MountfsMonitor, OneCycleMovesTheStateByItsProbes) {
  const ProbeOutcome refused = NoAnswer(FailureKind::ConnectionRefused);
  struct Case {
    const char* from;
    std::deque<ProbeOutcome> answers;
    const char* to;
    int probes;
  } cases[] = {
      {"online", {refused, NoAnswer(FailureKind::ConnectTimeout)}, "offline", 2},
      {"online", {NoAnswer(FailureKind::HeadersTimeout), Says()}, "offline-soft", 2},
      {"online", {NoAnswer(FailureKind::NetworkUnreachable), NoAnswer(FailureKind::HostNotFound)}, "offline-soft", 2},
      {"offline-soft", {NoAnswer(FailureKind::TlsHandshakeTimeout)}, "offline", 1},
      {"offline", {refused}, "offline", 1},
      {"offline", {Says(), Says()}, "online", 2},
      {"offline", {Says(), refused}, "offline-soft", 2},
      {"offline", {Says(), Says("Not Authorized")}, "online-soft", 2},
      {"offline-soft", {Says(), Says()}, "online", 2},
      {"online-soft", {Says()}, "online", 1},
      {"online", {Says()}, "online", 1},
      // Only a request that got no answer, for want of a link, means "out of reach";
      // an error in the same words does not.
      {"online", {NoAnswer(FailureKind::HostNotFound)}, "online", 1},
      {"offline", {NoAnswer(FailureKind::HostNotFound)}, "offline", 1},
      {"online", {NoAnswer(FailureKind::Other)}, "online", 1},
      {"online", {Says("Connection Refused")}, "online", 1},
      {"online", {Says("Not Authorized")}, "online", 1},
  };
  for (const auto& c : cases) {
    Harness h({});
    SetState(h.fs, c.from);
    ScriptedLink link;
    link.answers = c.answers;
    link.Cycle(h.fs);
    EXPECT_EQ(h.fs.State(), c.to) << c.from << " " << c.answers.front().error;
    EXPECT_EQ(link.probes, c.probes) << c.from << " " << c.answers.front().error;
    // Each second probe comes one confirming period after the first.
    EXPECT_EQ(link.waits, std::vector<long>(c.probes - 1, 10000)) << c.from;
  }
}

TEST(MountfsMonitor, CyclesThatFallDueDuringALongOneMergeIntoOne) {
  using TP = std::chrono::steady_clock::time_point;
  const milliseconds period(30000);
  struct Case {
    long due, now, next;
  } cases[] = {
      {30000, 30010, 60000},   // a quick cycle: the next one a period later
      {30000, 59999, 60000},
      {30000, 60000, 90000},   // ended right at the next boundary: that one is merged
      {30000, 125000, 150000}, // three boundaries passed: one cycle at the next
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mountfs::NextCycleAt(TP(milliseconds(c.due)), TP(milliseconds(c.now)), period), TP(milliseconds(c.next)))
        << c.now;
  }
}

TEST(MountfsMonitor, StartsAfterOnePeriodAndStopsPromptly) {
  using Clock = std::chrono::steady_clock;
  {
    // The first probe comes one period after the start, not at once.
    Harness h({});
    std::atomic<bool> probed{false};
    Clock::time_point first_probe{};
    const auto started = Clock::now();
    mountfs::LinkMonitor monitor(h.fs,
                                 [&] {
                                   if (!probed.exchange(true)) first_probe = Clock::now();
                                   return NoAnswer(FailureKind::ConnectionRefused);
                                 },
                                 {milliseconds(150), milliseconds(5)});
    monitor.Start();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (h.fs.State() != mountfs::kStateOffline && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(2));
    monitor.Stop();
    ASSERT_EQ(h.fs.State(), mountfs::kStateOffline);
    EXPECT_GE(first_probe - started, milliseconds(150));
  }
  {
    // Stopping does not wait out the period it is in.
    Harness h({});
    std::atomic<int> probes{0};
    mountfs::LinkMonitor monitor(h.fs, [&] { return ++probes, NoAnswer(FailureKind::ConnectionRefused); },
                                 {milliseconds(60000), milliseconds(60000)});
    monitor.Start();
    const auto stopping = Clock::now();
    monitor.Stop();
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(5));
    EXPECT_EQ(probes.load(), 0);
  }
}

// A mount whose root was listed online and which then lost the link.
struct Offline : Harness {
  explicit Offline(std::set<std::string> allowed = {"list", "read", "mkdir", "upload", "rm", "rmdir", "touch"})
      : Harness(std::move(allowed)) {
    remote.dirs = {"old"};
    remote.files = {{"b.txt", "bee"}, {"kept.txt", "kept"}, {"empty.txt", ""}, {"pic.png", "PNG"}, {"old/x", "x"}};
    remote.mimes = {{"pic.png", "image/png"}};
    fs.SetNotifierForTesting([this](const std::string& m) {
      std::lock_guard<std::mutex> guard(notes_mu);
      (m == mountfs::kSyncedMessage ? notes : reports).push_back(m);
    });
    fs.EnablePrefetchForTesting(true);
    root = fs.Root();
    root->ReadDirAll();
    fs.WaitForPrefetchForTesting();
    SetState(fs, mountfs::kStateOffline);
    remote.ClearLog();
  }
  void Save(const std::shared_ptr<File>& file, const std::string& content) {
    auto handle = file->Open(true);
    ASSERT_EQ(handle->Write(0, content), NodeError::kOk);
    ASSERT_EQ(handle->Flush(), NodeError::kOk);
    handle->Release();
  }
  std::string ReadAll(const std::shared_ptr<File>& file, NodeError* error = nullptr) {
    auto handle = file->Open(false);
    std::string out;
    const NodeError got = handle->Read(0, 1 << 20, out);
    if (error) *error = got;
    return out;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& op : fs.WaitListSnapshot()) out.push_back(op.name + " " + op.source);
    return out;
  }
  std::shared_ptr<Dir> root;
  std::mutex notes_mu;
  std::vector<std::string> notes;
  std::vector<std::string> reports;  // every other notification: refusals, conflict copies
};

TEST(MountfsOffline, ChangesAreRecordedInOrderAndReplayedOnceTheLinkIsBack) {
  Offline h;
  ASSERT_EQ(h.root->Mkdir("x").first, NodeError::kOk);
  auto created = h.root->Create("a.txt");
  ASSERT_EQ(created.handle->Write(0, "one"), NodeError::kOk);
  ASSERT_EQ(created.handle->Flush(), NodeError::kOk);
  created.handle->Release();
  h.Save(created.file, "two!");
  h.Save(created.file, "3");
  ASSERT_EQ(h.root->Remove("b.txt", false), NodeError::kOk);
  auto touched = h.root->Create("t.txt");
  ASSERT_EQ(touched.handle->Flush(), NodeError::kOk);
  touched.handle->Release();
  ASSERT_EQ(h.root->Lookup("old").first, NodeError::kOk);
  EXPECT_EQ(h.root->Remove("old", true), NodeError::kNotEmpty);  // its listed child is still known
  EXPECT_TRUE(h.remote.Calls().empty());
  EXPECT_EQ(h.Names(), (std::vector<std::string>{"mkdir x", "upload a.txt", "upload a.txt", "upload a.txt", "rm b.txt",
                                                 "touch t.txt"}));

  ScriptedLink link;
  link.Cycle(h.fs);  // "online-soft", confirmed "online", replayed in the same cycle
  EXPECT_EQ(h.fs.State(), "online");
  EXPECT_TRUE(h.fs.WaitListSnapshot().empty());
  // Unrelated paths may go out side by side; one path's saves go in the order made.
  auto calls = h.remote.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"mkdir x", "rm b.txt", "touch t.txt", "upload a.txt", "upload a.txt",
                                             "upload a.txt"}));
  EXPECT_EQ(h.remote.files["a.txt"], "3");
  EXPECT_EQ(h.remote.files.count("b.txt"), 0u);
  EXPECT_EQ(h.remote.files.count("t.txt"), 1u);
  EXPECT_EQ(h.remote.dirs.count("x"), 1u);
  EXPECT_EQ(h.notes, std::vector<std::string>{"Your files were succesfully synced"});

  link.Cycle(h.fs);  // nothing left: no second notification
  EXPECT_EQ(h.notes.size(), 1u);
}

TEST(MountfsOffline, AFailedReplayStaysInItsPlaceAndIsTriedNextCycle) {
  Offline h;
  h.Save(h.Get<File>(h.root, "kept.txt"), "new");
  ASSERT_EQ(h.root->Remove("b.txt", false), NodeError::kOk);
  ASSERT_EQ(h.root->Mkdir("y").first, NodeError::kOk);
  h.remote.FailNext("upload", "kept.txt", {{RemoteFailure::kStatus, 403, "Forbidden"}});
  SetState(h.fs, mountfs::kStateOnline);
  ScriptedLink link;
  link.Cycle(h.fs);
  // Nothing else was held back; the refused upload waits in its original place.
  EXPECT_EQ(h.remote.files["kept.txt"], "kept");
  EXPECT_EQ(h.remote.files.count("b.txt"), 0u);
  EXPECT_EQ(h.remote.dirs.count("y"), 1u);
  EXPECT_EQ(h.Names(), std::vector<std::string>{"upload kept.txt"});
  EXPECT_TRUE(h.notes.empty());
  EXPECT_TRUE(h.time.notes.empty());  // kept for later: no "could not save" message

  // Recorded meanwhile: goes after the kept one.
  SetState(h.fs, mountfs::kStateOffline);
  ASSERT_EQ(h.root->Remove("empty.txt", false), NodeError::kOk);
  EXPECT_EQ(h.Names(), (std::vector<std::string>{"upload kept.txt", "rm empty.txt"}));
  SetState(h.fs, mountfs::kStateOnline);
  link.Cycle(h.fs);
  EXPECT_EQ(h.remote.files["kept.txt"], "new");
  EXPECT_TRUE(h.Names().empty());
  EXPECT_EQ(h.notes, std::vector<std::string>{"Your files were succesfully synced"});
}

TEST(MountfsOffline, AFolderWithRecordedCreationsInItIsNotEmptyBeforeTheReplay) {
  Offline h;
  auto [made, folder] = h.root->Mkdir("n");
  ASSERT_EQ(made, NodeError::kOk);
  ASSERT_EQ(folder->Mkdir("sub").first, NodeError::kOk);
  // Found online; the replay comes with the monitor's next step. The service has no "n" yet.
  SetState(h.fs, mountfs::kStateOnline);
  EXPECT_EQ(h.root->Remove("n", true), NodeError::kNotEmpty);
  EXPECT_EQ(h.Names(), (std::vector<std::string>{"mkdir n", "mkdir sub"}));
}

TEST(MountfsOffline, ARemovalOfWhatTheServiceNoLongerHasIsDone) {
  Offline h;
  ASSERT_EQ(h.root->Remove("b.txt", false), NodeError::kOk);
  h.remote.files.erase("b.txt");
  SetState(h.fs, mountfs::kStateOnline);
  ScriptedLink link;
  link.Cycle(h.fs);
  EXPECT_TRUE(h.Names().empty());
  EXPECT_EQ(h.notes.size(), 1u);
}

TEST(MountfsOffline, ListingAndReadingAnswerFromMemoryAndNeverGuess) {
  Offline h;
  std::string names;
  for (const auto& e : h.root->ReadDirAll()) names += e.name + " ";
  EXPECT_EQ(names, "b.txt empty.txt kept.txt old pic.png ");

  NodeError error = NodeError::kOk;
  EXPECT_EQ(h.ReadAll(h.Get<File>(h.root, "kept.txt"), &error), "kept");  // pre-fetched
  EXPECT_EQ(error, NodeError::kOk);
  EXPECT_EQ(h.ReadAll(h.Get<File>(h.root, "empty.txt"), &error), "");  // listed empty
  EXPECT_EQ(error, NodeError::kOk);
  // Excluded from the pre-fetch: unknown, not empty.
  auto pic = h.Get<File>(h.root, "pic.png");
  h.ReadAll(pic, &error);
  EXPECT_EQ(error, NodeError::kIo);
  {
    auto handle = pic->Open(false);
    EXPECT_EQ(handle->Write(1, "x"), NodeError::kIo);  // would save a cut file over the real one
    handle->Release();
  }
  EXPECT_TRUE(h.Names().empty());
  h.Save(pic, "replaced");  // a whole new content is fine
  EXPECT_EQ(h.ReadAll(pic, &error), "replaced");
  EXPECT_EQ(error, NodeError::kOk);
  EXPECT_TRUE(h.remote.Calls().empty());
}

TEST(MountfsOffline, PrefetchStartsOnceAtTheFirstOnlineRootListing) {
  Harness h({"list", "read"});
  h.remote.dirs = {"d", "d/e"};
  h.remote.files = {{"d/e/deep.txt", "deep"}, {"top.txt", "t"}, {"lib.so", "ELF"}};
  h.remote.mimes = {{"lib.so", "application/octet-stream"}};
  h.fs.EnablePrefetchForTesting(true);
  auto root = h.fs.Root();
  SetState(h.fs, mountfs::kStateOffline);
  root->ReadDirAll();  // offline: nothing starts
  h.fs.WaitForPrefetchForTesting();
  EXPECT_TRUE(h.remote.Calls().empty());

  SetState(h.fs, mountfs::kStateOnline);
  root->ReadDirAll();
  h.fs.WaitForPrefetchForTesting();
  // Depth first, one request at a time, the excluded type never read.
  EXPECT_EQ(h.remote.Calls(),
            (std::vector<std::string>{"list ", "list d", "list d/e", "read d/e/deep.txt", "read top.txt"}));
  h.remote.ClearLog();
  h.time.Advance(std::chrono::seconds(2));
  root->ReadDirAll();
  h.fs.WaitForPrefetchForTesting();
  EXPECT_EQ(h.remote.Calls(), std::vector<std::string>{"list "});
}

TEST(MountfsOffline, ASaveMadeOnlineInTheGapBeforeTheReplayGoesBehindTheRecordedOnes) {
  Offline h;
  auto created = h.root->Create("n.txt");
  ASSERT_EQ(created.handle->Write(0, "offline save"), NodeError::kOk);
  ASSERT_EQ(created.handle->Flush(), NodeError::kOk);
  created.handle->Release();
  SetState(h.fs, mountfs::kStateOnline);  // found online; the replay has not run yet
  h.Save(created.file, "newest save");
  h.Settle();
  h.fs.OnlineSync();
  EXPECT_EQ(h.remote.files["n.txt"], "newest save");
  EXPECT_TRUE(h.Names().empty());
}

TEST(MountfsOffline, ASaveQueuedWhenTheServiceStopsAnsweringMovesToTheRecordOnceOffline) {
  Harness h({"list", "upload"});
  auto root = h.fs.Root();
  root->ReadDirAll();
  auto created = root->Create("f.txt");
  ASSERT_EQ(created.handle->Write(0, "saved in the blip"), NodeError::kOk);
  h.remote.FailNext("upload", "f.txt", std::vector<mountfs::RemoteResult>(100, {RemoteFailure::kTransport, 0, ""}));
  std::atomic<bool> once{false};
  // The monitor finds the link down while the upload waits to try again.
  h.time.on_sleep = [&] {
    if (once.exchange(true)) return;
    h.fs.StateDown();
    h.fs.StateDown();
  };
  ASSERT_EQ(created.handle->Flush(), NodeError::kOk);
  EXPECT_EQ(created.handle->Fsync(), NodeError::kOk);  // kept for the replay, not lost
  created.handle->Release();
  ASSERT_EQ(h.fs.State(), mountfs::kStateOffline);
  ASSERT_EQ(h.fs.WaitListSnapshot().size(), 1u);

  // The newest content is here: it lists and reads without asking the service.
  std::string names;
  for (const auto& e : root->ReadDirAll()) names += e.name + " ";
  EXPECT_EQ(names, "f.txt ");
  auto again = created.file->Open(false);
  std::string out;
  ASSERT_EQ(again->Read(0, 100, out), NodeError::kOk);
  EXPECT_EQ(out, "saved in the blip");
  again->Release();

  h.remote.ClearFailures();
  SetState(h.fs, mountfs::kStateOnline);
  h.fs.OnlineSync();
  EXPECT_EQ(h.remote.files["f.txt"], "saved in the blip");
  EXPECT_TRUE(h.fs.WaitListSnapshot().empty());
}

TEST(MountfsOffline, RenamesAreRecordedInOrderAndReplayedAsCreationsWhenTheSourceIsGone) {
  Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
  ASSERT_EQ(h.root->Lookup("old").first, NodeError::kOk);
  auto created = h.root->Create("new.txt");
  ASSERT_EQ(created.handle->Write(0, "made offline"), NodeError::kOk);
  ASSERT_EQ(created.handle->Flush(), NodeError::kOk);
  created.handle->Release();
  ASSERT_EQ(h.root->Rename("new.txt", h.root, "renamed.txt"), NodeError::kOk);
  ASSERT_EQ(h.root->Rename("kept.txt", h.root, "moved.txt"), NodeError::kOk);
  ASSERT_EQ(h.root->Rename("b.txt", h.root, "c.txt"), NodeError::kOk);
  ASSERT_EQ(h.root->Rename("old", h.root, "older"), NodeError::kOk);
  EXPECT_EQ(h.root->Rename("nosuch", h.root, "x"), NodeError::kNotFound);
  EXPECT_TRUE(h.remote.Calls().empty());
  EXPECT_EQ(h.Names(), (std::vector<std::string>{"upload new.txt", "mv new.txt", "mv kept.txt", "mv b.txt",
                                                 "mvdir old"}));
  EXPECT_EQ(h.ReadAll(h.Get<File>(h.root, "moved.txt")), "kept");

  h.remote.files.erase("b.txt");  // removed in the console meanwhile
  SetState(h.fs, mountfs::kStateOnline);
  h.fs.OnlineSync();
  EXPECT_TRUE(h.Names().empty());
  EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"c.txt", "bee"},
                                                                {"empty.txt", ""},
                                                                {"moved.txt", "kept"},
                                                                {"older/x", "x"},
                                                                {"pic.png", "PNG"},
                                                                {"renamed.txt", "made offline"}}));
  EXPECT_EQ(h.remote.dirs, std::set<std::string>{"older"});
  EXPECT_EQ(h.notes.size(), 1u);
}

// A listing taken from the service while recorded changes wait for the replay, and while
// the replay's removal and move are held on the service: it shows the mount's names, not
// the service's older ones.
TEST(MountfsOffline, AListingHidesWhatChangesOnTheirWayTakeAwayAndShowsWhatTheyBring) {
  Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
  ASSERT_EQ(h.root->Remove("b.txt", false), NodeError::kOk);
  ASSERT_EQ(h.root->Rename("kept.txt", h.root, "moved.txt"), NodeError::kOk);
  // A folder emptied and removed, and a file made under its name.
  ASSERT_EQ(h.Get<Dir>(h.root, "old")->Remove("x", false), NodeError::kOk);
  ASSERT_EQ(h.root->Remove("old", true), NodeError::kOk);
  h.Save(h.root->Create("old").file, "a file now");
  const std::map<std::string, bool> want{{"empty.txt", false}, {"moved.txt", false}, {"old", false}, {"pic.png", false}};
  const auto listed = [&] {
    h.time.Advance(std::chrono::seconds(2));  // the last listing is stale: asked again
    std::map<std::string, bool> names;
    for (const auto& e : h.root->ReadDirAll()) names[e.name] = e.is_dir;
    EXPECT_EQ(h.root->Lookup("b.txt").first, NodeError::kNotFound);
    EXPECT_EQ(h.root->Lookup("kept.txt").first, NodeError::kNotFound);
    EXPECT_TRUE(h.Get<File>(h.root, "old"));
    return names;
  };
  SetState(h.fs, mountfs::kStateOnline);
  EXPECT_EQ(listed(), want);  // the replay comes with the monitor's next cycle

  h.remote.Hold("b.txt");
  h.remote.Hold("kept.txt moved.txt");
  std::thread replay([&] { h.fs.OnlineSync(); });
  for (;;) {
    const auto calls = h.remote.Calls();
    if (std::count(calls.begin(), calls.end(), "rm b.txt") && std::count(calls.begin(), calls.end(), "mv kept.txt moved.txt"))
      break;
    std::this_thread::yield();
  }
  EXPECT_EQ(listed(), want);
  h.remote.Release("b.txt");
  h.remote.Release("kept.txt moved.txt");
  replay.join();
  EXPECT_EQ(listed(), want);
  EXPECT_EQ(h.remote.files["old"], "a file now");
}

// A folder moved offline is removed while the replay's move of it is still on the wire: the
// service does not show it at its new name yet, and what it holds there is not nothing.
TEST(MountfsOffline, AFolderWhoseMoveIsOnItsWayIsNotEmptyForWantOfAListing) {
  Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
  ASSERT_EQ(h.root->Rename("old", h.root, "new"), NodeError::kOk);
  h.remote.Hold("old new");
  SetState(h.fs, mountfs::kStateOnline);
  std::thread replay([&] { h.fs.OnlineSync(); });
  for (;;) {
    const auto calls = h.remote.Calls();
    if (std::count(calls.begin(), calls.end(), "mv old new")) break;
    std::this_thread::yield();
  }
  auto removal = std::async(std::launch::async, [&] { return h.root->Remove("new", true); });
  removal.wait_for(std::chrono::milliseconds(50));
  h.remote.Release("old new");
  EXPECT_EQ(removal.get(), NodeError::kNotEmpty);
  replay.join();
  h.Settle();
  EXPECT_EQ(h.remote.files.count("new/x"), 1u);
  EXPECT_EQ(h.remote.dirs, std::set<std::string>{"new"});
}

// Back online before the replay, a file moved offline (alone, or with its folder) reads
// from where the service still holds it.
TEST(MountfsOffline, AFileWhoseMoveIsNotReplayedYetReadsFromItsOldPath) {
  Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
  ASSERT_EQ(h.root->Rename("kept.txt", h.root, "moved.txt"), NodeError::kOk);
  ASSERT_EQ(h.root->Rename("old", h.root, "older"), NodeError::kOk);
  SetState(h.fs, mountfs::kStateOnline);
  h.time.Advance(std::chrono::seconds(2));  // what was fetched is no longer fresh: read again
  struct Case {
    std::shared_ptr<File> file;
    std::string from, want;
  };
  const std::vector<Case> cases{{h.Get<File>(h.root, "moved.txt"), "read kept.txt", "kept"},
                                {h.Get<File>(h.Get<Dir>(h.root, "older"), "x"), "read old/x", "x"}};
  for (const auto& c : cases) {
    h.remote.ClearLog();
    auto [opened, handle] = c.file->OpenForReading();
    ASSERT_EQ(opened, NodeError::kOk) << c.from;
    std::string out;
    EXPECT_EQ(handle->Read(0, 100, out), NodeError::kOk);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(h.remote.Calls(), std::vector<std::string>{c.from});
  }
}

// The replay's move fails as the link goes down again: the removal queued behind it goes
// back to the record with it, and is not sent ahead of it while the link is back.
TEST(MountfsOffline, AChangeQueuedBehindOneThatGoesBackToTheRecordGoesBackWithIt) {
  Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
  ASSERT_EQ(h.root->Rename("kept.txt", h.root, "moved.txt"), NodeError::kOk);
  ASSERT_EQ(h.root->Remove("moved.txt", false), NodeError::kOk);
  h.remote.FailNext("mv", "kept.txt moved.txt", {{RemoteFailure::kTransport, 0, "no answer"}});
  h.fs.OnlineSync();  // started as the link was found down again
  EXPECT_EQ(h.Names(), (std::vector<std::string>{"mv kept.txt", "rm moved.txt"}));
  const auto calls = h.remote.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "rm moved.txt"), 0);

  SetState(h.fs, mountfs::kStateOnline);
  h.fs.OnlineSync();
  EXPECT_TRUE(h.Names().empty());
  EXPECT_EQ(h.remote.files.count("kept.txt") + h.remote.files.count("moved.txt"), 0u);
}

TEST(MountfsOffline, AnOfflineSaveOverAFileChangedInTheConsoleGoesBesideIt) {
  Offline h;
  auto kept = h.Get<File>(h.root, "kept.txt");
  h.Save(kept, "mine");
  h.Save(kept, "mine, later");
  h.Save(h.Get<File>(h.root, "b.txt"), "b, mine");
  h.Save(h.Get<File>(h.root, "b.txt"), "b, mine, later");
  auto created = h.root->Create("fresh.txt");
  ASSERT_EQ(created.handle->Write(0, "new here"), NodeError::kOk);
  created.handle->Release();
  h.remote.files["kept.txt"] = "theirs";  // changed in the console meanwhile; b.txt is not:
  h.remote.files["b.txt"] = "b, mine";    // its first save arrived, and only the answer was lost
  h.remote.files["fresh.txt"] = "also made there";

  SetState(h.fs, mountfs::kStateOnline);
  h.fs.OnlineSync();
  EXPECT_EQ(h.remote.files["kept.txt"], "theirs");
  EXPECT_EQ(h.remote.files["b.txt"], "b, mine, later");
  EXPECT_EQ(h.remote.files["fresh.txt"], "new here");  // never had a known base: replayed as it was
  std::vector<std::string> copies;
  for (const auto& [path, content] : h.remote.files) {
    if (path.rfind("kept.txt.offline-", 0) == 0) copies.push_back(path + "=" + content);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].size(), std::string("kept.txt.offline-20260101-000000=mine, later").size()) << copies[0];
  EXPECT_NE(copies[0].find("=mine, later"), std::string::npos) << copies[0];
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_NE(h.reports[0].find(copies[0].substr(0, copies[0].find('='))), std::string::npos) << h.reports[0];
  EXPECT_TRUE(h.Names().empty());
}

// Two offline saves of one file, each over a change made in the console meanwhile, replayed
// within the same second: each keeps its own copy, the second does not write over the first.
TEST(MountfsOffline, TwoConflictsOfOneFileWithinASecondKeepBothCopies) {
  Offline h;
  auto kept = h.Get<File>(h.root, "kept.txt");
  h.Save(kept, "mine, first");
  h.remote.files["kept.txt"] = "theirs";
  SetState(h.fs, mountfs::kStateOnline);
  h.fs.OnlineSync();
  SetState(h.fs, mountfs::kStateOffline);
  h.Save(kept, "mine, second");
  h.remote.files["kept.txt"] = "theirs, again";
  SetState(h.fs, mountfs::kStateOnline);
  h.fs.OnlineSync();
  std::vector<std::string> copies;
  for (const auto& [path, content] : h.remote.files)
    if (path.rfind("kept.txt.offline-", 0) == 0) copies.push_back(content);
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"mine, first", "mine, second"}));
  EXPECT_EQ(h.remote.files["kept.txt"], "theirs, again");
  EXPECT_EQ(h.reports.size(), 2u);
}

TEST(MountfsOffline, ARemovalAfterASaveThatWentBesideAConsoleChangeKeepsTheConsolesVersion) {
  Offline h;
  h.Save(h.Get<File>(h.root, "kept.txt"), "mine");
  ASSERT_EQ(h.root->Remove("kept.txt", false), NodeError::kOk);
  h.remote.files["kept.txt"] = "theirs";  // changed in the console meanwhile

  SetState(h.fs, mountfs::kStateOnline);
  h.fs.OnlineSync();
  // The version saved here was removed here; the console's stays where it was.
  EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{
                                {"b.txt", "bee"}, {"empty.txt", ""}, {"kept.txt", "theirs"}, {"old/x", "x"}, {"pic.png", "PNG"}}));
  EXPECT_EQ(h.reports.size(), 1u);
  EXPECT_TRUE(h.Names().empty());
}

// The link goes down again right after the replay put the version saved here beside the
// console's: what was recorded after that save goes in the next replay, to the same place.
TEST(MountfsOffline, AChangeAfterASaveThatWentBesideAConsoleChangeFollowsItInALaterReplay) {
  struct Case {
    const char* name;
    std::function<void(Offline&)> after_save;
    std::map<std::string, std::string> files;  // but the conflict copies
    std::vector<std::string> copies;           // their contents
    std::size_t reports;
  } cases[] = {
      {"moved", [](Offline& h) { ASSERT_EQ(h.root->Rename("kept.txt", h.root, "g.txt"), NodeError::kOk); },
       {{"g.txt", "mine"}, {"kept.txt", "theirs"}}, {}, 2},
      {"removed", [](Offline& h) { ASSERT_EQ(h.root->Remove("kept.txt", false), NodeError::kOk); },
       {{"kept.txt", "theirs"}}, {}, 1},
      {"saved again", [](Offline& h) { h.Save(h.Get<File>(h.root, "kept.txt"), "mine, later"); },
       {{"kept.txt", "theirs"}}, {"mine, later"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
    h.Save(h.Get<File>(h.root, "kept.txt"), "mine");
    c.after_save(h);
    if (::testing::Test::HasFatalFailure()) return;
    h.remote.files["kept.txt"] = "theirs";  // changed in the console meanwhile
    h.remote.GoDownAfterTheConflictCopyOf("kept.txt");
    h.time.on_sleep = [&] { h.fs.StateDown(), h.fs.StateDown(); };
    SetState(h.fs, mountfs::kStateOnline);
    h.fs.OnlineSync();
    ASSERT_EQ(h.Names().size(), 1u);

    h.remote.down = false;
    SetState(h.fs, mountfs::kStateOnline);
    h.fs.OnlineSync();
    EXPECT_TRUE(h.Names().empty());
    std::map<std::string, std::string> files;
    std::vector<std::string> copies;
    for (const auto& [path, content] : h.remote.files) {
      if (path.rfind("kept.txt.offline-", 0) == 0) {
        copies.push_back(content);
      } else if (path == "g.txt" || path == "kept.txt") {
        files[path] = content;
      }
    }
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(copies, c.copies);
    EXPECT_EQ(h.reports.size(), c.reports);
  }
}

TEST(MountfsOffline, AFileSavedOverAConsoleChangeAndThenMovedEndsAtItsNewNameBesideTheConsolesVersion) {
  // The move is the user's, of the version saved here: the console's version was never
  // theirs to move, so it stays where it was.
  struct Case {
    const char* name;
    std::function<void(Offline&)> after_move;
    const char* moved;  // what ends at g.txt
  } cases[] = {
      {"saved, then moved", [](Offline&) {}, "mine"},
      {"saved, moved, saved again", [](Offline& h) { h.Save(h.Get<File>(h.root, "g.txt"), "mine, later"); },
       "mine, later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
    h.Save(h.Get<File>(h.root, "kept.txt"), "mine");
    ASSERT_EQ(h.root->Rename("kept.txt", h.root, "g.txt"), NodeError::kOk);
    c.after_move(h);
    h.remote.files["kept.txt"] = "theirs";  // changed in the console meanwhile

    SetState(h.fs, mountfs::kStateOnline);
    h.fs.OnlineSync();
    EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"b.txt", "bee"},
                                                                  {"empty.txt", ""},
                                                                  {"g.txt", c.moved},
                                                                  {"kept.txt", "theirs"},
                                                                  {"old/x", "x"},
                                                                  {"pic.png", "PNG"}}));
    // Both names are told: the conflict, and where the version saved here went.
    ASSERT_EQ(h.reports.size(), 2u);
    EXPECT_NE(h.reports[1].find("/app/g.txt"), std::string::npos) << h.reports[1];
    EXPECT_NE(h.reports[1].find("/app/kept.txt keeps the console's version"), std::string::npos) << h.reports[1];
    EXPECT_TRUE(h.Names().empty());
  }
}

TEST(MountfsOffline, AFolderMovedAfterASaveOverAConsoleChangeInItLeavesTheConsolesVersionBehind) {
  // As for a file moved itself: the folder's move carries the version saved here, and the
  // console's version stays at its old path, in the old folder.
  struct Case {
    const char* name;
    std::function<void(Offline&)> offline;  // after the save of old/x
    std::function<void(Offline&)> before_replay;
    std::map<std::string, std::string> moved;  // what ends in the moved folder
    const char* told;                          // where the last report says the saved version went
  } cases[] = {
      {"saved, then the folder moved",
       [](Offline& h) { ASSERT_EQ(h.root->Rename("old", h.root, "new"), NodeError::kOk); }, [](Offline&) {},
       {{"new/x", "mine"}}, "/app/new/x"},
      {"saved, the folder moved, saved again there",
       [](Offline& h) {
         ASSERT_EQ(h.root->Rename("old", h.root, "new"), NodeError::kOk);
         h.Save(h.Get<File>(h.Get<Dir>(h.root, "new"), "x"), "mine, later");
       },
       [](Offline&) {}, {{"new/x", "mine, later"}}, "/app/new/x"},
      {"saved, moved within the folder, then the folder moved",
       [](Offline& h) {
         auto old = h.Get<Dir>(h.root, "old");
         ASSERT_EQ(old->Rename("x", old, "y"), NodeError::kOk);
         ASSERT_EQ(h.root->Rename("old", h.root, "new"), NodeError::kOk);
       },
       [](Offline&) {}, {{"new/y", "mine"}}, "/app/old/y"},
      {"the console's version put back fails once, and the move is tried again",
       [](Offline& h) { ASSERT_EQ(h.root->Rename("old", h.root, "new"), NodeError::kOk); },
       [](Offline& h) { h.remote.FailNext("mv", "new/x old/x", {{RemoteFailure::kTransport, 0, "reset"}}); },
       {{"new/x", "mine"}}, "/app/new/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
    h.Save(h.Get<File>(h.Get<Dir>(h.root, "old"), "x"), "mine");
    c.offline(h);
    if (::testing::Test::HasFatalFailure()) return;
    h.remote.files["old/x"] = "theirs";  // changed in the console meanwhile
    c.before_replay(h);

    SetState(h.fs, mountfs::kStateOnline);
    h.fs.OnlineSync();
    std::map<std::string, std::string> files = {
        {"b.txt", "bee"}, {"empty.txt", ""}, {"kept.txt", "kept"}, {"old/x", "theirs"}, {"pic.png", "PNG"}};
    files.insert(c.moved.begin(), c.moved.end());
    EXPECT_EQ(h.remote.files, files);
    EXPECT_EQ(h.remote.dirs, (std::set<std::string>{"new", "old"}));
    // The conflict, then where the version saved here went.
    ASSERT_EQ(h.reports.size(), 2u);
    EXPECT_NE(h.reports.back().find(std::string("moved here to ") + c.told), std::string::npos) << h.reports.back();
    EXPECT_NE(h.reports.back().find("/app/old/x keeps the console's version"), std::string::npos) << h.reports.back();
    EXPECT_TRUE(h.Names().empty());
  }
}

TEST(MountfsOffline, AReplayCutShortByTheLinkGoingDownKeepsTheRestInOrderAndEndsOnceItReturns) {
  using Clock = std::chrono::steady_clock;
  const auto eventually = [](const std::function<bool()>& done, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
    return done();
  };
  Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
  // Everything waits behind the folder's creation, so the link can go between it and the rest.
  auto [made, folder] = h.root->Mkdir("x");
  ASSERT_EQ(made, NodeError::kOk);
  for (const char* name : {"a", "b"}) {
    auto created = folder->Create(name);
    ASSERT_EQ(created.handle->Write(0, name), NodeError::kOk);
    ASSERT_EQ(created.handle->Flush(), NodeError::kOk);
    created.handle->Release();
  }
  ASSERT_EQ(folder->Rename("a", folder, "c"), NodeError::kOk);
  ASSERT_EQ(folder->Remove("b", false), NodeError::kOk);
  std::vector<std::string> rest = h.Names();
  ASSERT_EQ(rest.front(), "mkdir x");
  rest.erase(rest.begin());

  std::atomic<bool> link{true};
  // A retry waits for the link to be judged: down (then it is kept), or back.
  h.time.on_sleep = [&] { eventually([&] { return h.fs.IsOfflineState() || link; }, std::chrono::seconds(30)); };
  h.remote.Hold("x");
  mountfs::LinkMonitor monitor(h.fs,
                               [&] { return link ? Says() : NoAnswer(FailureKind::ConnectionRefused); },
                               {milliseconds(20), milliseconds(5)});
  monitor.Start();
  h.remote.WaitForCalls(1);  // the replay has begun: the folder's creation is on the wire
  link = false;
  h.remote.down = true;
  h.remote.Release("x");
  ASSERT_TRUE(eventually([&] { return h.fs.IsOfflineState(); }, std::chrono::seconds(10)))
      << "the monitor did not see the link go down during the replay";
  ASSERT_TRUE(eventually([&] { return h.Names() == rest; }, std::chrono::seconds(10)));
  EXPECT_EQ(h.remote.dirs, (std::set<std::string>{"old", "x"}));
  EXPECT_EQ(h.remote.files.count("x/a") + h.remote.files.count("x/b") + h.remote.files.count("x/c"), 0u);

  h.remote.down = false;
  link = true;
  ASSERT_TRUE(eventually([&] { return h.Names().empty() && h.remote.files.count("x/c"); }, std::chrono::seconds(10)));
  monitor.Stop();
  EXPECT_EQ(h.remote.files["x/c"], "a");
  EXPECT_EQ(h.remote.files.count("x/a") + h.remote.files.count("x/b"), 0u);
  std::lock_guard<std::mutex> guard(h.notes_mu);
  EXPECT_EQ(h.notes, std::vector<std::string>{mountfs::kSyncedMessage});
}

TEST(MountfsOffline, TheEndOfTheMountReplaysWhatTheQueueKeptWhileItDrained) {
  Offline h;
  ASSERT_EQ(h.root->Remove("b.txt", false), NodeError::kOk);  // recorded
  SetState(h.fs, mountfs::kStateOnline);
  h.remote.down = true;
  std::atomic<int> asked{0};
  // The save's retries run out only once the end has looked at the record (and found the
  // service silent): the queue keeps the save while the end drains it.
  h.time.on_sleep = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (asked == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  };
  h.Save(h.Get<File>(h.root, "kept.txt"), "saved at the end");
  const auto report = h.fs.EndOfMount(
      [&] {
        if (++asked == 1) return false;
        h.remote.down = false;  // the service answers again
        return true;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(report.drained);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(h.Names().empty());
  EXPECT_EQ(h.remote.files["kept.txt"], "saved at the end");
  EXPECT_EQ(h.remote.files.count("b.txt"), 0u);
}

TEST(MountfsOffline, AChangeRecordedAtAMovesDestinationIsReplayedAfterTheMoveNotBesideIt) {
  // Each change after the move is made over the content the move brought there, so one that
  // went ahead of the move would find nothing there and go beside it as a conflict copy.
  struct Case {
    const char* name;
    std::function<void(Offline&)> offline;
    const char* held;  // the move's call, held while the rest of the replay may go
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
  } cases[] = {
      {"a file saved, moved and truncated",
       [](Offline& h) {
         h.Save(h.Get<File>(h.root, "kept.txt"), "saved");
         ASSERT_EQ(h.root->Rename("kept.txt", h.root, "g.txt"), NodeError::kOk);
         ASSERT_EQ(h.Get<File>(h.root, "g.txt")->Setattr(2), NodeError::kOk);
       },
       "kept.txt g.txt",
       {{"b.txt", "bee"}, {"empty.txt", ""}, {"g.txt", "sa"}, {"old/x", "x"}, {"pic.png", "PNG"}},
       {"old"}},
      {"a file saved inside a moved folder",
       [](Offline& h) {
         auto old = h.Get<Dir>(h.root, "old");
         ASSERT_EQ(h.root->Rename("old", h.root, "new"), NodeError::kOk);
         h.Save(h.Get<File>(old, "x"), "x, saved");
       },
       "old new",
       {{"b.txt", "bee"}, {"empty.txt", ""}, {"kept.txt", "kept"}, {"new/x", "x, saved"}, {"pic.png", "PNG"}},
       {"new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offline h({"list", "read", "upload", "mv"});
    c.offline(h);
    if (::testing::Test::HasFatalFailure()) return;
    h.remote.Hold(c.held);
    SetState(h.fs, mountfs::kStateOnline);
    std::thread replay([&] { h.fs.OnlineSync(); });
    h.remote.WaitForCalls(2);  // the listing of the move's folder, and the move
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    h.remote.Release(c.held);
    replay.join();
    EXPECT_EQ(h.remote.files, c.files);
    EXPECT_EQ(h.remote.dirs, c.dirs);
    EXPECT_TRUE(h.reports.empty());
    EXPECT_TRUE(h.Names().empty());
  }
}

TEST(MountfsOffline, CallsWaitingBehindRetriesEndOnceTheLinkIsFoundOffline) {
  // The link is down and not yet found so: what was queued is retried with long back-offs.
  // A call waiting behind it is answered once the monitor decides, from the record.
  struct Case {
    const char* name;
    std::function<NodeError(const std::shared_ptr<Dir>&, mountfs::FileHandle&)> call;
    std::vector<std::string> recorded;
  } cases[] = {
      {"fsync", [](const std::shared_ptr<Dir>&, mountfs::FileHandle& h) { return h.Fsync(); }, {"mkdir e", "upload f.txt"}},
      {"rmdir", [](const std::shared_ptr<Dir>& root, mountfs::FileHandle&) { return root->Remove("e", true); },
       {"mkdir e", "upload f.txt", "rmdir e"}},
      {"rename",
       [](const std::shared_ptr<Dir>& root, mountfs::FileHandle&) { return root->Rename("f.txt", root, "g.txt"); },
       {"mkdir e", "upload f.txt", "mv f.txt"}},
      {"unlink of the open file",
       [](const std::shared_ptr<Dir>& root, mountfs::FileHandle&) { return root->Remove("f.txt", false); },
       {"mkdir e", "upload f.txt", "rm f.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mountfs_test::FakeRemote remote({"list", "mkdir", "upload"});
    mountfs::QueueTiming timing;
    timing.first_backoff = timing.max_backoff = std::chrono::hours(1);
    timing.give_up_after = std::chrono::hours(10);
    timing.notify = [](const std::string&) {};
    // The queue goes first at the end: a retry it wakes then still finds the mount.
    auto queue = std::make_unique<mountfs::WorkQueue>(timing);
    queue->StartDispatcher(4);
    mountfs::FS fs(remote, [] { return Result<std::string>{"good", ""}; }, *queue, "c1", "good", "/mnt");
    fs.EnablePrefetchForTesting(false);
    fs.EnableReadAheadForTesting(false);
    auto root = fs.Root();
    root->ReadDirAll();
    remote.FailNext("mkdir", "e", {{RemoteFailure::kTransport, 0, "refused"}});
    remote.FailNext("upload", "f.txt", {{RemoteFailure::kTransport, 0, "refused"}});
    ASSERT_EQ(root->Mkdir("e").first, NodeError::kOk);
    auto created = root->Create("f.txt");
    ASSERT_EQ(created.handle->Write(0, "saved as the link went"), NodeError::kOk);
    ASSERT_EQ(created.handle->Flush(), NodeError::kOk);
    remote.WaitForCalls(3);  // both failed once and wait out their back-off

    mountfs::Interruption interruption;
    auto answer = std::async(std::launch::async, [&] {
      mountfs::InterruptScope scope(interruption);
      return c.call(root, *created.handle);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the call waits by now
    fs.StateDown();
    fs.StateDown();
    const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) interruption.Raise();  // rather than wait out the back-off
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer.get(), NodeError::kOk);
    EXPECT_TRUE(queue->Drain(std::chrono::seconds(10)).drained);  // the rest moved to the record too
    std::vector<std::string> recorded;
    for (const auto& op : fs.WaitListSnapshot()) recorded.push_back(op.name + " " + op.path);
    EXPECT_EQ(recorded, c.recorded);
    created.handle->Release();
    queue.reset();
  }
}

// A replay held half-way through handing the record to the queue: the queue is full and
// not started, and the last recorded save is taken from the record and not queued yet.
struct StalledReplay {
  explicit StalledReplay(const std::string& last) : remote({"list", "read", "upload", "rm"}) {
    remote.files = {{"last.txt", "on the service"}, {"f.txt", "on the service"}};
    mountfs::QueueTiming timing;
    timing.notify = [](const std::string&) {};
    queue = std::make_unique<mountfs::WorkQueue>(timing);
    fs = std::make_unique<mountfs::FS>(remote, [] { return Result<std::string>{"good", ""}; }, *queue, "c1", "good",
                                       "/mnt");
    fs->EnablePrefetchForTesting(false);
    fs->EnableReadAheadForTesting(false);
    fs->SetNotifierForTesting([](const std::string&) {});
    root = fs->Root();
    root->ReadDirAll();
    // Recorded as the mount records them, each in its place among the changes made after.
    SetState(*fs, mountfs::kStateOffline);
    const auto record = [&](const std::string& path) {
      fs->Submit(
          {.name = "upload", .source = path, .content = mountfs::ContentSnapshot(std::string("saved offline")), .path = path});
    };
    for (std::size_t i = 0; i < mountfs::WorkQueue::kCapacity; ++i) record("d" + std::to_string(i % 100) + ".txt");
    record(last);
    SetState(*fs, mountfs::kStateOnline);
    replay = std::thread([this] { fs->OnlineSync(); });
    while (queue->Pending() < mountfs::WorkQueue::kCapacity) std::this_thread::yield();
  }
  // Lets the replay and the queue go, and waits until everything is sent.
  void Go() {
    queue->StartDispatcher(4);
    replay.join();
    EXPECT_TRUE(fs->Drain(std::chrono::seconds(20)).drained);
  }
  ~StalledReplay() {
    if (replay.joinable()) Go();
    queue.reset();  // first: a retry it wakes still finds the mount
  }
  mountfs_test::FakeRemote remote;
  std::unique_ptr<mountfs::WorkQueue> queue;
  std::unique_ptr<mountfs::FS> fs;
  std::shared_ptr<Dir> root;
  std::thread replay;
};

TEST(MountfsOffline, ARemovalWhileTheReplayIsHandedOverGoesBehindTheRecordedSaveOfItsPath) {
  StalledReplay h("last.txt");
  auto removal = std::async(std::launch::async, [&] { return h.root->Remove("last.txt", false); });
  removal.wait_for(std::chrono::milliseconds(50));  // sent at once, if it does not wait
  h.Go();
  EXPECT_EQ(removal.get(), NodeError::kOk);
  EXPECT_EQ(h.remote.files.count("last.txt"), 0u);  // removed after its recorded save, not before
}

TEST(MountfsOffline, AFlushThatPassedItsCheckAsTheFileIsRemovedNeverLandsAfterTheRemoval) {
  StalledReplay h("elsewhere.txt");  // holds the step that hands changes over, on other paths
  auto file = std::dynamic_pointer_cast<File>(h.root->Lookup("f.txt").second);
  ASSERT_TRUE(file);
  auto handle = file->Open(false);
  ASSERT_EQ(handle->Write(0, "written"), NodeError::kOk);
  // The flush finds the file still named and waits for its turn to hand the save over.
  auto flushed = std::async(std::launch::async, [&] { return handle->Flush(); });
  flushed.wait_for(std::chrono::milliseconds(50));
  // The removal is handed over through the same step, after the replay's.
  auto removed = std::async(std::launch::async, [&] { return h.root->Remove("f.txt", false); });
  removed.wait_for(std::chrono::milliseconds(50));
  h.Go();
  EXPECT_EQ(removed.get(), NodeError::kOk);
  EXPECT_EQ(flushed.get(), NodeError::kOk);
  handle->Release();
  EXPECT_TRUE(h.fs->Drain(std::chrono::seconds(20)).drained);
  EXPECT_EQ(h.remote.files.count("f.txt"), 0u);
}

// The link found down again while the replay's changes wait behind a folder's creation on
// the wire: the removals queued behind the replayed moves go back to the record with them,
// none going out meanwhile ahead of its move. Many of them, so that taking them back one
// by one would leave idle workers time to start a removal whose move was just taken.
TEST(MountfsOffline, ChangesTakenBackAsTheLinkIsFoundDownGoBackTogether) {
  Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
  constexpr int kMoves = 200;
  ASSERT_EQ(h.root->Mkdir("D").first, NodeError::kOk);
  auto dir = h.Get<Dir>(h.root, "D");
  for (int i = 0; i < kMoves; ++i) {
    const std::string n = std::to_string(i);
    auto created = dir->Create("a" + n);
    ASSERT_EQ(created.handle->Write(0, "made offline"), NodeError::kOk);
    created.handle->Release();
    ASSERT_EQ(dir->Rename("a" + n, h.root, "b" + n), NodeError::kOk);
  }
  h.remote.Hold("D");
  SetState(h.fs, mountfs::kStateOnline);
  std::thread replay([&] { h.fs.OnlineSync(); });
  h.remote.WaitForCalls(1);  // the folder's creation is on the wire, the rest behind it
  for (int i = 0; i < kMoves; ++i) ASSERT_EQ(h.root->Remove("b" + std::to_string(i), false), NodeError::kOk);
  h.fs.StateDown();
  h.fs.StateDown();
  h.remote.Release("D");
  replay.join();
  SetState(h.fs, mountfs::kStateOnline);
  h.fs.OnlineSync();
  h.Settle();
  EXPECT_TRUE(h.Names().empty());
  EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{
                                {"b.txt", "bee"}, {"kept.txt", "kept"}, {"empty.txt", ""}, {"pic.png", "PNG"}, {"old/x", "x"}}));
  EXPECT_EQ(h.remote.dirs, (std::set<std::string>{"D", "old"}));
}

// A replayed removal that meets a token refused again after its renewal is kept by the queue
// itself; the move onto its path queued behind it waits for it, rather than go first and be
// removed by its replay.
TEST(MountfsOffline, AChangeTheQueueKeepsOnItsOwnHoldsBackWhatIsQueuedBehindIt) {
  Offline h({"list", "read", "mkdir", "upload", "rm", "rmdir", "touch", "mv"});
  ASSERT_EQ(h.root->Remove("b.txt", false), NodeError::kOk);
  ASSERT_EQ(h.root->Rename("kept.txt", h.root, "b.txt"), NodeError::kOk);
  SetState(h.fs, mountfs::kStateOnline);
  const mountfs::RemoteResult refused{RemoteFailure::kNotAuthorized, 401, "Not Authorized"};
  h.remote.FailNext("rm", "b.txt", {{RemoteFailure::kTransport, 0, "blip"}, refused, refused});
  h.time.on_sleep = [&] {
    while (h.queue.Pending() < 2) std::this_thread::yield();  // the move is queued behind it
  };
  h.fs.OnlineSync();
  EXPECT_EQ(h.Names(), (std::vector<std::string>{"rm b.txt", "mv kept.txt"}));
  EXPECT_EQ(h.remote.files["b.txt"], "bee");

  h.fs.OnlineSync();
  EXPECT_TRUE(h.Names().empty());
  EXPECT_EQ(h.remote.files["b.txt"], "kept");
  EXPECT_EQ(h.remote.files.count("kept.txt"), 0u);
}

}  // namespace
