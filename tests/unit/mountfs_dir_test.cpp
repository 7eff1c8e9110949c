// Directory nodes without the kernel: listings, lookups, creation, removal and
// renaming against the in-memory service.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <functional>
#include <optional>
#include <thread>

#include "mountfs/nodes/fs.h"
#include "mountfs_fake_remote.h"

namespace {

using mountfs::Dir;
using mountfs::DirEntry;
using mountfs::File;
using mountfs::NodeError;
using mountfs_test::FakeRemote;
using mountfs_test::Harness;
using mountfs_test::RemoteFailure;

// A renewer whose first exchange waits until released and then answers `first`; the later
// ones answer `later` at once.
struct HeldRenewer {
  HeldRenewer(Result<std::string> first, Result<std::string> later)
      : first_(std::move(first)), later_(std::move(later)), released_(release_.get_future().share()) {}
  mountfs::TokenRenewer Renewer() {
    return [this]() -> Result<std::string> {
      if (++exchanges > 1) return later_;
      started_.set_value();
      released_.wait();
      return first_;
    };
  }
  void WaitForTheFirst() { started_.get_future().wait(); }
  void ReleaseTheFirst() { release_.set_value(); }
  std::atomic<int> exchanges{0};

 private:
  Result<std::string> first_, later_;
  std::promise<void> started_, release_;
  std::shared_future<void> released_;
};

// A mount with a queue of its own (one worker) whose token renewals run `renew`; the
// queue's worker stops before the mount goes.
struct RenewingMount {
  RenewingMount(FakeRemote& remote, mountfs::TokenRenewer renew)
      : queue(startedQueue()), fs(remote, std::move(renew), *queue, "c1", "first", "/mnt") {
    fs.EnablePrefetchForTesting(false);
    fs.EnableReadAheadForTesting(false);
    fs.SetNotifierForTesting([](const std::string&) {});
  }
  ~RenewingMount() { queue.reset(); }
  static std::unique_ptr<mountfs::WorkQueue> startedQueue() {
    mountfs::QueueTiming timing;
    timing.notify = [](const std::string&) {};
    auto queue = std::make_unique<mountfs::WorkQueue>(timing);
    queue->StartDispatcher(1);
    return queue;
  }
  std::unique_ptr<mountfs::WorkQueue> queue;
  mountfs::FS fs;
};

std::string names(const std::vector<DirEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.name + (e.is_dir ? "/ " : " ");
  return out;
}

TEST(MountfsDir, RelistingKeepsKnownFoldersWithTheirChildren) {
  Harness h({"list"});
  h.remote.dirs = {"sub"};
  h.remote.files = {{"sub/a.txt", "a"}, {"top.txt", "t"}};
  auto root = h.fs.Root();
  EXPECT_EQ(names(root->ReadDirAll()), "top.txt sub/ ");
  auto sub = h.Get<Dir>(root, "sub");
  EXPECT_EQ(names(sub->ReadDirAll()), "a.txt ");
  auto top = h.Get<File>(root, "top.txt");

  h.remote.files["top.txt"] = "longer";
  h.time.Advance(std::chrono::seconds(2));
  EXPECT_EQ(names(root->ReadDirAll()), "top.txt sub/ ");
  EXPECT_EQ(h.Get<Dir>(root, "sub"), sub);
  EXPECT_NE(sub->GetNode("a.txt"), nullptr);
  EXPECT_EQ(h.Get<File>(root, "top.txt"), top);
  EXPECT_EQ(top->Attr().size, 6u);

  // A name that became a folder on the service is a folder here, with no children.
  h.remote.files.erase("top.txt");
  h.remote.dirs.insert("top.txt");
  h.time.Advance(std::chrono::seconds(2));
  root->ReadDirAll();
  auto now_dir = h.Get<Dir>(root, "top.txt");
  EXPECT_TRUE(now_dir->Children().empty());
  EXPECT_EQ(now_dir->GetFullDirPath(), "top.txt");
  EXPECT_EQ(sub->GetFullFilePath("a.txt"), "sub/a.txt");
}

TEST(MountfsDir, FailedListingShowsThePlaceholderOrNothing) {
  struct Case {
    const char* what;
    std::vector<mountfs::RemoteResult> failures;
    bool renew_fails;
    std::string expected;
  } cases[] = {
      {"no answer",
       {{RemoteFailure::kTransport, 0, ""}},
       false,
       "CONNECTION_ERROR_CHECK_YOUR_VARNOOK_ACCOUNT "},
      {"server error",
       {{RemoteFailure::kStatus, 502, ""}},
       false,
       "CONNECTION_ERROR_CHECK_YOUR_VARNOOK_ACCOUNT "},
      {"token refused after renewal",
       {{RemoteFailure::kNotAuthorized, 401, ""}, {RemoteFailure::kNotAuthorized, 401, ""}},
       true,
       ""},
      {"token renewed", {{RemoteFailure::kNotAuthorized, 401, ""}}, false, "a.txt "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"list"});
    h.remote.files = {{"a.txt", "a"}};
    h.renew_fails = c.renew_fails;
    h.remote.FailNext("list", "", c.failures);
    const auto entries = h.fs.Root()->ReadDirAll();
    EXPECT_EQ(names(entries), c.expected);
    for (const auto& e : entries) {
      if (e.name == mountfs::kConnectionErrorEntry) {
        EXPECT_EQ(e.node, nullptr);
      }
    }
    EXPECT_EQ(h.fs.Root()->GetNode(mountfs::kConnectionErrorEntry), nullptr);
  }
}

TEST(MountfsDir, AStaleTokenIsRenewedAndKept) {
  Harness h({"list", "read"}, "stale");
  h.remote.files = {{"a.txt", "a"}, {"b.txt", "b"}};
  auto root = h.fs.Root();
  EXPECT_EQ(names(root->ReadDirAll()), "a.txt b.txt ");
  EXPECT_EQ(h.renewals, 1);
  EXPECT_EQ(h.fs.CurrentToken(), "good");
}

// Tokens revoked twice in a row: a call refused with the first waits for another call's
// renewal, whose new token the service revoked right after the exchange.
TEST(MountfsDir, AChangeRefusedWithATokenRenewedByAnotherCallRenewsAgain) {
  FakeRemote remote({"list", "mv"});
  remote.valid_token = "first";
  remote.files = {{"f.txt", "x"}};
  HeldRenewer renewer({"second", ""}, {"third", ""});
  RenewingMount mount(remote, renewer.Renewer());
  mountfs::FS& fs = mount.fs;
  auto root = fs.Root();
  root->ReadDirAll();
  remote.valid_token = "third";  // "first" revoked, and "second" as soon as it is handed out
  std::thread other([&] { fs.RenewToken("first"); });
  renewer.WaitForTheFirst();
  auto move = std::async(std::launch::async, [&] { return root->Rename("f.txt", root, "g.txt"); });
  remote.WaitForCalls(2);  // the listing, then the move refused
  renewer.ReleaseTheFirst();
  other.join();
  EXPECT_EQ(move.get(), NodeError::kOk);
  EXPECT_EQ(remote.files, (std::map<std::string, std::string>{{"g.txt", "x"}}));
  EXPECT_EQ(renewer.exchanges, 2);
}

// Calls refused together while a renewal is under way take its failure as their own, so they
// do not each wait for an exchange of their own in turn (the exchange may take its whole time
// limit while the service hangs); a call refused after that failure asks once more, since the
// service has answered it by then.
TEST(MountfsDir, CallsRefusedDuringAFailedRenewalShareItsFailureAndALaterOneRenewsAgain) {
  FakeRemote remote({"list"});
  remote.valid_token = "second";
  HeldRenewer renewer({"", "no answer in time"}, {"second", ""});
  RenewingMount mount(remote, renewer.Renewer());
  mountfs::FS& fs = mount.fs;
  std::thread first([&] { EXPECT_EQ(fs.RenewToken("first"), "first"); });
  renewer.WaitForTheFirst();
  auto together = std::async(std::launch::async, [&] { return fs.RenewToken("first"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it waits for the renewal by now
  renewer.ReleaseTheFirst();
  first.join();
  EXPECT_EQ(together.get(), "first");
  EXPECT_EQ(renewer.exchanges, 1);
  EXPECT_EQ(fs.RenewToken("first"), "second");
  EXPECT_EQ(renewer.exchanges, 2);
}

// A listing answered after a change made here has gone through carries the service's older
// figures: the file keeps the size it was given here.
TEST(MountfsDir, AListingOlderThanAChangeMadeHereLeavesTheFileAsChanged) {
  Harness h({"list", "read", "upload"});
  h.remote.dirs = {"d"};
  h.remote.files = {{"d/f", "0123456789"}};
  auto d = h.Get<Dir>(h.fs.Root(), "d");
  auto f = h.Get<File>(d, "f");
  h.time.Advance(std::chrono::seconds(2));
  h.remote.ClearLog();
  h.remote.HoldAnswer("d");
  auto listing = std::async(std::launch::async, [&] { return d->ReadDirAll(); });
  h.remote.WaitForCalls(1);
  ASSERT_EQ(f->Setattr(3, nullptr), NodeError::kOk);
  h.Settle();
  ASSERT_EQ(h.remote.files["d/f"], "012");
  h.remote.Release("d");
  listing.get();
  EXPECT_EQ(f->Attr().size, 3u);
}

TEST(MountfsDir, LookupMissListsTheDirectoryAtMostOncePerSecond) {
  Harness h({"list"});
  h.remote.dirs = {"sub"};
  h.remote.files = {{"sub/deep.txt", "d"}};
  auto root = h.fs.Root();
  auto sub = h.Get<Dir>(root, "sub");  // never listed before
  EXPECT_NE(h.Get<File>(sub, "deep.txt"), nullptr);
  EXPECT_EQ(sub->Lookup("nope").first, NodeError::kNotFound);
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"list ", "list sub"}));
  h.time.Advance(std::chrono::seconds(2));
  h.remote.files["sub/late.txt"] = "l";
  EXPECT_NE(h.Get<File>(sub, "late.txt"), nullptr);
  EXPECT_EQ(h.remote.Calls().size(), 3u);
}

// A tree walk (ls -lR, find) asks for each folder many times in a burst.
TEST(MountfsDir, AListingLessThanASecondOldAnswersFromMemory) {
  Harness h({"list", "mkdir"});
  h.remote.files = {{"a.txt", "a"}, {"gone.txt", "g"}};
  auto root = h.fs.Root();
  EXPECT_EQ(names(root->ReadDirAll()), "a.txt gone.txt ");
  h.time.Advance(std::chrono::seconds(2));
  h.remote.files.erase("gone.txt");
  EXPECT_EQ(names(root->ReadDirAll()), "a.txt ");
  h.remote.files["late.txt"] = "l";
  h.time.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(names(root->ReadDirAll()), "a.txt ");  // from memory, without what was removed before
  EXPECT_EQ(h.remote.Calls().size(), 2u);
  h.time.Advance(std::chrono::milliseconds(600));
  EXPECT_EQ(names(root->ReadDirAll()), "a.txt late.txt ");
  // A change made here lists again at once.
  ASSERT_EQ(root->Mkdir("made").first, NodeError::kOk);
  h.Settle();
  h.remote.files["later.txt"] = "l";
  EXPECT_EQ(names(root->ReadDirAll()), "a.txt late.txt later.txt made/ ");
}

TEST(MountfsDir, RenameMovesTheNodeAndItsLaterUploads) {
  Harness h({"list", "read", "upload", "mv"});
  h.remote.dirs = {"a", "b"};
  h.remote.files = {{"a/x.txt", "old"}};
  auto root = h.fs.Root();
  auto a = h.Get<Dir>(root, "a");
  auto b = h.Get<Dir>(root, "b");
  auto x = h.Get<File>(a, "x.txt");
  auto handle = x->Open(true);
  ASSERT_EQ(handle->Write(0, "first"), NodeError::kOk);
  h.remote.Hold("a/x.txt");
  ASSERT_EQ(handle->Flush(), NodeError::kOk);

  // The move must not overtake the upload queued before it.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    h.remote.Release("a/x.txt");
  });
  EXPECT_EQ(a->Rename("x.txt", b, "y.txt"), NodeError::kOk);
  release.join();
  const auto finished = h.remote.Finished();
  const auto upload = std::find(finished.begin(), finished.end(), "done upload a/x.txt");
  const auto move = std::find(finished.begin(), finished.end(), "done mv a/x.txt b/y.txt");
  ASSERT_NE(upload, finished.end());
  ASSERT_NE(move, finished.end());
  EXPECT_LT(upload, move);

  EXPECT_EQ(a->GetNode("x.txt"), nullptr);
  EXPECT_EQ(b->GetNode("y.txt"), x);
  EXPECT_EQ(x->Path(), "b/y.txt");
  ASSERT_EQ(handle->Write(5, " second"), NodeError::kOk);
  ASSERT_EQ(handle->Flush(), NodeError::kOk);
  handle->Release();
  h.Settle();
  EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"b/y.txt", "first second"}}));
}

TEST(MountfsDir, AFlushWhileTheMoveIsOnItsWayGoesToTheNewPath) {
  struct Case {
    const char* moved;  // the file itself, or the folder it is in
    const char* from;
    const char* to;
    const char* file;
    std::map<std::string, std::string> after;
  } cases[] = {
      {"the file", "a.txt", "b.txt", "a.txt", {{"b.txt", "new"}}},
      {"its folder", "d", "e", "d/a.txt", {{"e/a.txt", "new"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moved);
    Harness h({"list", "read", "upload", "mv"});
    h.remote.dirs = {"d"};
    h.remote.files = {{c.file, "old"}};
    auto root = h.fs.Root();
    auto folder = std::string(c.file) == "a.txt" ? root : h.Get<Dir>(root, "d");
    auto handle = h.Get<File>(folder, "a.txt")->Open(false);
    ASSERT_EQ(handle->Write(0, "new"), NodeError::kOk);
    const std::string move = std::string(c.from) + " " + c.to;
    h.remote.Hold(move);
    h.remote.Hold(c.file);  // an upload to the old path would land after the move
    auto moving = std::async(std::launch::async, [&] { return root->Rename(c.from, root, c.to); });
    while (h.remote.Calls().back() != "mv " + move) std::this_thread::yield();
    ASSERT_EQ(handle->Flush(), NodeError::kOk);
    h.remote.Release(move);
    EXPECT_EQ(moving.get(), NodeError::kOk);
    h.remote.Release(c.file);
    handle->Release();
    h.Settle();
    EXPECT_EQ(h.remote.files, c.after);
  }
}

// The kernel answers a close before its release creates the file: a rename or removal
// right after it must find the creation handed over, even while the queue is too full to
// take it yet.
TEST(MountfsDir, ARenameOrRemovalRightAfterACreationGoesAfterIt) {
  struct Case {
    const char* what;
    std::function<NodeError(const std::shared_ptr<Dir>&)> change;
    std::map<std::string, std::string> then;
  } cases[] = {
      {"rename", [](const std::shared_ptr<Dir>& root) { return root->Rename("f.txt", root, "g.txt"); },
       {{"g.txt", ""}}},
      {"removal", [](const std::shared_ptr<Dir>& root) { return root->Remove("f.txt", false); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"touch", "mv", "rm", "list"});
    auto root = h.fs.Root();
    auto created = root->Create("f.txt");
    // Other work fills the queue and waits.
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    for (std::size_t i = 0; i < mountfs::WorkQueue::kCapacity; ++i) {
      mountfs::WorkRequest busy;
      busy.path = "elsewhere/" + std::to_string(i);
      busy.what = "wait";
      busy.send = [going](const std::string&) {
        going.wait();
        return mountfs::RemoteResult{};
      };
      h.queue.Collector(std::move(busy));
    }
    std::thread closing([&] { created.handle->Release(); });
    for (bool handed = false; !handed; std::this_thread::yield()) {
      std::lock_guard<frontend::Mutex> guard(created.file->mu);
      handed = !created.file->new_;
    }
    auto changing = std::async(std::launch::async, [&] { return c.change(root); });
    changing.wait_for(std::chrono::milliseconds(100));  // long enough to go ahead if it does not wait
    go.set_value();
    EXPECT_EQ(changing.get(), NodeError::kOk);
    closing.join();
    h.Settle();
    EXPECT_EQ(h.remote.files, c.then);
  }
}

// The other order: the rename has found the file made here only and is still on its way
// (fetching the open file it replaces) when the release hands the creation over.
TEST(MountfsDir, ACreationHandedOverWhileARenameIsOnItsWayGoesToTheNewName) {
  Harness h({"list", "read", "touch", "upload", "mv"});
  h.remote.files = {{"t.txt", "replaced"}};
  auto root = h.fs.Root();
  root->ReadDirAll();
  auto replaced = h.Get<File>(root, "t.txt");
  auto reader = replaced->Open(false);  // open and never read: its bytes are fetched before it loses its name
  auto created = root->Create("f.txt");
  h.remote.Hold("t.txt");
  auto renaming = std::async(std::launch::async, [&] { return root->Rename("f.txt", root, "t.txt"); });
  h.remote.WaitForCalls(2);  // the listing, then the fetch of t.txt, held
  created.handle->Release();
  h.remote.Release("t.txt");
  EXPECT_EQ(renaming.get(), NodeError::kOk);
  h.Settle();
  EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"t.txt", ""}}));
  reader->Release();
}

TEST(MountfsDir, MovingAFolderMovesThePathsBelowIt) {
  Harness h({"list", "mv", "upload"});
  h.remote.dirs = {"old"};
  auto root = h.fs.Root();
  auto dir = h.Get<Dir>(root, "old");
  auto created = dir->Create("n.txt");
  ASSERT_EQ(root->Rename("old", root, "new"), NodeError::kOk);
  ASSERT_EQ(created.handle->Write(0, "n"), NodeError::kOk);
  created.handle->Release();
  h.Settle();
  EXPECT_EQ(h.remote.files["new/n.txt"], "n");
  EXPECT_EQ(h.Get<Dir>(root, "new"), dir);
}

TEST(MountfsDir, FailedMoveChangesNothing) {
  Harness h({"list", "mv"});
  h.remote.files = {{"a.txt", "a"}};
  auto root = h.fs.Root();
  auto a = h.Get<File>(root, "a.txt");
  h.remote.FailNext("mv", "a.txt b.txt", {{RemoteFailure::kTransport, 0, ""}});
  EXPECT_EQ(root->Rename("a.txt", root, "b.txt"), NodeError::kIo);
  EXPECT_EQ(root->GetNode("a.txt"), a);
  EXPECT_EQ(root->GetNode("b.txt"), nullptr);
}

TEST(MountfsDir, AnEditorSaveThroughAScratchNameReachesTheService) {
  Harness h({"list", "upload", "mv"});
  auto root = h.fs.Root();
  auto created = root->Create(".doc.txt.swp");
  ASSERT_EQ(created.handle->Write(0, "saved"), NodeError::kOk);
  created.handle->Release();
  EXPECT_EQ(names(root->ReadDirAll()), ".doc.txt.swp ");
  ASSERT_EQ(root->Rename(".doc.txt.swp", root, "doc.txt"), NodeError::kOk);
  h.Settle();
  EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"doc.txt", "saved"}}));
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"list ", "upload doc.txt"}));
}

// A removal answers from what the mount knows and goes to the service behind the caller's
// back; a name the mount does not know is looked for in a listing first.
TEST(MountfsDir, RemovalsAreDecidedHereAndAnsweredBeforeTheServiceHasThem) {
  struct Case {
    const char* what;
    const char* name;
    bool is_dir;
    bool listed;  // the folder was listed (just now) before the removal
    NodeError expected;
    std::vector<std::string> calls;  // by the time the removal answers
  } cases[] = {
      {"a file", "f.txt", false, true, NodeError::kOk, {}},
      {"an empty folder", "empty", true, true, NodeError::kOk, {"list empty"}},
      {"a folder that is not empty", "full", true, true, NodeError::kNotEmpty, {"list full"}},
      {"a folder as a file", "empty", false, true, NodeError::kIsDir, {}},
      {"a file as a folder", "f.txt", true, true, NodeError::kNotDir, {}},
      {"a name not there", "none.txt", false, true, NodeError::kNotFound, {}},
      {"a file in a folder never listed", "f.txt", false, false, NodeError::kOk, {"list "}},
      {"a name not there, never listed", "none.txt", false, false, NodeError::kNotFound, {"list "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"list", "rm", "rmdir"});
    h.remote.dirs = {"full", "empty"};
    h.remote.files = {{"full/keep.txt", "k"}, {"f.txt", "f"}};
    auto root = h.fs.Root();
    if (c.listed) root->ReadDirAll();
    h.remote.ClearLog();
    if (!c.is_dir) h.remote.Hold(c.name);  // the service takes its time: the caller does not wait for it
    EXPECT_EQ(root->Remove(c.name, c.is_dir), c.expected);
    auto calls = h.remote.Calls();
    std::erase_if(calls, [](const std::string& call) { return call.rfind("rm", 0) == 0; });  // on its way
    EXPECT_EQ(calls, c.calls);
    if (!c.is_dir) {
      EXPECT_EQ(h.remote.files.count(c.name), c.name == std::string("f.txt") ? 1u : 0u);
    }
    EXPECT_EQ(root->GetNode(c.name) == nullptr, c.expected == NodeError::kOk || c.expected == NodeError::kNotFound);
    h.remote.Release(c.name);
    h.Settle();
    const bool removed = c.expected == NodeError::kOk;
    EXPECT_EQ(h.remote.files.count(c.name) + h.remote.dirs.count(c.name), (removed || c.expected == NodeError::kNotFound) ? 0u : 1u);
    EXPECT_EQ(root->Fsync(), NodeError::kOk);
  }
}

// Removals keep their place among the other changes of their paths, and those of one
// folder that wait together go out as one command.
TEST(MountfsDir, AFolderMadeWhereAFileWasJustRemovedIsRemovedBeforeTheServiceHasIt) {
  Harness h({"list", "rm", "rmdir", "mkdir"});
  h.remote.files = {{"Db", "a file first"}};
  auto root = h.fs.Root();
  root->ReadDirAll();
  h.remote.Hold("Db");  // the file's removal, and the folder's creation behind it, are on their way
  ASSERT_EQ(root->Remove("Db", false), NodeError::kOk);
  ASSERT_EQ(root->Mkdir("Db").first, NodeError::kOk);
  // The service still has the file there, and refuses to list it as a folder.
  h.remote.FailNext("list", "Db", {{RemoteFailure::kStatus, 400, "Bad Request"}});
  EXPECT_EQ(root->Remove("Db", true), NodeError::kOk);
  h.remote.Release("Db");
  h.Settle();
  EXPECT_TRUE(h.remote.files.empty());
  EXPECT_TRUE(h.remote.dirs.empty());
}

TEST(MountfsDir, RemovalsGoInOrderWithTheOtherChangesAndTogetherPerFolder) {
  Harness h({"list", "read", "upload", "rm", "rmdir", "mkdir"}, "good", /*workers=*/1);
  h.remote.dirs = {"d"};
  h.remote.files = {{"saved.txt", "old"}, {"again.txt", "old"}, {"x.txt", "x"}};
  for (int i = 0; i < 5; ++i) h.remote.files["d/f" + std::to_string(i)] = "f";
  auto root = h.fs.Root();
  root->ReadDirAll();
  auto d = h.Get<Dir>(root, "d");
  d->ReadDirAll();

  // A save, then a removal of the same file: the save goes first, the removal after it.
  auto saved = h.Get<File>(root, "saved.txt")->Open(false);
  ASSERT_EQ(saved->Write(0, "new"), NodeError::kOk);
  h.remote.Hold("saved.txt");
  ASSERT_EQ(saved->Flush(), NodeError::kOk);
  saved->Release();
  EXPECT_EQ(root->Remove("saved.txt", false), NodeError::kOk);
  // The one worker is busy with the held save: everything below waits behind it.

  // A removal, then a new file of the same name: the service still lists the old one
  // until the removal is there, and neither a lookup nor a listing brings it back.
  EXPECT_EQ(root->Remove("again.txt", false), NodeError::kOk);
  h.time.Advance(std::chrono::seconds(2));
  EXPECT_EQ(root->Lookup("again.txt").first, NodeError::kNotFound);
  EXPECT_EQ(names(root->ReadDirAll()), "x.txt d/ ");
  auto recreated = root->Create("again.txt");
  ASSERT_EQ(recreated.handle->Write(0, "fresh"), NodeError::kOk);
  recreated.handle->Release();

  // Five files of one folder, then the folder: one command for the files.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d->Remove("f" + std::to_string(i), false), NodeError::kOk);
  EXPECT_EQ(names(d->ReadDirAll()), "");
  h.remote.ClearLog();
  h.remote.Release("saved.txt");
  EXPECT_EQ(root->Remove("d", true), NodeError::kOk);  // goes behind the files below it
  EXPECT_EQ(root->Fsync(), NodeError::kOk);
  h.Settle();
  EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"again.txt", "fresh"}, {"x.txt", "x"}}));
  EXPECT_TRUE(h.remote.dirs.empty());
  const auto finished = h.remote.Finished();
  // Where the call of `kind` naming `path` (alone, or among those of its batch) finished.
  const auto at = [&](const std::string& kind, const std::string& path) {
    return std::find_if(finished.begin(), finished.end(), [&](const std::string& call) {
             return call.rfind("done " + kind + " ", 0) == 0 && (call + " ").find(" " + path + " ") != std::string::npos;
           }) - finished.begin();
  };
  EXPECT_LT(at("upload", "saved.txt"), at("rm", "saved.txt"));
  EXPECT_LT(at("rm", "again.txt"), at("upload", "again.txt"));
  EXPECT_LT(at("upload", "again.txt"), static_cast<long>(finished.size()));
  EXPECT_EQ(std::count(finished.begin(), finished.end(), "done rm d/f0 d/f1 d/f2 d/f3 d/f4"), 1);
  EXPECT_LT(at("rm", "d/f4"), at("rmdir", "d"));
  EXPECT_LT(at("rmdir", "d"), static_cast<long>(finished.size()));
}

// A loop of `rm` in one folder: each process looks its file up and removes it. Neither asks
// the service (the folder was listed once, long enough ago that a miss would list it
// again), and the removals go out as one command once the folder is synced; the folder's
// own removal then answers without waiting for that command, and goes behind it.
TEST(MountfsDir, SingleRemovalsInOneFolderAskNothingAndGoOutAsOneCommand) {
  Harness h({"list", "rm", "rmdir"}, "good", 4, std::chrono::hours(1));
  h.remote.dirs = {"d"};
  const std::string files = "d/f0 d/f1 d/f2 d/f3 d/f4";
  for (int i = 0; i < 5; ++i) h.remote.files["d/f" + std::to_string(i)] = "f";
  auto root = h.fs.Root();
  root->ReadDirAll();
  auto d = h.Get<Dir>(root, "d");
  d->ReadDirAll();
  h.time.Advance(std::chrono::seconds(2));
  h.remote.ClearLog();
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(d->Lookup(name).first, NodeError::kOk);
    EXPECT_EQ(d->Remove(name, false), NodeError::kOk);
    EXPECT_EQ(h.remote.Calls(), std::vector<std::string>{}) << name;
  }
  EXPECT_EQ(d->Fsync(), NodeError::kOk);
  EXPECT_EQ(h.remote.Calls(), std::vector<std::string>{"rm " + files});

  // Again, then the folder while the files' command is still on its way.
  for (int i = 0; i < 5; ++i) h.remote.files["d/f" + std::to_string(i)] = "f";
  h.time.Advance(std::chrono::seconds(2));
  EXPECT_EQ(names(d->ReadDirAll()), "f0 f1 f2 f3 f4 ");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d->Remove("f" + std::to_string(i), false), NodeError::kOk);
  h.remote.ClearLog();
  h.remote.Hold(files);
  auto removed = std::async(std::launch::async, [&] { return root->Remove("d", true); });
  const bool answered = removed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the folder's removal waited for its files' command";
  h.remote.Release(files);
  EXPECT_EQ(removed.get(), NodeError::kOk);
  EXPECT_EQ(root->Fsync(), NodeError::kOk);
  EXPECT_EQ(h.remote.Finished(), (std::vector<std::string>{"done list d", "done rm " + files, "done rmdir d"}));
  EXPECT_TRUE(h.remote.files.empty());
  EXPECT_TRUE(h.remote.dirs.empty());
}

// A removal the service refuses is reported as a refused save is, an fsync of its folder
// answers EIO once, and the name shows again at the next listing.
TEST(MountfsDir, ARemovalTheServiceRefusesIsReportedAndItsNameComesBack) {
  Harness h({"list", "rm"});
  h.remote.files = {{"stays.txt", "s"}, {"goes.txt", "g"}};
  auto root = h.fs.Root();
  root->ReadDirAll();
  h.remote.FailNext("rm", "stays.txt", {FakeRemote::Refused(NodeError::kIo)});  // it printed something
  h.remote.FailNext("rm", "goes.txt", {{RemoteFailure::kStatus, 503, "busy"}});  // retried
  EXPECT_EQ(root->Remove("stays.txt", false), NodeError::kOk);
  EXPECT_EQ(root->Remove("goes.txt", false), NodeError::kOk);
  EXPECT_EQ(root->Fsync(), NodeError::kIo);
  EXPECT_EQ(root->Fsync(), NodeError::kOk);
  h.Settle();
  std::vector<std::string> notes;
  {
    frontend::MutexLock guard(h.time.mu);
    notes = h.fs_notes;
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("The service refused rm /app/stays.txt"), std::string::npos) << notes[0];
  h.time.Advance(std::chrono::seconds(2));
  EXPECT_EQ(names(root->ReadDirAll()), "stays.txt ");
  EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"stays.txt", "s"}}));
}

TEST(MountfsDir, AFileThatLostItsNameIsNeverWrittenBack) {
  struct Case {
    const char* what;
    bool on_service;   // f.txt is on the service before it is opened
    bool flushed;      // the handle's first write was flushed before the name went
    bool rename_over;  // g.txt is renamed over f.txt instead of f.txt being removed
  } cases[] = {
      {"created here, removed", false, false, false},
      {"created here, flushed, removed", false, true, false},
      {"on the service, removed", true, false, false},
      {"on the service, flushed, removed", true, true, false},
      {"created here, renamed over", false, false, true},
      {"on the service, renamed over", true, false, true},
      {"on the service, flushed, renamed over", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"list", "read", "upload", "touch", "rm", "rmdir", "mv"});
    h.remote.dirs = {"d"};
    h.remote.files = {{"d/g.txt", "g bytes"}};
    if (c.on_service) h.remote.files["d/f.txt"] = "old";
    auto root = h.fs.Root();
    auto d = h.Get<Dir>(root, "d");
    auto handle = c.on_service ? h.Get<File>(d, "f.txt")->Open(false) : d->Create("f.txt").handle;
    auto file = handle->file();
    ASSERT_EQ(handle->Write(0, "first"), NodeError::kOk);
    if (c.flushed) {
      ASSERT_EQ(handle->Flush(), NodeError::kOk);
    }
    if (c.rename_over) {
      ASSERT_EQ(d->Rename("g.txt", d, "f.txt"), NodeError::kOk);
    } else {
      ASSERT_EQ(d->Remove("f.txt", false), NodeError::kOk);
    }
    h.Settle();  // the removal's own command
    h.remote.ClearLog();
    ASSERT_EQ(handle->Write(5, " second"), NodeError::kOk);
    std::string got;
    EXPECT_EQ(handle->Read(0, 100, got), NodeError::kOk);  // from memory, as fstat is
    EXPECT_EQ(got, "first second");
    EXPECT_EQ(file->Attr().size, 12u);
    EXPECT_EQ(file->Attr().nlink, 0u);
    ASSERT_EQ(file->Setattr(8, handle.get()), NodeError::kOk);
    EXPECT_EQ(handle->Flush(), NodeError::kOk);
    EXPECT_EQ(handle->Fsync(), NodeError::kOk);
    handle->Release();
    h.Settle();
    EXPECT_EQ(h.remote.Calls(), std::vector<std::string>{});
    if (c.rename_over) {
      EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"d/f.txt", "g bytes"}}));
    } else {
      EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"d/g.txt", "g bytes"}}));
      ASSERT_EQ(d->Remove("g.txt", false), NodeError::kOk);
      EXPECT_EQ(root->Remove("d", true), NodeError::kOk);
      h.Settle();
      EXPECT_TRUE(h.remote.files.empty());
      EXPECT_TRUE(h.remote.dirs.empty());
    }
  }
}

TEST(MountfsDir, RenameOverAnExistingNameActsAsPosixSays) {
  using Files = std::map<std::string, std::string>;
  using Dirs = std::set<std::string>;
  const Files files = {{"f.txt", "f"}, {"g.txt", "g"}, {"a/x", "x"}, {"full/k", "k"}};
  const Dirs dirs = {"a", "empty", "full"};
  struct Case {
    const char* what;
    std::string from, to;
    std::optional<mountfs::RemoteResult> service_says;  // the move's answer, when not the fake's own
    NodeError expected;
    Files files_after;
    Dirs dirs_after;
  } cases[] = {
      {"file over folder", "f.txt", "empty", {}, NodeError::kIsDir, files, dirs},
      {"folder over file", "a", "f.txt", {}, NodeError::kNotDir, files, dirs},
      {"folder over non-empty folder", "a", "full", {}, NodeError::kNotEmpty, files, dirs},
      {"folder over empty folder", "a", "empty", {}, NodeError::kOk,
       {{"f.txt", "f"}, {"g.txt", "g"}, {"empty/x", "x"}, {"full/k", "k"}}, {"empty", "full"}},
      {"file over file", "g.txt", "f.txt", {}, NodeError::kOk, {{"f.txt", "g"}, {"a/x", "x"}, {"full/k", "k"}}, dirs},
      {"onto itself", "f.txt", "f.txt", {}, NodeError::kOk, files, dirs},
      {"the move printed something", "f.txt", "h.txt", FakeRemote::Refused(NodeError::kIo), NodeError::kIo, files,
       dirs},
      {"the service no longer has it", "f.txt", "h.txt", FakeRemote::Refused(NodeError::kNotFound),
       NodeError::kNotFound, files, dirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"list", "mv"});
    h.remote.files = files;
    h.remote.dirs = dirs;
    auto root = h.fs.Root();
    root->ReadDirAll();
    auto moving = root->GetNode(c.from);
    auto replaced = root->GetNode(c.to);
    if (c.service_says) h.remote.FailNext("mv", c.from + " " + c.to, {*c.service_says});
    EXPECT_EQ(root->Rename(c.from, root, c.to), c.expected);
    EXPECT_EQ(h.remote.files, c.files_after);
    EXPECT_EQ(h.remote.dirs, c.dirs_after);
    const bool moved = c.expected == NodeError::kOk;
    EXPECT_EQ(root->GetNode(c.to), moved ? moving : replaced);
    if (c.from != c.to) {
      EXPECT_EQ(root->GetNode(c.from), moved ? nullptr : moving);
    }
  }
}

TEST(MountfsDir, LocalEntriesAreListedUntilTheServiceHasThem) {
  Harness h({"list", "mkdir", "upload"});
  auto root = h.fs.Root();
  h.remote.Hold("made.txt");
  auto created = root->Create("made.txt");
  ASSERT_EQ(created.handle->Write(0, "m"), NodeError::kOk);
  ASSERT_EQ(created.handle->Flush(), NodeError::kOk);
  EXPECT_EQ(names(root->ReadDirAll()), "made.txt ");
  h.remote.Release("made.txt");
  created.handle->Release();
  auto [error, dir] = root->Mkdir("folder");
  ASSERT_EQ(error, NodeError::kOk);
  h.Settle();
  EXPECT_EQ(names(root->ReadDirAll()), "made.txt folder/ ");
  EXPECT_EQ(h.Get<Dir>(root, "folder"), dir);
}

TEST(MountfsDir, OfflineStateAnswersFromMemoryAndRecords) {
  Harness h({"list"});
  h.remote.files = {{"b.txt", "b"}};
  auto root = h.fs.Root();
  root->ReadDirAll();
  h.fs.StateDown();
  EXPECT_EQ(h.fs.State(), "offline-soft");
  h.fs.StateDown();
  EXPECT_EQ(h.fs.State(), "offline");
  h.remote.ClearLog();
  root->Mkdir("x");
  auto created = root->Create("a.txt");
  ASSERT_EQ(created.handle->Write(0, "a"), NodeError::kOk);
  ASSERT_EQ(created.handle->Flush(), NodeError::kOk);
  created.handle->Release();
  ASSERT_EQ(root->Remove("b.txt", false), NodeError::kOk);
  EXPECT_EQ(names(root->ReadDirAll()), "a.txt x/ ");
  std::string kinds;
  for (const auto& op : h.fs.WaitListSnapshot()) kinds += op.name + ":" + op.source + " ";
  EXPECT_EQ(kinds, "mkdir:x upload:a.txt rm:b.txt ");
  EXPECT_TRUE(h.remote.Calls().empty());
  h.fs.StateUp();
  EXPECT_EQ(h.fs.State(), "online-soft");
  h.fs.StateUp();
  EXPECT_EQ(h.fs.State(), "online");
}

TEST(MountfsDir, AHangingRequestHoldsUpNoOtherDirectory) {
  Harness h({"list", "read"});
  h.remote.dirs = {"slow", "fast"};
  h.remote.files = {{"slow/s.txt", "s"}, {"fast/f.txt", "f"}};
  auto root = h.fs.Root();
  auto slow = h.Get<Dir>(root, "slow");
  auto fast = h.Get<Dir>(root, "fast");
  auto file = h.Get<File>(slow, "s.txt");
  h.time.Advance(std::chrono::seconds(2));  // the lookups above listed both folders
  h.remote.Hold("slow");
  h.remote.Hold("slow/s.txt");
  auto listing = std::async(std::launch::async, [&] { return slow->ReadDirAll(); });
  auto reading = std::async(std::launch::async, [&] {
    std::string got;
    return file->Open(false)->Read(0, 10, got);
  });
  h.remote.WaitForCalls(4);  // two listings before, then both hanging requests
  EXPECT_EQ(names(fast->ReadDirAll()), "f.txt ");
  EXPECT_EQ(file->Attr().size, 1u);
  EXPECT_NE(h.Get<Dir>(root, "fast"), nullptr);
  EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  h.remote.Release("slow");
  h.remote.Release("slow/s.txt");
  EXPECT_EQ(names(listing.get()), "s.txt ");
  EXPECT_EQ(reading.get(), NodeError::kOk);
}

}  // namespace
