// File nodes without the kernel: what writes, truncations and reads do to a file's
// content, what reaches the service, and how failures are answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "mountfs/nodes/fs.h"
#include "mountfs_fake_remote.h"

namespace {

using mountfs::File;
using mountfs::FileHandle;
using mountfs::NodeError;
using mountfs_test::Harness;
using std::string_literals::operator""s;

// Every pair of a case and a setting.
template <class Case, std::size_t N, class Setting>
std::vector<std::pair<Case, Setting>> cartesian(const Case (&cases)[N], std::initializer_list<Setting> settings) {
  // The settings form the outer loop, so the whole case table runs under one setting before the
  // next begins: 14 cases with 2 settings give 28 pairs, the first 14 sharing the first setting.
  // The pairs hold copies of both parts.
  std::vector<std::pair<Case, Setting>> out;
  for (const auto& setting : settings)
    for (const auto& c : cases) out.emplace_back(c, setting);
  return out;
}

// One change to a file. kTruncate goes through the open handle and kPathTruncate through the node
// with no handle; `bytes` matters to kWrite alone.
struct Step {
  enum Kind { kWrite, kTruncate, kPathTruncate } kind;
  std::uint64_t offset;  // or the new size
  std::string bytes;
};

// The content is checked in two stages: first as the attributes and the open handle show it,
// before any flush, then as the service holds it after the release. A mistake in patching shows in
// the first, a mistake in uploading in the second.
TEST(MountfsFile, WritesAndTruncationsKeepTheRestOfTheFile) {
  struct Case {
    const char* what;
    std::optional<std::string> service;  // nullopt: the file is created here
    bool open_truncate;
    std::vector<Step> steps;
    // Contents with zero bytes need the s suffix in the table, since a plain literal would end at
    // the first zero. Writing one byte at 12 in a 10-byte file fills offsets 10 and 11 with zeros,
    // so the result has 13 bytes.
    std::string expected;
  } cases[] = {
      {"patch in the middle", "0123456789", false, {{Step::kWrite, 4, "ab"}}, "0123ab6789"},
      {"overwrite the head", "0123456789", false, {{Step::kWrite, 0, "abc"}}, "abc3456789"},
      {"append", "0123456789", false, {{Step::kWrite, 10, "x\n"}}, "0123456789x\n"},
      {"write past the end", "0123456789", false, {{Step::kWrite, 12, "z"}}, "0123456789\0\0z"s},
      {"truncate to zero", "0123456789", false, {{Step::kTruncate, 0, ""}}, ""},
      {"truncate shorter", "0123456789", false, {{Step::kTruncate, 4, ""}}, "0123"},
      {"truncate longer", "0123456789", false, {{Step::kTruncate, 12, ""}}, "0123456789\0\0"s},
      {"truncate then write", "0123456789", false, {{Step::kTruncate, 0, ""}, {Step::kWrite, 0, "hi"}}, "hi"},
      {"truncate by path", "0123456789", false, {{Step::kPathTruncate, 3, ""}}, "012"},
      {"open with truncation", "0123456789", true, {}, ""},
      {"open with truncation, write", "0123456789", true, {{Step::kWrite, 0, "new"}}, "new"},
      {"new file", std::nullopt, false, {{Step::kWrite, 0, "abc"}, {Step::kWrite, 1, "X"}}, "aXc"},
      {"new file, nothing written", std::nullopt, false, {}, ""},
      {"new file, sparse", std::nullopt, false, {{Step::kWrite, 3, "z"}}, "\0\0\0z"s},
  };
  // Held in memory, and with every content in a private file.
  for (const auto& [c, above] : cartesian(cases, {mountfs::kSpillAbove, std::uint64_t{0}})) {
    SCOPED_TRACE(std::string(c.what) + (above == 0 ? ", in a private file" : ""));
    mountfs::SetSpillAboveForTesting(above);
    Harness h({"list", "read", "upload", "touch"});
    std::shared_ptr<File> file;
    std::unique_ptr<FileHandle> handle;
    // A file the service already has is looked up by name and opened; one made here gets its node
    // and its handle together from Create, so `open_truncate` has no part in that branch.
    if (c.service) {
      h.remote.files["f.txt"] = *c.service;
      file = h.Get<File>(h.fs.Root(), "f.txt");
      handle = file->Open(c.open_truncate);
    } else {
      auto created = h.fs.Root()->Create("f.txt");
      ASSERT_EQ(created.error, NodeError::kOk);
      file = created.file;
      handle = std::move(created.handle);
    }
    for (const auto& step : c.steps) {
      if (step.kind == Step::kWrite) {
        EXPECT_EQ(handle->Write(step.offset, step.bytes), NodeError::kOk);
      } else {
        // Setattr takes the new size from `offset`. A null handle stands for truncation by path,
        // which must still be visible through the handle opened above.
        EXPECT_EQ(file->Setattr(step.offset, step.kind == Step::kTruncate ? handle.get() : nullptr),
                  NodeError::kOk);
      }
    }
    // Attributes and handle are asked before the flush, so both must answer from the content as
    // changed here, not from the size or bytes the service still has.
    EXPECT_EQ(file->Attr().size, c.expected.size());
    std::string got;
    EXPECT_EQ(handle->Read(0, 1 << 20, got), NodeError::kOk);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(handle->Flush(), NodeError::kOk);
    handle->Release();
    h.Settle();
    EXPECT_EQ(h.remote.files["f.txt"], c.expected);
  }
  // Restored because the setting outlives the harness and would change how later tests in this
  // process hold their contents.
  mountfs::SetSpillAboveForTesting(mountfs::kSpillAbove);
}

// A large content stays on disk once the file is closed and its saves are on the service,
// so it still reads while offline; online, the next reader fetches it again. Beyond the
// kept totals the least recently used is let go and reads offline as never fetched.
TEST(MountfsFile, LargeContentsStayOnDiskForOfflineReadingWithinTheirLimits) {
  mountfs::SetSpillAboveForTesting(4);
  // The contents are 10 bytes each, above the threshold of 4, and one limit is binding per case.
  // Two files make 20 bytes and fit in 25, the third makes 30; in the other case the third file
  // exceeds the count of 2, while 30 bytes are far below 1 GiB.
  struct Case {
    const char* what;
    std::uint64_t bytes;
    std::size_t files;
  } cases[] = {{"bytes", 25, 64}, {"files", std::uint64_t{1} << 30, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"list", "read", "upload"});
    h.fs.SetKeptLargeLimitsForTesting(c.bytes, c.files);
    h.remote.files = {{"a.txt", "aaaaaaaaaa"}, {"b.txt", "bbbbbbbbbb"}, {"c.txt", "cccccccccc"}};
    std::string got;
    auto a = h.Get<File>(h.fs.Root(), "a.txt");
    // OpenForReading fetches at the open itself: no Read follows, yet the content is on disk after
    // the release.
    auto [opened, reader] = a->OpenForReading();
    ASSERT_EQ(opened, NodeError::kOk);
    reader->Release();
    EXPECT_TRUE(a->data.spilled());

    // Written, closed while its save waits, then on the service: kept all along.
    auto b = h.Get<File>(h.fs.Root(), "b.txt");
    auto writer = b->Open(false);
    ASSERT_EQ(writer->Write(8, "AB"), NodeError::kOk);  // fetches the rest first
    // Holding the upload keeps the save unfinished while the writer closes, so Flush must return
    // without waiting for it, and the next handle must read the local bytes, not the service's old
    // ones.
    h.remote.Hold("b.txt");
    ASSERT_EQ(writer->Flush(), NodeError::kOk);
    writer->Release();
    auto again = b->Open(false);
    EXPECT_EQ(again->Read(0, 100, got), NodeError::kOk);
    EXPECT_EQ(got, "bbbbbbbbAB");
    again->Release();
    h.remote.Release("b.txt");
    h.Settle();
    EXPECT_EQ(h.remote.files["b.txt"], "bbbbbbbbAB");
    EXPECT_TRUE(b->data.spilled());
    EXPECT_TRUE(a->data.spilled());

    // A third one pushes out the least recently used: `a`.
    h.remote.ClearLog();
    auto c_file = h.Get<File>(h.fs.Root(), "c.txt");
    auto [c_opened, c_reader] = c_file->OpenForReading();
    ASSERT_EQ(c_opened, NodeError::kOk);
    c_reader->Release();
    EXPECT_FALSE(a->data.spilled());
    EXPECT_TRUE(b->data.spilled());
    // The log was cleared before this open, so the single entry also shows that letting go of `a`
    // and keeping `b` cost no request.
    EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"read c.txt"}));

    h.fs.StateDown();
    h.fs.StateDown();
    for (const auto& [file, bytes] : {std::pair{b, "bbbbbbbbAB"}, std::pair{c_file, "cccccccccc"}}) {
      auto offline = file->Open(false);
      EXPECT_EQ(offline->Read(0, 100, got), NodeError::kOk);
      EXPECT_EQ(got, bytes);
      offline->Release();
    }
    auto gone = a->Open(false);
    EXPECT_EQ(gone->Read(0, 100, got), NodeError::kIo);  // unknown, as one never fetched
    gone->Release();
  }
  mountfs::SetSpillAboveForTesting(mountfs::kSpillAbove);
}

// A writer that has already flushed sends nothing more at its close, so a size change
// by path (or through that writer) is sent at once, after the writer's upload.
TEST(MountfsFile, ASizeChangeAfterAWritersFlushIsSentInOrder) {
  for (const bool through_the_writer : {false, true}) {
    SCOPED_TRACE(through_the_writer ? "ftruncate through the writer" : "truncate by path");
    Harness h({"list", "read", "upload"});
    h.remote.files["f.txt"] = "0123456789";
    auto file = h.Get<File>(h.fs.Root(), "f.txt");
    auto writer = file->Open(false);
    ASSERT_EQ(writer->Write(10, "ab"), NodeError::kOk);
    // The held upload is still unfinished when the size change arrives, which is the moment at
    // which the two could be sent in the wrong order.
    h.remote.Hold("f.txt");
    ASSERT_EQ(writer->Flush(), NodeError::kOk);
    ASSERT_EQ(file->Setattr(3, through_the_writer ? writer.get() : nullptr), NodeError::kOk);
    h.remote.Release("f.txt");
    h.Settle();
    EXPECT_EQ(h.remote.files["f.txt"], "012");
    // The writer's content is 12 bytes, "0123456789ab", and the cut one is "012". In the reverse
    // order the service would end with the 12 bytes.
    EXPECT_EQ(h.remote.Finished(), (std::vector<std::string>{"done list ", "done read f.txt", "done upload f.txt",
                                                             "done upload f.txt"}));
    writer->Release();
    h.Settle();
    EXPECT_EQ(h.remote.files["f.txt"], "012");
  }
}

TEST(MountfsFile, FetchesOncePerHandle) {
  Harness h({"list", "read"});
  h.remote.files["f.txt"] = "abcdefghijkl";
  auto file = h.Get<File>(h.fs.Root(), "f.txt");
  h.remote.ClearLog();
  auto a = file->Open(false);
  std::string got;
  // Of the 12 bytes, a read of 10 at offset 5 gets the 7 that remain; at offset 12, the end
  // itself, the answer is kOk with nothing in `got`.
  EXPECT_EQ(a->Read(5, 10, got), NodeError::kOk);
  EXPECT_EQ(got, "fghijkl");
  EXPECT_EQ(a->Read(12, 10, got), NodeError::kOk);
  EXPECT_EQ(got, "");
  EXPECT_EQ(a->Read(8, 2, got), NodeError::kOk);
  EXPECT_EQ(got, "ij");
  EXPECT_EQ(h.remote.Calls().size(), 1u);
  h.remote.files["f.txt"] = "ABCDEFGHIJKL";
  // The kernel caches what one open read, so a reader starting over keeps that content;
  // the next open sees the service's copy.
  EXPECT_EQ(a->Read(0, 3, got), NodeError::kOk);
  EXPECT_EQ(got, "abc");
  auto b = file->Open(false);
  EXPECT_EQ(b->Read(3, 2, got), NodeError::kOk);
  EXPECT_EQ(got, "DE");
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"read f.txt", "read f.txt"}));
}

TEST(MountfsFile, AHandleThatWroteReadsItsOwnBytes) {
  Harness h({"list", "read", "upload"});
  h.remote.files["f.txt"] = "service";
  auto file = h.Get<File>(h.fs.Root(), "f.txt");
  auto handle = file->Open(false);
  ASSERT_EQ(handle->Write(0, "LOCAL"), NodeError::kOk);
  // The write had to fetch the file to keep its last two bytes, so the log is cleared after it:
  // what remains to prove is that the read asks for nothing.
  h.remote.ClearLog();
  std::string got;
  EXPECT_EQ(handle->Read(0, 100, got), NodeError::kOk);
  EXPECT_EQ(got, "LOCALce");
  EXPECT_TRUE(h.remote.Calls().empty());
}

TEST(MountfsFile, FailedFetchAnswersAnErrorAndKeepsTheBuffer) {
  using mountfs_test::RemoteFailure;
  struct Case {
    const char* what;
    std::vector<mountfs::RemoteResult> failures;
    bool renew_fails;
    NodeError expected;
  } cases[] = {
      {"missing", {{RemoteFailure::kStatus, 404, ""}}, false, NodeError::kNotFound},
      {"server error", {{RemoteFailure::kStatus, 500, ""}}, false, NodeError::kIo},
      {"no answer", {{RemoteFailure::kTransport, 0, ""}}, false, NodeError::kIo},
      {"unknown host", {{RemoteFailure::kHostNotFound, 0, ""}}, false, NodeError::kInterrupted},
      {"too big", {{RemoteFailure::kTooBig, 0, ""}}, false, NodeError::kTooBig},
      {"refused twice",
       {{RemoteFailure::kNotAuthorized, 401, ""}, {RemoteFailure::kNotAuthorized, 401, ""}},
       true,
       NodeError::kIo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h({"list", "read"});
    h.remote.files["f.txt"] = "kept";
    auto file = h.Get<File>(h.fs.Root(), "f.txt");
    std::string got;
    // A first good read fills the node's content, so there is something to lose when the fetch of
    // the second handle fails.
    ASSERT_EQ(file->Open(false)->Read(0, 100, got), NodeError::kOk);
    h.renew_fails = c.renew_fails;
    h.remote.FailNext("read", "f.txt", c.failures);
    auto handle = file->Open(false);
    EXPECT_EQ(handle->Read(0, 100, got), c.expected);
    // The test looks at `data` directly rather than through a handle, so it takes the file's mutex
    // itself.
    std::lock_guard<frontend::Mutex> guard(file->mu);
    EXPECT_EQ(file->data.Snapshot().ToString().value, "kept");
  }
}

TEST(MountfsFile, AWriteThatCannotFetchIsRefused) {
  Harness h({"list", "read"});
  h.remote.files["f.txt"] = "0123456789";
  auto file = h.Get<File>(h.fs.Root(), "f.txt");
  h.remote.FailNext("read", "f.txt", {{mountfs_test::RemoteFailure::kStatus, 503, ""}});
  auto handle = file->Open(false);
  // Patching two bytes at offset 4 needs the other eight, so a failed fetch leaves nothing to
  // build on: the handle stays unwritten and the size is still 10.
  EXPECT_EQ(handle->Write(4, "ab"), NodeError::kIo);
  EXPECT_FALSE(handle->written());
  EXPECT_EQ(file->Attr().size, 10u);
}

TEST(MountfsFile, SizesBeyondTheLimitAnswerTooBig) {
  Harness h({"list", "read", "touch"});
  auto created = h.fs.Root()->Create("big.bin");
  EXPECT_EQ(created.handle->Write(mountfs::kMaxFileSize, "x"), NodeError::kTooBig);
  // The end of this write, UINT64_MAX - 1 + 3, wraps round to 1 in 64 bits, so comparing the plain
  // sum with the limit would let it pass.
  EXPECT_EQ(created.handle->Write(UINT64_MAX - 1, "xyz"), NodeError::kTooBig);
  EXPECT_EQ(created.file->Setattr(mountfs::kMaxFileSize + 1, created.handle.get()), NodeError::kTooBig);
  // An empty write below the limit succeeds without extending the file, so the size stays 0 even
  // at this large offset.
  EXPECT_EQ(created.handle->Write(mountfs::kMaxFileSize - 1, ""), NodeError::kOk);
  EXPECT_EQ(created.file->Attr().size, 0u);
}

TEST(MountfsFile, NodesBelongToTheMountingUser) {
  Harness h({"list", "touch"});
  auto created = h.fs.Root()->Create("a");
  for (const auto& attr : {created.file->Attr(), h.fs.Root()->Attr()}) {
    EXPECT_EQ(attr.uid, getuid());
    EXPECT_EQ(attr.gid, getgid());
    EXPECT_EQ(attr.perm, 0777u);
  }
  EXPECT_TRUE(h.fs.Root()->Attr().is_dir);
  EXPECT_FALSE(created.file->Attr().is_dir);
  created.handle.reset();
}

TEST(MountfsFile, ScratchFilesNeverLeaveTheMachine) {
  Harness h({"list"});
  for (const char* name : {".notes.txt.swp", "notes.txt~", "4913", "._photo.jpg"}) {
    auto created = h.fs.Root()->Create(name);
    EXPECT_EQ(created.handle->Write(0, "scratch"), NodeError::kOk);
    EXPECT_EQ(created.handle->Flush(), NodeError::kOk);
    EXPECT_EQ(created.handle->Fsync(), NodeError::kOk);
    created.handle->Release();
    EXPECT_EQ(h.fs.Root()->Remove(name, false), NodeError::kOk);
  }
  // Even Fsync answered kOk above without a request. Settling first gives queued work its chance
  // to show up in the log.
  h.Settle();
  EXPECT_TRUE(h.remote.Calls().empty());
}

// A shell's `echo x > f` closes one descriptor of the new file before it writes: one
// upload creates it, with no fetch and no separate creation.
TEST(MountfsFile, ANewFileFlushedBeforeItsFirstWriteIsSentOnce) {
  Harness h({"list", "touch", "upload"});
  auto created = h.fs.Root()->Create("new.txt");
  // A flush with nothing written succeeds but sends nothing; had it created the file, the log
  // would show a touch before the upload.
  ASSERT_EQ(created.handle->Flush(), NodeError::kOk);
  ASSERT_EQ(created.handle->Write(0, "x\n"), NodeError::kOk);
  ASSERT_EQ(created.handle->Flush(), NodeError::kOk);
  created.handle->Release();
  h.Settle();
  EXPECT_EQ(h.remote.Calls(), (std::vector<std::string>{"upload new.txt"}));
  EXPECT_EQ(h.remote.files["new.txt"], "x\n");
}

// `touch f` writes nothing: the empty file is created when it is closed, or at once when synced.
TEST(MountfsFile, ANewFileNeverWrittenIsCreatedWhenReleasedOrSynced) {
  Harness h({"list", "touch", "upload"});
  auto closed = h.fs.Root()->Create("closed.txt");
  ASSERT_EQ(closed.handle->Flush(), NodeError::kOk);
  closed.handle->Release();
  auto synced = h.fs.Root()->Create("synced.txt");
  ASSERT_EQ(synced.handle->Fsync(), NodeError::kOk);
  // Checked right after Fsync and before Settle: the file must be on the service when Fsync
  // returns, while the creation of the closed one may still be queued.
  EXPECT_EQ(h.remote.files.count("synced.txt"), 1u);
  synced.handle->Release();
  h.Settle();
  auto calls = h.remote.Calls();  // unrelated paths go out in parallel
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"touch closed.txt", "touch synced.txt"}));
}

}  // namespace
