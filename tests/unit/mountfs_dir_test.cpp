// Directory nodes without the kernel: listings, lookups, creation, removal and
// renaming against the in-memory service.
#include <gtest/gtest.h>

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

TEST(MountfsDir, RemovalAnswersWhatTheServiceDid) {
  Harness h({"list", "rm", "rmdir"});
  h.remote.dirs = {"full", "empty"};
  h.remote.files = {{"full/keep.txt", "k"}, {"gone.txt", "g"}, {"stays.txt", "s"}};
  auto root = h.fs.Root();
  root->ReadDirAll();
  EXPECT_EQ(root->Remove("full", true), NodeError::kNotEmpty);
  EXPECT_EQ(root->Remove("empty", true), NodeError::kOk);
  EXPECT_EQ(root->Remove("gone.txt", false), NodeError::kOk);
  h.remote.FailNext("rm", "stays.txt", {{RemoteFailure::kStatus, 500, ""}});
  EXPECT_EQ(root->Remove("stays.txt", false), NodeError::kIo);
  h.remote.FailNext("rm", "stays.txt", {FakeRemote::Refused(NodeError::kIo)});  // it printed something
  EXPECT_EQ(root->Remove("stays.txt", false), NodeError::kIo);
  h.remote.files.erase("stays.txt");  // removed in the console meanwhile
  EXPECT_EQ(root->Remove("stays.txt", false), NodeError::kNotFound);
  h.remote.files["stays.txt"] = "s";
  EXPECT_NE(root->GetNode("stays.txt"), nullptr);
  EXPECT_EQ(root->GetNode("gone.txt"), nullptr);
  EXPECT_EQ(h.remote.dirs, (std::set<std::string>{"full"}));
  EXPECT_EQ(h.remote.files, (std::map<std::string, std::string>{{"full/keep.txt", "k"}, {"stays.txt", "s"}}));
}

// An unlinked or renamed-over file lives on for its open handles, like an inode without
// a name: what they write afterwards reaches no path, and its earlier uploads go first.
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
      EXPECT_TRUE(h.remote.files.empty());
      EXPECT_TRUE(h.remote.dirs.empty());
    }
  }
}

TEST(MountfsDir, AFileWhoseRemovalFailedKeepsItsName) {
  Harness h({"list", "read", "upload", "rm"});
  h.remote.files = {{"f.txt", "old"}};
  auto root = h.fs.Root();
  auto handle = h.Get<File>(root, "f.txt")->Open(false);
  ASSERT_EQ(handle->Write(0, "new"), NodeError::kOk);
  h.remote.FailNext("rm", "f.txt", {{RemoteFailure::kTransport, 0, ""}});
  EXPECT_EQ(root->Remove("f.txt", false), NodeError::kIo);
  handle->Release();
  h.Settle();
  EXPECT_EQ(h.remote.files["f.txt"], "new");
  EXPECT_EQ(root->GetNode("f.txt"), handle->file());
}

// What POSIX decides on its own is answered here; the service's refusals are answered too.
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
