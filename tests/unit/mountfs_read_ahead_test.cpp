// Reading without the kernel: what an open for reading reuses, what the read-ahead
// fetches and lists before a reader walking the tree asks, and when the kernel may
// keep a listing it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "mountfs/nodes/fs.h"
#include "mountfs_fake_remote.h"
#include "support/mount_fixture.h"

namespace {

using mountfs::Dir;
using mountfs::File;
using mountfs::NodeError;
using mountfs_test::Harness;
using namespace std::chrono_literals;

std::string readAll(const std::shared_ptr<File>& file) {
  auto [error, handle] = file->OpenForReading();
  EXPECT_EQ(error, NodeError::kOk);
  if (!handle) return "<no handle>";
  std::string got;
  EXPECT_EQ(handle->Read(0, 1 << 22, got), NodeError::kOk);
  return got;
}

bool called(Harness& h, const std::string& call) {
  const auto calls = h.remote.Finished();
  return std::find(calls.begin(), calls.end(), "done " + call) != calls.end();
}

// c1, c1/c2, c1/c2/c3, ...: `depth` folders, each in the one before.
std::vector<std::string> folderChain(unsigned depth) {
  std::vector<std::string> chain;
  for (unsigned i = 1; i <= depth; ++i)
    chain.push_back((chain.empty() ? "" : chain.back() + "/") + "c" + std::to_string(i));
  return chain;
}

TEST(MountfsReadAhead, AnOpenForReadingReusesContentFetchedLessThanASecondAgo) {
  Harness h({"list", "read", "upload"});
  h.remote.files = {{"f.txt", "one"}};
  auto file = h.Get<File>(h.fs.Root(), "f.txt");
  h.remote.ClearLog();
  EXPECT_EQ(readAll(file), "one");
  h.remote.files["f.txt"] = "two";
  h.time.Advance(500ms);
  EXPECT_EQ(readAll(file), "one");
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"read f.txt"}));
  h.time.Advance(600ms);
  EXPECT_EQ(readAll(file), "two");
  // A change made here is never hidden behind an earlier fetch.
  auto writer = file->Open(false);
  ASSERT_EQ(writer->Write(0, "TW"), NodeError::kOk);
  writer->Release();
  EXPECT_EQ(readAll(file), "TWo");
  h.Settle();
  EXPECT_EQ(h.remote.files["f.txt"], "TWo");
}

TEST(MountfsReadAhead, AnOpenForReadingIsReadFromWhatItFetched) {
  Harness h({"list", "read"});
  h.remote.files = {{"large.bin", std::string((1 << 20) + 1, 'x')}};
  // Its content was fetched at the open: reading, also from the start again, asks nothing more.
  auto [error, handle] = h.Get<File>(h.fs.Root(), "large.bin")->OpenForReading();
  ASSERT_EQ(error, NodeError::kOk);
  h.remote.ClearLog();
  std::string got;
  for (std::uint64_t offset : {0u, 1u << 20, 0u}) {
    EXPECT_EQ(handle->Read(offset, 10, got), NodeError::kOk);
    EXPECT_EQ(got, offset == 0 ? "xxxxxxxxxx" : "x");
  }
  EXPECT_TRUE(h.remote.Calls().empty());
}

TEST(MountfsReadAhead, AFetchThatCrossedAChangeHereDoesNotUndoIt) {
  Harness h({"list", "read", "upload"});
  h.remote.files = {{"f.txt", "service"}};
  auto file = h.Get<File>(h.fs.Root(), "f.txt");
  h.remote.Hold("f.txt");
  auto opening = std::async(std::launch::async, [&] { return file->OpenForReading(); });
  h.remote.WaitForCalls(2);  // the listing, then the read, held
  ASSERT_EQ(file->Setattr(0), NodeError::kOk);  // truncated meanwhile
  h.remote.Release("f.txt");
  auto [error, handle] = opening.get();
  ASSERT_EQ(error, NodeError::kOk);
  std::string got;
  EXPECT_EQ(handle->Read(0, 100, got), NodeError::kOk);
  EXPECT_EQ(got, "");
  h.Settle();
  EXPECT_EQ(h.remote.files["f.txt"], "");
}

TEST(MountfsReadAhead, OpeningAFileFetchesTheFilesAWalkMeetsNext) {
  Harness h({"list", "read"});
  h.fs.EnableReadAheadForTesting(true);
  h.remote.dirs = {"a", "b"};
  h.remote.files = {{"a/1", "1"}, {"a/2", "2"}, {"b/3", "3"}, {"b/4.big", std::string((1 << 20) + 1, 'x')}};
  auto root = h.fs.Root();
  root->ReadDirAll();
  auto a = h.Get<Dir>(root, "a");
  auto b = h.Get<Dir>(root, "b");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return called(h, "list a") && called(h, "list b"); }));  // listed ahead
  h.remote.ClearLog();
  EXPECT_EQ(readAll(h.Get<File>(a, "1")), "1");
  // The rest of the folder, then the next folder; not a file too large to fetch on a guess.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return called(h, "read a/2") && called(h, "read b/3"); }));
  EXPECT_EQ(readAll(h.Get<File>(a, "2")), "2");
  EXPECT_EQ(readAll(h.Get<File>(b, "3")), "3");
  auto calls = h.remote.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"read a/1", "read a/2", "read b/3"}));
}

// An open does not hold the files after it back a round trip: their fetches go out beside
// its own.
TEST(MountfsReadAhead, TheFilesAfterAnOpenAreFetchedBesideItsOwnFetch) {
  Harness h({"list", "read"});
  h.fs.EnableReadAheadForTesting(true);
  h.remote.files = {{"1", "1"}, {"2", "2"}, {"3", "3"}};
  auto root = h.fs.Root();
  root->ReadDirAll();
  h.remote.Hold("1");
  auto opened = std::async(std::launch::async, [&] { return readAll(h.Get<File>(root, "1")); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return called(h, "read 2") && called(h, "read 3"); }));
  h.remote.Release("1");
  EXPECT_EQ(opened.get(), "1");
}

// The read-ahead's threads may all hang on slow files; an open of a file that is only
// queued for them fetches it at once, and only a fetch of its own file already on the
// wire is waited for.
TEST(MountfsReadAhead, AnOpenNeverWaitsBehindQueuedReadAhead) {
  Harness h({"list", "read"});
  h.fs.EnableReadAheadForTesting(true);
  const int threads = mountfs::ReadAhead::kThreads;
  const auto name = [](int i) { return std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < 3 * threads; ++i) h.remote.files[name(i)] = "x" + name(i);
  auto root = h.fs.Root();
  root->ReadDirAll();
  for (int i = 1; i <= threads; ++i) h.remote.Hold(name(i));
  EXPECT_EQ(readAll(h.Get<File>(root, "000")), "x000");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return h.remote.Calls().size() >= 2u + threads; }));  // every thread hangs
  // The next open queues its own read-ahead behind them.
  EXPECT_EQ(readAll(h.Get<File>(root, name(threads + 1))), "x" + name(threads + 1));
  const std::string queued_name = name(threads + 10);
  auto queued = std::async(std::launch::async, [&] { return readAll(h.Get<File>(root, queued_name)); });
  const bool answered = queued.wait_for(5s) == std::future_status::ready;
  auto on_the_wire = std::async(std::launch::async, [&] { return readAll(h.Get<File>(root, "002")); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(on_the_wire.wait_for(0s), std::future_status::timeout);
  for (int i = 1; i <= threads; ++i) h.remote.Release(name(i));
  EXPECT_TRUE(answered) << "the open waited for the read-ahead";
  EXPECT_EQ(queued.get(), "x" + queued_name);
  EXPECT_EQ(on_the_wire.get(), "x002");
  const auto calls = h.remote.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "read 002"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "read " + queued_name), 1);
}

TEST(MountfsReadAhead, ListingAFolderListsTheFoldersBelowItAheadLevelByLevel) {
  Harness h({"list"});
  h.fs.EnableReadAheadForTesting(true);
  const auto chain = folderChain(mountfs::kListAheadLevels + 2);
  h.remote.dirs = {chain.begin(), chain.end()};
  h.remote.dirs.insert("z");
  auto root = h.fs.Root();
  root->ReadDirAll();
  // Each folder is listed once its parent's listing named it, down to kListAheadLevels.
  const std::string deepest = chain[mountfs::kListAheadLevels - 1];
  ASSERT_TRUE(testsupport::WaitUntil([&] { return called(h, "list " + deepest) && called(h, "list z"); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(called(h, "list " + chain[mountfs::kListAheadLevels]));
  const auto finished = h.remote.Finished();
  const auto at = [&](const std::string& call) { return std::find(finished.begin(), finished.end(), "done " + call); };
  for (unsigned level = 1; level < mountfs::kListAheadLevels; ++level)
    EXPECT_LT(at("list " + chain[level - 1]), at("list " + chain[level])) << level;
  h.remote.ClearLog();
  // The walker goes down: from memory, and the walk ahead reaches as far below it.
  h.Get<Dir>(root, chain[0])->ReadDirAll();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return called(h, "list " + chain[mountfs::kListAheadLevels]); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"list " + chain[mountfs::kListAheadLevels]}));
}

// git status and builds walk by names: a lookup that had to list a folder lists ahead
// below it, and so does a lookup that steps into a folder already known.
TEST(MountfsReadAhead, LookupsListTheFoldersBelowAhead) {
  Harness h({"list"});
  h.fs.EnableReadAheadForTesting(true);
  const auto chain = folderChain(mountfs::kListAheadLevels + 1);
  h.remote.dirs = {chain.begin(), chain.end()};
  auto [error, node] = h.fs.Root()->Lookup(chain[0]);
  ASSERT_EQ(error, NodeError::kOk);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return called(h, "list " + chain[mountfs::kListAheadLevels - 1]); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(called(h, "list " + chain[mountfs::kListAheadLevels]));
  EXPECT_EQ(std::static_pointer_cast<Dir>(node)->Lookup("c2").first, NodeError::kOk);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return called(h, "list " + chain[mountfs::kListAheadLevels]); }));
}

// The root's first listing (which starts the pre-fetch) is taken from memory when a lookup
// listed the root a moment ago, as any folder's is.
TEST(MountfsReadAhead, TheRootsFirstListingUsesOneFromAMomentAgo) {
  Harness h({"list", "read"});
  h.fs.EnablePrefetchForTesting(true);
  h.remote.files = {{"top.txt", "t"}};
  auto root = h.fs.Root();
  EXPECT_EQ(root->Lookup("new.1").first, NodeError::kNotFound);
  h.remote.ClearLog();
  h.time.Advance(500ms);
  EXPECT_EQ(root->ReadDirAll().size(), 1u);
  h.fs.WaitForPrefetchForTesting();  // started by that first listing, from memory
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"read top.txt"}));
}

// A lookup on its way to one folder (`rm -rf a`, `cd a`) lists below it, and the folders
// beside it only themselves: not every tree beside it.
TEST(MountfsReadAhead, ALookupListsBelowWhatItFoundAndBesideItOneLevel) {
  Harness h({"list"});
  h.fs.EnableReadAheadForTesting(true);
  h.remote.dirs = {"a", "a/x", "a/x/deep", "b", "b/y"};
  ASSERT_EQ(h.fs.Root()->Lookup("a").first, NodeError::kOk);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return called(h, "list a/x/deep") && called(h, "list b"); }));
  std::this_thread::sleep_for(50ms);
  auto calls = h.remote.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"list ", "list a", "list a/x", "list a/x/deep", "list b"}));
}

TEST(MountfsReadAhead, ALookupWaitsForTheListingAheadOnItsWay) {
  Harness h({"list"});
  h.fs.EnableReadAheadForTesting(true);
  h.remote.dirs = {"a"};
  h.remote.files = {{"a/x", "x"}};
  auto root = h.fs.Root();
  h.remote.Hold("a");
  root->ReadDirAll();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return h.remote.Calls().size() == 2; }));  // "list a" held
  auto a = h.Get<Dir>(root, "a");
  auto looked = std::async(std::launch::async, [&] { return a->Lookup("x"); });
  std::this_thread::sleep_for(50ms);
  h.remote.Release("a");
  auto [error, node] = looked.get();
  EXPECT_EQ(error, NodeError::kOk);
  EXPECT_TRUE(node);
  const auto calls = h.remote.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "list a"), 1);
}

// `mktemp -d` and then files in it: the new folder is known empty, so creating names in
// it asks the service nothing until its listing is a second old.
TEST(MountfsReadAhead, AFolderMadeHereCountsAsListedEmptyWhenMade) {
  Harness h({"list", "mkdir"});
  auto root = h.fs.Root();
  root->ReadDirAll();
  auto [error, made] = root->Mkdir("d");
  ASSERT_EQ(error, NodeError::kOk);
  h.Settle();
  h.remote.ClearLog();
  EXPECT_EQ(made->Lookup("f1").first, NodeError::kNotFound);
  EXPECT_TRUE(made->ReadDirAll().empty());
  EXPECT_TRUE(h.remote.Calls().empty());
  h.time.Advance(1100ms);
  EXPECT_EQ(made->Lookup("f1").first, NodeError::kNotFound);
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"list d"}));
}

// Opening a file puts the fetches of the files after it on the wire together, not a few
// at a time; the pool under them never runs more than its bound at once.
TEST(MountfsReadAhead, ReadAheadSendsManyFetchesAtOnceWithinItsBound) {
  Harness h({"list", "read"});
  h.fs.EnableReadAheadForTesting(true);
  const auto name = [](int i) { return "f" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < 100; ++i) h.remote.files[name(i)] = name(i);
  auto root = h.fs.Root();
  root->ReadDirAll();
  for (int i = 1; i < 100; ++i) h.remote.Hold(name(i));
  EXPECT_EQ(readAll(h.Get<File>(root, "f000")), "f000");
  const std::size_t before = 2;  // the listing and the open's own read
  ASSERT_TRUE(testsupport::WaitUntil([&] { return h.remote.Calls().size() >= before + mountfs::kReadAheadFiles; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.remote.Calls().size(), before + mountfs::kReadAheadFiles);  // all held on the wire together
  for (int i = 1; i < 100; ++i) h.remote.Release(name(i));
  EXPECT_EQ(readAll(h.Get<File>(root, name(mountfs::kReadAheadFiles))), name(mountfs::kReadAheadFiles));

  // The pool itself: more work than threads never runs more than kThreads at once.
  mountfs::ReadAhead pool;
  std::mutex mu;
  std::condition_variable cv;
  unsigned running = 0, most = 0, ran = 0;
  bool open = false;
  constexpr unsigned kTasks = 3 * mountfs::ReadAhead::kThreads;
  for (unsigned i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.Add({[&] {
                            std::unique_lock<std::mutex> guard(mu);
                            most = std::max(most, ++running);
                            cv.notify_all();
                            cv.wait(guard, [&] { return open; });
                            --running;
                            ++ran;
                            cv.notify_all();
                          },
                          [] {}}));
  }
  {
    std::unique_lock<std::mutex> guard(mu);
    ASSERT_TRUE(cv.wait_for(guard, 5s, [&] { return running == mountfs::ReadAhead::kThreads; }));
  }
  std::this_thread::sleep_for(50ms);
  {
    std::unique_lock<std::mutex> guard(mu);
    EXPECT_EQ(most, mountfs::ReadAhead::kThreads);
    open = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(guard, 5s, [&] { return ran == kTasks; }));
  }
}

TEST(MountfsReadAhead, TheKernelKeepsOnlyAFreshListingItWasGiven) {
  Harness h({"list", "touch"});
  h.remote.files = {{"a.txt", "a"}};
  auto root = h.fs.Root();
  root->ReadDirAll(/*to_kernel=*/true);
  root->ReadDirAll(/*to_kernel=*/true);
  EXPECT_TRUE(root->KernelListingCurrent());
  h.time.Advance(2s);
  EXPECT_FALSE(root->KernelListingCurrent());  // no longer fresh
  EXPECT_EQ(root->Lookup("b.txt").first, NodeError::kNotFound);  // lists anew, not for the kernel
  EXPECT_TRUE(root->ListingFresh());
  EXPECT_FALSE(root->KernelListingCurrent());
  root->ReadDirAll(/*to_kernel=*/true);
  EXPECT_TRUE(root->KernelListingCurrent());
  auto created = root->Create("new.txt");  // a change here
  created.handle->Release();
  EXPECT_FALSE(root->KernelListingCurrent());
}

}  // namespace
