// The recovery journal: what survives a crash at any byte, damaged records, and the
// mount's changes written there until the service has them.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "mountfs/nodes/fs.h"
#include "mountfs/queue/journal.h"
#include "mountfs_fake_remote.h"

namespace {

using mountfs::JournalEntry;
using mountfs::ParseJournal;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vk-journal-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records in order: each either an entry or the "done" mark of an earlier id.
struct Rec {
  bool done;
  JournalEntry entry;
};
const std::vector<Rec> kRecords = {
    {false, {.id = 1, .kind = "mkdir", .path = "x"}},
    {false, {.id = 2, .kind = "upload", .path = "x/a.txt", .content = std::string("one\0two", 7)}},
    {true, {.id = 1}},
    {false, {.id = 3, .kind = "rm", .path = "b.txt"}},
    {false, {.id = 4, .kind = "upload", .path = "x/a.txt", .content = "second save"}},
    // Moves name a target; saves made over a known content carry its digest.
    {false,
     {.id = 5,
      .kind = "mv",
      .path = "x/a.txt",
      .content = "second save",
      .target = "y/a.txt",
      .base = "11:5e1f"}},
    {true, {.id = 4}},
    {false, {.id = 6, .kind = "upload", .path = "y/a.txt", .base = "11:5e1f"}},
    {false, {.id = 7, .kind = "mvdir", .path = "x", .target = "z"}},
};

std::vector<JournalEntry> model(std::size_t complete) {
  std::vector<JournalEntry> out;
  for (std::size_t i = 0; i < complete; ++i) {
    if (kRecords[i].done) {
      std::erase_if(out, [&](const JournalEntry& e) { return e.id == kRecords[i].entry.id; });
    } else {
      out.push_back(kRecords[i].entry);
    }
  }
  return out;
}

TEST(MountfsJournal, ACutAtAnyByteLeavesTheRecordsBeforeIt) {
  std::string bytes;
  std::vector<std::size_t> ends;
  for (const auto& r : kRecords) {
    bytes += r.done ? mountfs::EncodeDone(r.entry.id) : mountfs::EncodeEntry(r.entry);
    ends.push_back(bytes.size());
  }
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    const std::size_t complete = std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin();
    EXPECT_EQ(ParseJournal(bytes.substr(0, cut)), model(complete)) << "cut at " << cut;
  }
}

TEST(MountfsJournal, ReadingStopsAtADamagedRecord) {
  const std::string first = mountfs::EncodeEntry({.id = 1, .kind = "mkdir", .path = "x"});
  const std::string good = mountfs::EncodeEntry({.id = 2, .kind = "rm", .path = "y"});
  struct Case {
    const char* what;
    std::size_t at;  // byte of `good` to change
    char value;
  } cases[] = {
      {"magic", 0, 'X'},
      {"unknown record type", 4, 9},
      {"id (checksum no longer matches)", 5, 7},
      {"length far too large", 16, 0x7f},
      {"length one short", 13, static_cast<char>(good.size() - 25 - 1)},
      {"checksum", 20, 0},
      {"payload", 30, 'Z'},
  };
  for (const auto& c : cases) {
    std::string damaged = good;
    ASSERT_LT(c.at, damaged.size()) << c.what;
    if (damaged[c.at] == c.value) damaged[c.at] ^= 1;
    damaged[c.at] = c.value;
    const auto got =
        ParseJournal(first + damaged + mountfs::EncodeEntry({.id = 3, .kind = "rm", .path = "z"}));
    EXPECT_EQ(got, (std::vector<JournalEntry>{{.id = 1, .kind = "mkdir", .path = "x"}})) << c.what;
  }
}

TEST(MountfsJournal, SurvivesReopeningATornFileAndEmptiesOnceAllIsConfirmed) {
  TempDir dir;
  const std::string folder = dir.path + "/recovery/c1";
  {
    mountfs::Journal journal(folder);
    ASSERT_EQ(journal.Open(), "");
    EXPECT_TRUE(journal.Left().empty());
    const auto a = journal.Append("upload", "a.txt", "AAA");
    const auto b = journal.Append("rm", "b.txt", "");
    ASSERT_TRUE(a.ok() && b.ok());
    journal.Confirm(a.value);
  }
  {
    std::ofstream(folder + "/journal", std::ios::app | std::ios::binary) << "VKJ1\x01partial";  // a crash mid-write
    mountfs::Journal journal(folder);
    ASSERT_EQ(journal.Open(), "");
    EXPECT_EQ(journal.Left(), (std::vector<JournalEntry>{{.id = 2, .kind = "rm", .path = "b.txt"}}));
    ASSERT_TRUE(journal.Append("touch", "c.txt", "").ok());  // lands after what was left, not after the torn bytes
  }
  mountfs::Journal journal(folder);
  ASSERT_EQ(journal.Open(), "");
  ASSERT_EQ(journal.Left().size(), 2u);
  EXPECT_EQ(journal.Left()[1].path, "c.txt");
  EXPECT_GT(journal.Left()[1].id, journal.Left()[0].id);
  for (const auto& e : journal.Left()) journal.Confirm(e.id);
  EXPECT_EQ(journal.Pending(), 0u);
  EXPECT_EQ(slurp(folder + "/journal"), "");
}

// A large save is written from its private file a piece at a time: the same record
// as one built in memory, and read back whole.
TEST(MountfsJournal, ASaveHeldInAPrivateFileIsRecordedAsTheSameBytes) {
  TempDir dir;
  mountfs::SetSpillFolder(dir.path);
  mountfs::SetSpillAboveForTesting(0);
  std::string big;
  for (unsigned i = 0; i < (5u << 19) + 3; ++i) big += static_cast<char>((i * 131u) % 251);  // pieces and a rest
  const mountfs::Content content(big);
  mountfs::SetSpillAboveForTesting(mountfs::kSpillAbove);
  ASSERT_TRUE(content.spilled());
  const std::string folder = dir.path + "/recovery/c1";
  const JournalEntry moved{
      .kind = "mv", .path = "a.bin", .target = "b/a.bin", .base = mountfs::ContentDigest(big)};
  {
    mountfs::Journal journal(folder);
    ASSERT_EQ(journal.Open(), "");
    ASSERT_TRUE(journal.Append({.kind = "upload", .path = "a.bin"}, content.Snapshot()).ok());
    ASSERT_TRUE(journal.Append(moved, content.Snapshot(), /*durable=*/false).ok());
    ASSERT_TRUE(
        journal.Append({.kind = "upload", .path = "s.txt"}, mountfs::ContentSnapshot(std::string("small")))
            .ok());
  }
  JournalEntry moved_back = moved;
  moved_back.id = 2;
  moved_back.content = big;
  EXPECT_EQ(slurp(folder + "/journal"),
            mountfs::EncodeEntry({.id = 1, .kind = "upload", .path = "a.bin", .content = big}) +
                mountfs::EncodeEntry(moved_back) +
                mountfs::EncodeEntry({.id = 3, .kind = "upload", .path = "s.txt", .content = "small"}));
  mountfs::Journal journal(folder);
  ASSERT_EQ(journal.Open(), "");
  ASSERT_EQ(journal.Left().size(), 3u);
  EXPECT_EQ(journal.Left()[1], moved_back);
  mountfs::SetSpillFolder("");
}

TEST(MountfsJournal, OfflineChangesStayOnDiskUntilTheServiceHasThemAndReplayOnTheNextMount) {
  TempDir dir;
  const std::string folder = dir.path + "/c1";
  {
    mountfs_test::Harness h({"list", "read"});
    h.remote.files = {{"b.txt", "bee"}};
    mountfs::Journal journal(folder);
    ASSERT_EQ(journal.Open(), "");
    h.fs.SetJournal(&journal);
    auto root = h.fs.Root();
    root->ReadDirAll();
    {
      std::lock_guard<frontend::Mutex> guard(h.fs.lock);
      h.fs.state = mountfs::kStateOffline;
    }
    ASSERT_EQ(root->Mkdir("x").first, mountfs::NodeError::kOk);
    auto created = root->Create("a.txt");
    for (const char* save : {"first", "second"}) {
      auto handle = created.file->Open(true);
      ASSERT_EQ(handle->Write(0, save), mountfs::NodeError::kOk);
      ASSERT_EQ(handle->Flush(), mountfs::NodeError::kOk);
      handle->Release();
    }
    ASSERT_EQ(root->Remove("b.txt", false), mountfs::NodeError::kOk);
    created.handle->Release();
    // The mount ends here without any replay (unmount while offline, or kill -9).
  }
  EXPECT_EQ(ParseJournal(slurp(folder + "/journal")),
            (std::vector<JournalEntry>{{.id = 1, .kind = "mkdir", .path = "x"},
                                       {.id = 2, .kind = "upload", .path = "a.txt", .content = "first"},
                                       // made over the first save, which the service will hold by then
                                       {.id = 3,
                                        .kind = "upload",
                                        .path = "a.txt",
                                        .content = "second",
                                        .base = mountfs::ContentDigest("first")},
                                       {.id = 4, .kind = "rm", .path = "b.txt"}}));

  mountfs_test::Harness next({"mkdir", "upload", "rm"});
  next.remote.files = {{"b.txt", "bee"}};
  std::vector<std::string> notes;
  next.fs.SetNotifierForTesting([&](const std::string& m) { notes.push_back(m); });
  mountfs::Journal journal(folder);
  ASSERT_EQ(journal.Open(), "");
  next.fs.SetJournal(&journal);
  EXPECT_EQ(next.fs.RestoreFromJournal(), 4u);
  next.fs.OnlineSync();
  EXPECT_EQ(next.remote.dirs.count("x"), 1u);
  EXPECT_EQ(next.remote.files["a.txt"], "second");
  EXPECT_EQ(next.remote.files.count("b.txt"), 0u);
  EXPECT_EQ(notes, std::vector<std::string>{"Your files were succesfully synced"});
  EXPECT_EQ(journal.Pending(), 0u);
  EXPECT_EQ(slurp(folder + "/journal"), "");
}

TEST(MountfsJournal, AQueuedSaveIsOnDiskUntilTheServiceAcceptsIt) {
  TempDir dir;
  mountfs::Journal journal(dir.path + "/c1");
  ASSERT_EQ(journal.Open(), "");
  {
    mountfs_test::Harness h({"list", "upload"});
    h.fs.SetJournal(&journal);
    h.fs.Root()->ReadDirAll();
    h.remote.Hold("a.txt");
    auto created = h.fs.Root()->Create("a.txt");
    ASSERT_EQ(created.handle->Write(0, "queued"), mountfs::NodeError::kOk);
    ASSERT_EQ(created.handle->Flush(), mountfs::NodeError::kOk);
    // A crash now would still find the save.
    EXPECT_EQ(ParseJournal(slurp(dir.path + "/c1/journal")),
              (std::vector<JournalEntry>{{.id = 1, .kind = "upload", .path = "a.txt", .content = "queued"}}));
    h.remote.Release("a.txt");
    h.Settle();
    created.handle->Release();
  }
  EXPECT_EQ(journal.Pending(), 0u);
  EXPECT_EQ(slurp(dir.path + "/c1/journal"), "");
}

// A removal answers before the service has it, so until then it is in the journal: a mount
// that dies meanwhile leaves it for the next one, which sends it first.
TEST(MountfsJournal, AQueuedRemovalSurvivesTheMountsEnd) {
  TempDir dir;
  const std::string folder = dir.path + "/c1", copy = dir.path + "/after-a-crash";
  {
    mountfs::Journal journal(folder);
    ASSERT_EQ(journal.Open(), "");
    mountfs_test::Harness h({"list", "rm"});
    h.fs.SetJournal(&journal);
    h.remote.files = {{"b.txt", "bee"}};
    h.fs.Root()->ReadDirAll();
    h.remote.Hold("b.txt");
    ASSERT_EQ(h.fs.Root()->Remove("b.txt", false), mountfs::NodeError::kOk);
    EXPECT_EQ(ParseJournal(slurp(folder + "/journal")), (std::vector<JournalEntry>{{1, "rm", "b.txt", ""}}));
    std::filesystem::copy(folder, copy);  // the journal as a crash now would leave it
    h.remote.Release("b.txt");
    h.Settle();
    EXPECT_EQ(journal.Pending(), 0u);
  }
  mountfs_test::Harness next({"rm"});
  next.remote.files = {{"b.txt", "bee"}};
  mountfs::Journal journal(copy);
  ASSERT_EQ(journal.Open(), "");
  next.fs.SetJournal(&journal);
  EXPECT_EQ(next.fs.RestoreFromJournal(), 1u);
  next.fs.OnlineSync();
  EXPECT_TRUE(next.remote.files.empty());
  EXPECT_EQ(journal.Pending(), 0u);
}

TEST(MountfsJournal, ARefusedReplayStaysInTheJournal) {
  TempDir dir;
  const std::string folder = dir.path + "/c1";
  {
    mountfs::Journal journal(folder);
    ASSERT_EQ(journal.Open(), "");
    ASSERT_TRUE(journal.Append("rm", "b.txt", "").ok());
    ASSERT_TRUE(journal.Append("upload", "a.txt", "A").ok());
  }
  mountfs_test::Harness h({"rm", "upload"});
  h.remote.FailNext("rm", "b.txt", {{mountfs_test::RemoteFailure::kStatus, 403, "Forbidden"}});
  mountfs::Journal journal(folder);
  ASSERT_EQ(journal.Open(), "");
  h.fs.SetJournal(&journal);
  h.fs.SetNotifierForTesting([](const std::string&) { ADD_FAILURE() << "no notification while one is kept"; });
  h.fs.RestoreFromJournal();
  h.fs.OnlineSync();
  EXPECT_EQ(h.remote.files["a.txt"], "A");
  EXPECT_EQ(ParseJournal(slurp(folder + "/journal")),
            (std::vector<JournalEntry>{{.id = 1, .kind = "rm", .path = "b.txt"}}));
  ASSERT_EQ(h.fs.WaitListSnapshot().size(), 1u);
}

TEST(MountfsJournal, ASaveOrRemovalTheServiceAcceptedSupersedesOlderRecordsOfItsPath) {
  // The first save meets a blip, then a refusal it keeps for later; meanwhile a newer save
  // (or the file's removal) is queued behind it, and that one goes through: before a replay
  // takes the kept one, or while the replay holds it, queued behind the newer change.
  for (const auto& [removal, replay_meanwhile] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
    SCOPED_TRACE(std::string(removal ? "removed" : "saved again") + (replay_meanwhile ? ", taken by a replay" : ", still recorded"));
    TempDir dir;
    const std::string folder = dir.path + "/c1";
    mountfs::Journal journal(folder);
    ASSERT_EQ(journal.Open(), "");
    mountfs_test::Harness h({"list", "upload", "read", "rm"});
    h.fs.SetJournal(&journal);
    auto root = h.fs.Root();
    root->ReadDirAll();
    auto created = root->Create("f.txt");
    ASSERT_EQ(created.handle->Write(0, "older"), mountfs::NodeError::kOk);
    h.remote.FailNext("upload", "f.txt",
                      {{mountfs_test::RemoteFailure::kTransport, 0, ""}, {mountfs_test::RemoteFailure::kStatus, 403, ""}});
    std::atomic<bool> once{false};
    h.time.on_sleep = [&] {
      if (once.exchange(true)) return;
      if (replay_meanwhile) h.remote.Hold("f.txt");
      if (removal) {
        ASSERT_EQ(root->Remove("f.txt", false), mountfs::NodeError::kOk);
        return;
      }
      ASSERT_EQ(created.handle->Write(0, "newer"), mountfs::NodeError::kOk);
      ASSERT_EQ(created.handle->Flush(), mountfs::NodeError::kOk);
    };
    ASSERT_EQ(created.handle->Flush(), mountfs::NodeError::kOk);
    std::thread replay;
    if (replay_meanwhile) {
      h.remote.WaitForCalls(4);  // a listing, the older save twice, and the newer change, held
      ASSERT_EQ(h.fs.WaitListSnapshot().size(), 1u);
      replay = std::thread([&] { h.fs.OnlineSync(); });
      while (!h.fs.WaitListSnapshot().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      h.remote.Release("f.txt");
      replay.join();
    }
    h.Settle();
    created.handle->Release();
    h.Settle();
    using Files = std::map<std::string, std::string>;
    EXPECT_EQ(h.remote.files, (removal ? Files{} : Files{{"f.txt", "newer"}}));
    EXPECT_TRUE(h.fs.WaitListSnapshot().empty());  // nothing older left to replay over it
    EXPECT_EQ(journal.Pending(), 0u);
    EXPECT_TRUE(ParseJournal(slurp(folder + "/journal")).empty());
  }
}

TEST(MountfsJournal, AChangeRefusedForGoodIsDroppedAndReportedOnce) {
  TempDir dir;
  const std::string folder = dir.path + "/c1";
  mountfs::Journal journal(folder);
  ASSERT_EQ(journal.Open(), "");
  mountfs_test::Harness h({"list", "upload", "read"});
  h.fs.SetJournal(&journal);
  auto root = h.fs.Root();
  root->ReadDirAll();
  // Refused when sent at once, with fsync waiting for it...
  auto created = root->Create("out.txt");
  ASSERT_EQ(created.handle->Write(0, "x"), mountfs::NodeError::kOk);
  h.remote.FailNext("upload", "out.txt", {{mountfs_test::RemoteFailure::kStatus, 400, "escapes /app"}});
  EXPECT_EQ(created.handle->Fsync(), mountfs::NodeError::kIo);
  created.handle->Release();
  h.Settle();
  // ...and when replayed after the link came back.
  {
    std::lock_guard<frontend::Mutex> guard(h.fs.lock);
    h.fs.state = mountfs::kStateOffline;
  }
  auto later = root->Create("later.txt");
  ASSERT_EQ(later.handle->Write(0, "y"), mountfs::NodeError::kOk);
  later.handle->Release();
  h.remote.FailNext("upload", "later.txt", {{mountfs_test::RemoteFailure::kStatus, 400, "escapes /app"}});
  {
    std::lock_guard<frontend::Mutex> guard(h.fs.lock);
    h.fs.state = mountfs::kStateOnline;
  }
  h.fs.OnlineSync();
  EXPECT_TRUE(h.fs.WaitListSnapshot().empty());  // not sent again at every cycle or mount
  EXPECT_EQ(journal.Pending(), 0u);
  EXPECT_TRUE(h.remote.files.empty());
  const auto lines = mountfs::TakeReport(folder);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("/app/out.txt"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("/app/later.txt"), std::string::npos) << lines[1];
  EXPECT_TRUE(mountfs::TakeReport(folder).empty());  // shown once
}

}  // namespace

// A move recorded offline that the service will never do is dropped and reported as a
// refused save is, not kept and sent again at every replay and every mount; what was
// recorded after it still goes.
TEST(MountfsJournal, AReplayedMoveRefusedForGoodIsDroppedAndReported) {
  struct Case {
    const char* name;
    std::function<void(mountfs_test::FakeRemote&)> console;  // what the service answers or holds by the replay
    bool folder;
  } cases[] = {
      {"a file's move answered 400",
       [](mountfs_test::FakeRemote& r) {
         r.FailNext("mv", "a.txt moved.txt", {{mountfs_test::RemoteFailure::kStatus, 400, "Bad Request"}});
       },
       false},
      {"a file's move onto a folder made there meanwhile", [](mountfs_test::FakeRemote& r) { r.dirs.insert("moved.txt"); },
       false},
      {"a folder's move onto a folder filled there meanwhile",
       [](mountfs_test::FakeRemote& r) {
         r.dirs.insert("moved.txt");
         r.files["moved.txt/theirs"] = "t";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.path + "/c1";
    mountfs::Journal journal(folder);
    ASSERT_EQ(journal.Open(), "");
    mountfs_test::Harness h({"list", "read", "mv", "rm"});
    h.remote.files = {{"b.txt", "bee"}};
    if (c.folder) {
      h.remote.dirs = {"a.txt"};
      h.remote.files["a.txt/x"] = "x";
    } else {
      h.remote.files["a.txt"] = "A";
    }
    h.fs.SetJournal(&journal);
    auto root = h.fs.Root();
    root->ReadDirAll();
    {
      std::lock_guard<frontend::Mutex> guard(h.fs.lock);
      h.fs.state = mountfs::kStateOffline;
    }
    ASSERT_EQ(root->Rename("a.txt", root, "moved.txt"), mountfs::NodeError::kOk);
    ASSERT_EQ(root->Remove("b.txt", false), mountfs::NodeError::kOk);
    c.console(h.remote);
    auto want = h.remote.files;  // all but the removal recorded after the move
    want.erase("b.txt");
    {
      std::lock_guard<frontend::Mutex> guard(h.fs.lock);
      h.fs.state = mountfs::kStateOnline;
    }
    h.fs.OnlineSync();
    EXPECT_TRUE(h.fs.WaitListSnapshot().empty());
    EXPECT_EQ(journal.Pending(), 0u);
    EXPECT_EQ(h.remote.files, want);
    const auto lines = mountfs::TakeReport(folder);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("/app/a.txt to /app/moved.txt"), std::string::npos) << lines[0];
    {
      std::lock_guard<frontend::Mutex> guard(h.time.mu);
      EXPECT_EQ(h.fs_notes, lines);
    }
    h.fs.OnlineSync();  // nothing is sent again
    const auto calls = h.remote.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "mv a.txt moved.txt"), 1);
  }
}

// Where a replay sent a save made over a change in the console outlives the mount: the link
// goes down right after the conflict copy went out, the mount ends, and the next mount
// replays the removal recorded after that save on the copy, not on the console's version.
TEST(MountfsJournal, AChangeAfterASaveThatWentBesideAConsoleChangeFollowsItAtTheNextMount) {
  TempDir dir;
  const std::string folder = dir.path + "/c1";
  std::map<std::string, std::string> left;
  {
    mountfs::Journal journal(folder);
    ASSERT_EQ(journal.Open(), "");
    mountfs_test::Harness h({"list", "read", "upload", "rm"});
    h.remote.files = {{"kept.txt", "kept"}};
    h.fs.SetJournal(&journal);
    auto root = h.fs.Root();
    root->ReadDirAll();
    auto file = h.Get<mountfs::File>(root, "kept.txt");
    {
      auto reading = file->Open(false);
      std::string out;
      ASSERT_EQ(reading->Read(0, 100, out), mountfs::NodeError::kOk);  // its content is known here
      reading->Release();
    }
    h.fs.StateDown();
    h.fs.StateDown();
    auto handle = file->Open(true);
    ASSERT_EQ(handle->Write(0, "mine"), mountfs::NodeError::kOk);
    handle->Release();
    ASSERT_EQ(root->Remove("kept.txt", false), mountfs::NodeError::kOk);
    h.remote.files["kept.txt"] = "theirs";  // changed in the console meanwhile
    h.remote.GoDownAfterTheConflictCopyOf("kept.txt");
    h.time.on_sleep = [&] { h.fs.StateDown(), h.fs.StateDown(); };
    h.fs.StateUp();
    h.fs.StateUp();
    h.fs.OnlineSync();
    ASSERT_EQ(h.fs.WaitListSnapshot().size(), 1u);
    EXPECT_EQ(journal.Pending(), 1u);  // the removal: where the copy went is no change of its own
    left = h.remote.files;
    // The mount ends here, offline.
  }
  mountfs_test::Harness next({"list", "read", "upload", "rm"});
  next.remote.files = left;
  mountfs::Journal journal(folder);
  ASSERT_EQ(journal.Open(), "");
  next.fs.SetJournal(&journal);
  EXPECT_EQ(next.fs.RestoreFromJournal(), 1u);
  next.fs.OnlineSync();
  EXPECT_EQ(next.remote.files, (std::map<std::string, std::string>{{"kept.txt", "theirs"}}));
  EXPECT_TRUE(next.fs.WaitListSnapshot().empty());
  EXPECT_EQ(journal.Pending(), 0u);
  EXPECT_EQ(mountfs::PendingInFolder(folder), 0u);
}
