// The background request queue: order per path, parallel unrelated paths, token
// renewal, retries with back-off, final failures, fsync and the drain at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "mountfs/nodes/fs.h"
#include "mountfs_fake_remote.h"
#include "support/mount_fixture.h"

namespace {

using mountfs::NodeError;
using mountfs::RemoteResult;
using mountfs::WorkQueue;
using mountfs::WorkRequest;
using mountfs_test::Harness;
using mountfs_test::RemoteFailure;

WorkRequest upload(Harness& h, const std::string& path, const std::string& bytes) {
  return {
      .path = path, .what = "upload", .tokens = &h.fs, .send = [&h, path, bytes](const std::string& token) {
        return h.remote.UploadFile(token, path, bytes);
      }};
}

// A file's removal as the mount queues it: one of its folder's batch.
WorkRequest removal(Harness& h, const std::string& path) {
  const auto slash = path.rfind('/');
  return {.path = path,
          .what = "rm",
          .tokens = &h.fs,
          .send = [&h, path](const std::string& token) { return h.remote.RemoveFile(token, path); },
          .batch = "rm " + path.substr(0, slash == std::string::npos ? 0 : slash),
          .send_batch = [&h](const std::string& token, const std::vector<std::string>& paths) {
            return h.remote.RemoveFiles(token, paths);
          }};
}

TEST(MountfsQueue, RelatedPaths) {
  struct Case {
    const char *a, *b;
    bool related;
  } cases[] = {
      {"a", "a", true},   {"a", "a/b", true},    {"a/b", "a", true},   {"", "a/b", true},
      {"a", "ab", false}, {"a/b", "a/c", false}, {"ab/c", "a", false}, {"x/y", "x/y/z/w", true},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkQueue::Related(c.a, c.b), c.related) << c.a << " " << c.b;
}

TEST(MountfsQueue, OnePathInOrderWhileOtherPathsGoAhead) {
  Harness h({"upload"});
  h.remote.Hold("f.txt");
  auto first = h.queue.Collector(upload(h, "f.txt", "first, slow"));
  h.remote.WaitForCalls(1);
  auto second = h.queue.Collector(upload(h, "f.txt", "second, fast"));
  auto other = h.queue.Collector(upload(h, "g.txt", "unrelated"));
  other->Wait();  // finishes while the first upload of f.txt is still held
  EXPECT_FALSE(first->done());
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"upload f.txt", "upload g.txt"}));
  h.remote.Release("f.txt");
  h.Settle();
  EXPECT_EQ(h.remote.Finished(),
            (std::vector<std::string>{"done upload g.txt", "done upload f.txt", "done upload f.txt"}));
  EXPECT_EQ(h.remote.files["f.txt"], "second, fast");
}

TEST(MountfsQueue, OnlyUnrelatedPathsPassARequestInFlight) {
  struct Case {
    std::string held;
    std::vector<std::string> then;
    std::set<std::string> started;  // of `then`, while `held` is in flight
  } cases[] = {
      {"d", {"d/f", "e", "d/g/h", "dx"}, {"e", "dx"}},
      {"d/f", {"d/g", "d", "d/f/x", "d/h"}, {"d/g"}},
      {"a/b/c", {"a/b/c/d", "a/bc", "a/b", "a/b/x"}, {"a/bc"}},
      {"", {"a", "b/c"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    Harness h({"upload"});
    h.remote.Hold(c.held);
    h.queue.Collector(upload(h, c.held, "x"));
    h.remote.WaitForCalls(1);
    for (const auto& path : c.then) h.queue.Collector(upload(h, path, "x"));
    // Workers take the first request free to go, so once an unrelated one queued last is
    // done, every request that was free has been started. Nothing is unrelated to the
    // root: that case is left to a pause.
    if (c.held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    else h.queue.Collector(upload(h, "unrelated", "x"))->Wait();
    // A worker takes its request a moment before the call shows.
    h.remote.WaitForCalls((c.held.empty() ? 1 : 2) + c.started.size());
    std::set<std::string> started;
    for (const auto& call : h.remote.Calls()) started.insert(call.substr(std::string("upload ").size()));
    started.erase(c.held);
    started.erase("unrelated");
    EXPECT_EQ(started, c.started);
    h.remote.Release(c.held);
    h.Settle();
    EXPECT_EQ(h.remote.Calls().size(), (c.held.empty() ? 1 : 2) + c.then.size());
  }
}

TEST(MountfsQueue, UploadsWaitForTheFolderAboveThem) {
  Harness h({"mkdir", "upload", "list"});
  auto root = h.fs.Root();
  h.remote.Hold("d");
  auto [error, dir] = root->Mkdir("d");
  ASSERT_EQ(error, NodeError::kOk);
  auto created = dir->Create("f.txt");
  ASSERT_EQ(created.handle->Write(0, "x"), NodeError::kOk);
  created.handle->Release();
  h.remote.WaitForCalls(1);
  h.queue.Collector(upload(h, "unrelated", "x"))->Wait();  // taken after the upload, were it free
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"mkdir d", "upload unrelated"}));
  h.remote.Release("d");
  h.Settle();
  EXPECT_EQ(h.remote.Finished(),
            (std::vector<std::string>{"done upload unrelated", "done mkdir d", "done upload d/f.txt"}));
}

TEST(MountfsQueue, AFinishedFolderCreationStartsAllItsUploadsAtOnce) {
  Harness h({"mkdir", "upload"});
  const std::vector<std::string> files = {"d/1", "d/2", "d/3", "d/4"};  // one per worker
  h.remote.Hold("d");
  for (const auto& f : files) h.remote.Hold(f);
  h.queue.Collector({.path = "d", .what = "mkdir", .tokens = &h.fs, .send = [&h](const std::string& token) {
                       return h.remote.CreateFolder(token, "d");
                     }});
  for (const auto& f : files) h.queue.Collector(upload(h, f, "x"));
  h.remote.WaitForCalls(1);
  h.remote.Release("d");
  // Each upload is held on the service, so all are seen only if all went out together.
  testsupport::WaitUntil([&] { return h.remote.Calls().size() >= 1 + files.size(); }, std::chrono::seconds(5));
  EXPECT_EQ(h.remote.Calls().size(), 1 + files.size());
  for (const auto& f : files) h.remote.Release(f);
  h.Settle();
}

TEST(MountfsQueue, AReadAfterASaveSeesItWithoutWaitingForItsUpload) {
  Harness h({"list", "read", "upload"});
  h.remote.files["f.txt"] = "old";
  auto file = h.Get<mountfs::File>(h.fs.Root(), "f.txt");
  auto writer = file->Open(true);
  ASSERT_EQ(writer->Write(0, "new"), NodeError::kOk);
  h.remote.Hold("f.txt");
  writer->Release();
  h.remote.WaitForCalls(2);  // the listing, then the upload, now held
  // The service may take as long as it likes: the newest content is here.
  std::string got;
  EXPECT_EQ(file->Open(false)->Read(0, 10, got), NodeError::kOk);
  EXPECT_EQ(got, "new");
  h.remote.Release("f.txt");
  h.Settle();
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"list ", "upload f.txt"}));
  // Once it is there, reads ask the service again.
  h.remote.files["f.txt"] = "changed in the console";
  got.clear();
  EXPECT_EQ(file->Open(false)->Read(0, 30, got), NodeError::kOk);
  EXPECT_EQ(got, "changed in the console");
}

TEST(MountfsQueue, ManyRefusedRequestsRenewTheTokenOnce) {
  Harness h({"upload"}, "stale", 8);
  std::vector<std::shared_ptr<mountfs::Ticket>> tickets;
  for (int i = 0; i < 40; ++i) tickets.push_back(h.queue.Collector(upload(h, "f" + std::to_string(i), "x")));
  h.Settle();
  EXPECT_EQ(h.renewals, 1);
  EXPECT_EQ(h.remote.files.size(), 40u);
  for (const auto& t : tickets) EXPECT_FALSE(t->failed());
}

TEST(MountfsQueue, RetriesPassingFailuresWithDoublingDelays) {
  Harness h({"upload"});
  h.remote.FailNext("upload", "f.txt",
                    {{RemoteFailure::kTransport, 0, ""},
                     {RemoteFailure::kStatus, 503, ""},
                     {RemoteFailure::kStatus, 429, ""},
                     {RemoteFailure::kHostNotFound, 0, ""}});
  auto ticket = h.queue.Collector(upload(h, "f.txt", "x"));
  ticket->Wait();
  EXPECT_FALSE(ticket->failed());
  EXPECT_EQ(h.time.sleeps_ms, (std::vector<long>{500, 1000, 2000, 4000}));
  EXPECT_EQ(h.remote.files["f.txt"], "x");
  EXPECT_TRUE(h.time.notes.empty());
}

TEST(MountfsQueue, GivesUpAfterABoundedTimeAndSaysSo) {
  Harness h({"upload"});
  h.remote.FailNext("upload", "dir/f.txt",
                    std::vector<RemoteResult>(100, {RemoteFailure::kTransport, 0, ""}));
  auto ticket = h.queue.Collector(upload(h, "dir/f.txt", "x"));
  ticket->Wait();
  EXPECT_TRUE(ticket->failed());
  long total = 0;
  for (long s : h.time.sleeps_ms) {
    EXPECT_LE(s, 30000);
    total += s;
  }
  EXPECT_LE(total, 5 * 60 * 1000);
  EXPECT_GE(total, 4 * 60 * 1000);
  EXPECT_EQ(h.time.sleeps_ms.back(), 30000);
  ASSERT_EQ(h.time.notes.size(), 1u);
  EXPECT_NE(h.time.notes[0].find("/app/dir/f.txt"), std::string::npos) << h.time.notes[0];
}

TEST(MountfsQueue, AnswersThatWillNeverSucceedAreNotRetried) {
  for (long status : {400L, 404L, 413L, 422L}) {
    Harness h({"upload"});
    h.remote.FailNext("upload", "f", {{RemoteFailure::kStatus, status, ""}});
    auto ticket = h.queue.Collector(upload(h, "f", "x"));
    ticket->Wait();
    EXPECT_TRUE(ticket->failed()) << status;
    EXPECT_EQ(h.remote.Calls().size(), 1u) << status;
    EXPECT_TRUE(h.time.sleeps_ms.empty()) << status;
  }
}

TEST(MountfsQueue, FsyncWaitsForTheUploadAndReportsItsFailureOnce) {
  Harness h({"list", "read", "upload"});
  auto created = h.fs.Root()->Create("f.txt");
  ASSERT_EQ(created.handle->Write(0, "data"), NodeError::kOk);
  h.remote.Hold("f.txt");
  auto synced = std::async(std::launch::async, [&] { return created.handle->Fsync(); });
  EXPECT_EQ(synced.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  h.remote.Release("f.txt");
  EXPECT_EQ(synced.get(), NodeError::kOk);
  EXPECT_EQ(h.remote.files["f.txt"], "data");

  ASSERT_EQ(created.handle->Write(4, "!"), NodeError::kOk);
  h.remote.FailNext("upload", "f.txt", {{RemoteFailure::kStatus, 400, ""}});
  EXPECT_EQ(created.handle->Fsync(), NodeError::kIo);
  EXPECT_EQ(created.handle->Fsync(), NodeError::kOk);
  EXPECT_EQ(h.remote.files["f.txt"], "data");
}

TEST(MountfsQueue, SavesOfOneFileFromTwoHandlesLandInTheOrderTheirBytesWereTaken) {
  Harness h({"list", "upload"});
  h.fs.Root()->ReadDirAll();
  auto created = h.fs.Root()->Create("f.txt");
  auto other = created.file->Open(false);
  std::mutex writing;
  auto saver = [&](mountfs::FileHandle& handle, char who) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard<std::mutex> guard(writing);
        ASSERT_EQ(handle.Write(0, std::string(1, who) + std::to_string(1000 + i)), NodeError::kOk);
      }
      ASSERT_EQ(handle.Flush(), NodeError::kOk);
    }
  };
  std::thread a(saver, std::ref(*created.handle), 'a');
  std::thread b(saver, std::ref(*other), 'b');
  a.join();
  b.join();
  h.Settle();
  std::lock_guard<frontend::Mutex> guard(created.file->mu);
  EXPECT_EQ(h.remote.files["f.txt"], created.file->data.Snapshot().ToString().value);  // the newest bytes landed last
}

TEST(MountfsQueue, AHeldRequestIsKeptUnsentAloneOrAmongABatch) {
  struct Case {
    std::vector<std::string> queued;
    std::set<std::string> held;
    std::vector<std::string> calls;  // after the folder creation they waited behind
  } cases[] = {
      {{"d/a", "d/b", "d/c"}, {}, {"rm d/a d/b d/c"}},
      {{"d/a", "d/b", "d/c"}, {"d/b"}, {"rm d/a d/c"}},
      {{"d/a", "d/b", "d/c"}, {"d/a", "d/c"}, {"rm d/b"}},
      {{"d/a"}, {"d/a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls.empty() ? "none sent" : c.calls[0]);
    Harness h({"mkdir", "rm"});
    h.remote.files = {{"d/a", "a"}, {"d/b", "b"}, {"d/c", "c"}};
    h.remote.Hold("d");  // the removals queue up behind it, so they go out together
    h.queue.Collector({.path = "d", .what = "mkdir", .tokens = &h.fs, .send = [&h](const std::string& token) {
                         return h.remote.CreateFolder(token, "d");
                       }});
    h.remote.WaitForCalls(1);
    std::vector<std::pair<std::string, std::shared_ptr<mountfs::Ticket>>> tickets;
    std::atomic<int> kept{0};
    for (const auto& path : c.queued) {
      WorkRequest removal{.path = path, .what = "rm", .tokens = &h.fs, .send = [&h, path](const std::string& token) {
                            return h.remote.RemoveFile(token, path);
                          }};
      removal.batch = "rm d";
      removal.send_batch = [&h](const std::string& token, const std::vector<std::string>& paths) {
        return h.remote.RemoveFiles(token, paths);
      };
      removal.on_kept = [&kept] {
        ++kept;
        return mountfs::Fate::kKept;
      };
      removal.hold = [held = c.held.count(path) > 0] { return held; };
      tickets.emplace_back(path, h.queue.Collector(std::move(removal)));
    }
    h.remote.Release("d");
    for (const auto& [path, ticket] : tickets) {
      ticket->Wait();
      EXPECT_EQ(ticket->fate(), c.held.count(path) ? mountfs::Fate::kKept : mountfs::Fate::kSent) << path;
      EXPECT_EQ(h.remote.files.count(path), c.held.count(path)) << path;
    }
    EXPECT_EQ(kept, static_cast<int>(c.held.size()));
    auto calls = h.remote.Calls();
    calls.erase(calls.begin());
    EXPECT_EQ(calls, c.calls);
  }
}

// Removals of one folder handed over one at a time (a loop of `rm`) wait for each other and
// go out as one command, until somebody needs them gone: nobody waits out the gathering.
TEST(MountfsQueue, RemovalsOfOneFolderGatherUntilSomebodyWaitsForThem) {
  struct Case {
    const char* what;
    std::function<void(Harness&, WorkQueue&)> then;
    std::vector<std::string> calls;  // once `then` is done and the queue drained
  } cases[] = {
      {"a wait for one of them", [](Harness&, WorkQueue& q) { EXPECT_TRUE(q.WaitForPath("d/f1")); },
       {"rm d/f0 d/f1 d/f2"}},
      {"a hurry of the folder (its fsync)", [](Harness&, WorkQueue& q) { q.Hurry("d"); }, {"rm d/f0 d/f1 d/f2"}},
      {"a new file of one of the names",
       [](Harness& h, WorkQueue& q) { q.Collector(upload(h, "d/f2", "new"))->Wait(); },
       {"rm d/f0 d/f1 d/f2", "upload d/f2"}},
      {"the removal of the folder",
       [](Harness& h, WorkQueue& q) {
         q.Collector({.path = "d", .what = "rmdir", .tokens = &h.fs, .send = [&h](const std::string& token) {
                        return h.remote.RemoveDir(token, "d");
                      }})->Wait();
       },
       {"rm d/f0 d/f1 d/f2", "rmdir d"}},
      {"the drain at the end", [](Harness&, WorkQueue&) {}, {"rm d/f0 d/f1 d/f2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"rm", "rmdir", "upload"});
    h.remote.dirs = {"d", "e"};
    for (int i = 0; i < 3; ++i) h.remote.files["d/f" + std::to_string(i)] = "f";
    mountfs::QueueTiming timing = h.time.Timing();
    timing.gather = std::chrono::hours(1);  // never over by itself here
    WorkQueue queue(timing);
    queue.StartDispatcher(4);
    for (int i = 0; i < 3; ++i) queue.Collector(removal(h, "d/f" + std::to_string(i)));
    // What is unrelated neither waits for them nor hurries them.
    queue.Collector(upload(h, "e/g", "x"))->Wait();
    c.then(h, queue);
    EXPECT_TRUE(queue.Drain(std::chrono::seconds(10)).drained);
    auto calls = h.remote.Calls();
    EXPECT_EQ(calls.front(), "upload e/g");
    calls.erase(calls.begin());
    EXPECT_EQ(calls, c.calls);
  }
}


// A folder's worth of removals (`rm -rf`) goes out as soon as one command is full.
TEST(MountfsQueue, AFullBatchOfRemovalsGoesWithoutWaiting) {
  Harness h({"rm"});
  mountfs::QueueTiming timing = h.time.Timing();
  timing.gather = std::chrono::hours(1);
  WorkQueue queue(timing);
  queue.StartDispatcher(4);
  std::vector<std::shared_ptr<mountfs::Ticket>> tickets;
  for (std::size_t i = 0; i <= WorkQueue::kMaxBatch; ++i) {
    const std::string path = "d/f" + std::to_string(i);
    h.remote.files[path] = "f";
    tickets.push_back(queue.Collector(
        {.path = path,
         .what = "rm",
         .tokens = &h.fs,
         .send = [&h, path](const std::string& token) { return h.remote.RemoveFile(token, path); },
         .batch = "rm d",
         .send_batch = [&h](const std::string& token, const std::vector<std::string>& paths) {
           return h.remote.RemoveFiles(token, paths);
         }}));
  }
  tickets.front()->Wait();
  EXPECT_EQ(h.remote.files.size(), 1u);  // the one past a full command still gathers
  EXPECT_FALSE(tickets.back()->done());
  EXPECT_TRUE(queue.Drain(std::chrono::seconds(10)).drained);
  EXPECT_EQ(h.remote.Calls().size(), 2u);
  EXPECT_TRUE(h.remote.files.empty());
}

// A loop of `rm` slower than one gathering time in all but quicker than it between two
// removals still makes one command: each removal that joins gives the batch more time, up
// to a limit per removal after which the batch goes by itself. A command line holds so many
// bytes of paths at most; the rest go in the next one.
TEST(MountfsQueue, RemovalsJoiningABatchKeepItGatheringWithinItsLimits) {
  using std::chrono::milliseconds;
  const std::string long_name(30000, 'x');
  struct Case {
    const char* what;
    milliseconds gather, at_most;
    std::vector<std::string> names;
    milliseconds pause;  // between two removals
    bool hurry;          // an fsync of the folder once all are queued
    std::vector<std::string> calls;
  } cases[] = {
      {"joined one by one", milliseconds(600), std::chrono::hours(1), {"a", "b", "c", "d", "e", "f", "g", "h"},
       milliseconds(100), false, {"rm d/a d/b d/c d/d d/e d/f d/g d/h"}},
      {"gone by itself at its limit", std::chrono::hours(1), milliseconds(200), {"a", "b", "c"}, milliseconds(0),
       false, {"rm d/a d/b d/c"}},
      {"too many bytes for one line", std::chrono::hours(1), std::chrono::hours(1),
       {"a" + long_name, "b" + long_name, "c" + long_name}, milliseconds(0), true,
       {"rm d/a" + long_name + " d/b" + long_name, "rm d/c" + long_name}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"rm"});
    h.remote.dirs = {"d"};
    mountfs::QueueTiming timing = h.time.Timing();
    timing.gather = c.gather;
    timing.gather_at_most = c.at_most;
    WorkQueue queue(timing);
    queue.StartDispatcher(2);
    std::vector<std::shared_ptr<mountfs::Ticket>> tickets;
    for (const auto& name : c.names) {
      h.remote.files["d/" + name] = "f";
      tickets.push_back(queue.Collector(removal(h, "d/" + name)));
      std::this_thread::sleep_for(c.pause);
    }
    if (c.hurry) queue.Hurry("d");
    // Nothing else ends the gathering.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return std::all_of(tickets.begin(), tickets.end(), [](const auto& t) { return t->done(); }); },
        std::chrono::seconds(10)));
    EXPECT_TRUE(queue.Drain(std::chrono::seconds(10)).drained);
    auto calls = h.remote.Calls();
    std::sort(calls.begin(), calls.end());  // two commands of unrelated paths go side by side
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(h.remote.files.empty());
  }
}

// No worker is woken for every removal that joins a gathering batch; the queue is still
// looked at again once the gathering time is up, also when the oldest removal of the folder
// cannot go yet because it waits behind a save of its path.
TEST(MountfsQueue, GatheredRemovalsGoWhenTheirTimeIsUpBesideOneWaitingBehindARequestInFlight) {
  Harness h({"upload", "rm"});
  h.remote.dirs = {"d"};
  for (const char* path : {"d/a", "d/b", "d/c"}) h.remote.files[path] = "f";
  mountfs::QueueTiming timing = h.time.Timing();
  timing.gather = std::chrono::milliseconds(50);
  WorkQueue queue(timing);
  queue.StartDispatcher(2);  // one for the save held on the service, one idle
  h.remote.Hold("d/a");
  queue.Collector(upload(h, "d/a", "new"));
  h.remote.WaitForCalls(1);
  std::vector<std::shared_ptr<mountfs::Ticket>> tickets{queue.Collector(removal(h, "d/a"))};
  // The idle worker has looked at the queue since, found nothing free and no time to wait
  // for: it takes an unrelated request out once done with it, and looks again at once.
  queue.Collector(upload(h, "e", "x"))->Wait();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return queue.Pending() == 2; }, std::chrono::seconds(5)));
  for (const char* path : {"d/b", "d/c"}) tickets.push_back(queue.Collector(removal(h, path)));
  const bool went = testsupport::WaitUntil([&] { return tickets[1]->done() && tickets[2]->done(); },
                                           std::chrono::seconds(5));
  const bool waited = !tickets[0]->done();
  h.remote.Release("d/a");
  EXPECT_TRUE(went);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(queue.Drain(std::chrono::seconds(10)).drained);
  EXPECT_EQ(h.remote.Calls().back(), "rm d/a");  // behind the save it waited for
  EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"e", "x"}}));
}

TEST(MountfsQueue, DrainReportsWhatCouldNotBeSent) {
  mountfs_test::FakeTime time;
  mountfs_test::FakeRemote remote({});
  WorkQueue queue(time.Timing());  // no workers: nothing goes out
  queue.Collector(
      {.path = "a/b.txt", .what = "upload", .send = [](const std::string&) { return RemoteResult{}; }});
  queue.Collector(
      {.path = "c", .what = "create folder", .send = [](const std::string&) { return RemoteResult{}; }});
  const auto report = queue.Drain(std::chrono::milliseconds(20));
  EXPECT_FALSE(report.drained);
  EXPECT_EQ(report.unsent, (std::vector<std::string>{"upload a/b.txt", "create folder c"}));
  queue.StartDispatcher(2);
  EXPECT_TRUE(queue.Drain(std::chrono::seconds(10)).drained);
  EXPECT_EQ(queue.Pending(), 0u);
}

}  // namespace
