// What the nodes answer to the calls programs make beside reading and writing: the
// times they show, the name length they accept, links, and pages of a shared map.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "mountfs/nodes/fs.h"
#include "mountfs_fake_remote.h"

namespace {

using mountfs::Dir;
using mountfs::File;
using mountfs::Node;
using mountfs::NodeError;
using mountfs::WallTime;
using mountfs_test::Harness;
using namespace std::chrono_literals;

// The node at `path` as the mount holds it now, without asking the service.
std::shared_ptr<Node> at(Harness& h, const std::string& path) {
  // Walks one path component per turn; an empty path is the root and a missing component ends the
  // walk with null. For "d/f.txt" the first part is "d" and from becomes 2, then "f.txt" takes the
  // rest and from reaches the path's size.
  std::shared_ptr<Node> node = h.fs.Root();
  std::size_t from = 0;
  while (node && from < path.size()) {
    const std::size_t slash = path.find('/', from);
    const std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    // The cast is unchecked, so every component before the last must name a folder.
    node = std::static_pointer_cast<Dir>(node)->GetNode(part);
    from = slash == std::string::npos ? path.size() : slash + 1;
  }
  return node;
}

// Each row gets a fresh mount, makes one change five seconds after the warm-up, and then compares
// the times of all paths involved. A path in neither set must still show the mount time, so a row
// also proves what its change leaves alone.
TEST(MountfsAttr, TimesMoveWithEachChangeAndStayOtherwise) {
  const std::vector<std::string> paths = {"", "d", "d/f.txt", "g.txt"};
  struct Case {
    const char* what;
    std::function<void(Harness&)> change;
    std::set<std::string> modified;         // modification (and change) time is now
    // A rename fills this: the moved file keeps its modification time while both folders count as
    // modified.
    std::set<std::string> changed_only = {};  // only the change time is now
  };
  // These look the node up when called, since every row builds its own mount and nodes.
  auto dir = [](Harness& h) { return std::static_pointer_cast<Dir>(at(h, "d")); };
  auto file = [](Harness& h) { return std::static_pointer_cast<File>(at(h, "d/f.txt")); };
  const Case cases[] = {
      {"nothing but reading",
       [&](Harness& h) {
         std::string got;
         auto reader = file(h)->Open(false);
         ASSERT_EQ(reader->Read(0, 10, got), NodeError::kOk);
         reader->Release();
         dir(h)->ReadDirAll();
       },
       {}},
      {"a write",
       [&](Harness& h) {
         auto writer = file(h)->Open(false);
         ASSERT_EQ(writer->Write(1, "x"), NodeError::kOk);
         writer->Release();
       },
       {"d/f.txt"}},
      {"a truncation", [&](Harness& h) { ASSERT_EQ(file(h)->Setattr(2), NodeError::kOk); }, {"d/f.txt"}},
      {"a creation", [&](Harness& h) { dir(h)->Create("new.txt").handle->Release(); }, {"d", "d/new.txt"}},
      {"a new folder", [&](Harness& h) { ASSERT_EQ(dir(h)->Mkdir("sub").first, NodeError::kOk); }, {"d", "d/sub"}},
      {"a removal", [&](Harness& h) { ASSERT_EQ(dir(h)->Remove("f.txt", false), NodeError::kOk); }, {"d"}},
      {"a rename into another folder",
       [&](Harness& h) { ASSERT_EQ(dir(h)->Rename("f.txt", h.fs.Root(), "h.txt"), NodeError::kOk); },
       {"", "d"},
       {"h.txt"}},
      {"a size the console changed, seen in a listing",
       [&](Harness& h) {
         // 14 bytes instead of 5: the listing shows the change through the size alone.
         h.remote.files["d/f.txt"] = "longer content";
         dir(h)->ReadDirAll();
       },
       {"d/f.txt"}},
      {"a content the console changed, seen in a read",
       [&](Harness& h) {
         // Same length as the old "12345", so a size comparison could not reveal it; the bytes
         // have to be read.
         h.remote.files["d/f.txt"] = "54321";
         std::string got;
         ASSERT_EQ(file(h)->Open(false)->Read(0, 10, got), NodeError::kOk);
         EXPECT_EQ(got, "54321");
       },
       {"d/f.txt"}},
      {"a file the console made, seen in a listing",
       [&](Harness& h) {
         h.remote.files["d/made.txt"] = "m";
         dir(h)->ReadDirAll();
       },
       {"d", "d/made.txt"}},
      {"a file the console removed, seen in a listing",
       [&](Harness& h) {
         h.remote.files.erase("d/f.txt");
         dir(h)->ReadDirAll();
       },
       {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"list", "read", "upload", "touch", "rm", "mv", "mkdir"});
    h.remote.dirs = {"d"};
    h.remote.files = {{"d/f.txt", "12345"}, {"g.txt", "abc"}};
    // The warm-up lists both folders and reads the file, so the mount already knows the old state
    // that the console rows then change behind its back.
    h.fs.Root()->ReadDirAll();
    h.Get<Dir>(h.fs.Root(), "d")->ReadDirAll();
    std::string got;
    ASSERT_EQ(file(h)->Open(false)->Read(0, 10, got), NodeError::kOk);
    // Nodes nobody changed show the mount's one fixed time, so they compare equal.
    for (const auto& p : paths) EXPECT_EQ(at(h, p)->Attr().times.mtime, h.fs.MountedAt()) << p;
    // Sets now apart from the mount time, and makes the listings more than a second old, so that
    // the next ReadDirAll asks the service instead of answering from memory.
    h.time.Advance(5s);
    c.change(h);
    h.Settle();
    // Exact comparison works because the harness clock moves only when the test advances it.
    const WallTime now = h.fs.WallNow();
    ASSERT_GT(now, h.fs.MountedAt());
    // Adds the paths that exist only after the change, such as "d/new.txt", to the four checked in
    // every row.
    std::set<std::string> all(paths.begin(), paths.end());
    all.insert(c.modified.begin(), c.modified.end());
    all.insert(c.changed_only.begin(), c.changed_only.end());
    for (const auto& p : all) {
      auto node = at(h, p);
      if (!node) continue;  // removed or moved away
      const auto times = node->Attr().times;
      const bool modified = c.modified.count(p) > 0;
      EXPECT_EQ(times.mtime, modified ? now : h.fs.MountedAt()) << p;
      // A modification moves the change time as well, so a path in either set must show now here.
      EXPECT_EQ(times.ctime, modified || c.changed_only.count(p) ? now : h.fs.MountedAt()) << p;
    }
  }
}

TEST(MountfsAttr, TimesSetByACallerAreKeptUntilTheNextChange) {
  Harness h({"list", "read", "upload"});
  h.remote.files = {{"f.txt", "abc"}};
  auto file = h.Get<File>(h.fs.Root(), "f.txt");
  const WallTime set = WallTime(std::chrono::seconds(1000000000));
  file->SetTimes(set - 1s, set);
  h.time.Advance(2s);
  h.fs.Root()->ReadDirAll();  // the same size listed again: no change
  auto times = file->Attr().times;
  EXPECT_EQ(times.atime, set - 1s);
  EXPECT_EQ(times.mtime, set);
  // The change time is not the caller's to choose: it is the moment of SetTimes, two seconds
  // before now.
  EXPECT_EQ(times.ctime, h.fs.WallNow() - 2s);
  auto writer = file->Open(false);
  ASSERT_EQ(writer->Write(0, "x"), NodeError::kOk);
  writer->Release();
  // Checked before Settle: the write replaces the caller's time at once, without waiting for the
  // upload.
  EXPECT_EQ(file->Attr().times.mtime, h.fs.WallNow());
  h.Settle();
}

TEST(MountfsAttr, NamesOverTheLimitAreRefusedAtEveryEntryPoint) {
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  struct Case {
    const char* what;
    std::function<NodeError(Harness&, const std::string&)> call;
    NodeError at_limit;  // the answer for a name of 255 bytes
  };
  // At 255 bytes each call gets its usual answer: lookup and remove find no such name, and links
  // are refused whatever the name. With 256 bytes the length must be judged first, or those rows
  // would give the same answers again.
  const Case cases[] = {
      {"lookup", [](Harness& h, const std::string& n) { return h.fs.Root()->Lookup(n).first; },
       NodeError::kNotFound},
      {"create",
       [](Harness& h, const std::string& n) {
         auto created = h.fs.Root()->Create(n);
         // A refused creation may carry no handle; a successful one must be released.
         if (created.handle) created.handle->Release();
         return created.error;
       },
       NodeError::kOk},
      {"mkdir", [](Harness& h, const std::string& n) { return h.fs.Root()->Mkdir(n).first; }, NodeError::kOk},
      {"rename to it", [](Harness& h, const std::string& n) { return h.fs.Root()->Rename("f.txt", h.fs.Root(), n); },
       NodeError::kOk},
      {"remove", [](Harness& h, const std::string& n) { return h.fs.Root()->Remove(n, false); },
       NodeError::kNotFound},
      {"link or symbolic link", [](Harness& h, const std::string& n) { return h.fs.Root()->Link(n); },
       NodeError::kNotPermitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"list", "upload", "touch", "mkdir", "mv", "rm"});
    h.remote.files = {{"f.txt", "abc"}};
    h.fs.Root()->ReadDirAll();
    // Forgets the warm-up listing, so that the log checked below holds only what the overlong name
    // caused.
    h.remote.ClearLog();
    EXPECT_EQ(c.call(h, too_long), NodeError::kNameTooLong);
    // Lets queued work finish first; otherwise a request still waiting in the queue would escape
    // the check.
    h.Settle();
    EXPECT_TRUE(h.remote.Calls().empty());  // nothing reaches the service
    EXPECT_EQ(c.call(h, longest), c.at_limit);
    h.Settle();
  }
  EXPECT_EQ(mountfs::ToErrno(NodeError::kNameTooLong), ENAMETOOLONG);
  EXPECT_EQ(mountfs::ToErrno(NodeError::kNotPermitted), EPERM);
}

// The kernel writes back the pages of a shared map through any writable handle of the
// file; the next flush, of whichever handle, sends them as a write of its own would.
TEST(MountfsAttr, PagesWrittenBackThroughAnotherHandleGoWithTheNextFlush) {
  Harness h({"list", "read", "upload"});
  h.remote.files = {{"f.txt", "abcdef"}};
  auto file = h.Get<File>(h.fs.Root(), "f.txt");
  auto mapped = file->Open(false);
  auto other = file->Open(false);
  // The write carries the whole content though only three bytes differ, and goes through the
  // handle that is not flushed next. The flush of mapped must therefore send bytes held by the
  // file, not by its own handle.
  ASSERT_EQ(other->Write(0, "XYZdef", /*from_cache=*/true), NodeError::kOk);
  // Gives a wrongly queued upload the time to arrive, so that the unchanged content below proves
  // something.
  h.Settle();
  EXPECT_EQ(h.remote.files["f.txt"], "abcdef");  // nothing before a flush
  ASSERT_EQ(mapped->Flush(), NodeError::kOk);
  h.Settle();
  EXPECT_EQ(h.remote.files["f.txt"], "XYZdef");
  // Pages written back after the last flush go at the release.
  ASSERT_EQ(other->Write(0, "123", /*from_cache=*/true), NodeError::kOk);
  // Releasing mapped is enough even though other wrote the pages and is still open: "123" over
  // "XYZdef" gives "123def".
  mapped->Release();
  h.Settle();
  EXPECT_EQ(h.remote.files["f.txt"], "123def");
  other->Release();
  h.Settle();
}

}  // namespace
