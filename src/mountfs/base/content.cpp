/*
 * Holds the bytes of a file in memory while they are few and in a nameless temporary file once
 * they pass a limit. Content is the changeable side; its snapshots share the temporary file by
 * reference count, and ownFile makes a private copy before a change when anyone else still holds
 * it. Content takes no lock itself, so the caller must cover changes and snapshots with the same
 * one. Errors travel as text, empty for success; a failed move to a file is only logged, and the
 * bytes stay in memory.
 */
#include "mountfs/base/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/evp.h>

#include "frontend/log.h"
#include "frontend/mutex.h"

namespace mountfs {
namespace {

// One MiB: the largest piece handed to a callback and the size of the copy buffers.
constexpr std::uint64_t kPiece = std::uint64_t{1} << 20;

std::atomic<std::uint64_t> spill_above{kSpillAbove};
frontend::Mutex folder_mu;  // a leaf: nothing else is locked under it
std::string spill_folder GUARDED_BY(folder_mu);

std::string temporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A private file in `folder` that no name leads to.
int openUnnamed(const std::string& folder) {
  // O_TMPFILE creates the file without any name, but not every file system supports it.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Without O_TMPFILE: a fresh name, removed at once.
  std::string name = folder + "/.varnook-spill.XXXXXX";
  // mkostemp writes the chosen name over the X characters, so it needs a writable buffer with a
  // closing zero.
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(path.data());
  ::fchmod(fd, 0600);
  return fd;
}

std::string hex(const unsigned char* sum, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

// ContentDigest over pieces: "size:sha256-hex".
class Digester {
 public:
  Digester() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digester() { EVP_MD_CTX_free(ctx_); }
  void Add(std::string_view piece) {
    EVP_DigestUpdate(ctx_, piece.data(), piece.size());
    size_ += piece.size();
  }
  // Finishes the hash, so it may be called once and nothing can be added afterwards. Empty content
  // gives "0:" and 64 hex digits.
  std::string Done() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, sum, &length);
    return std::to_string(size_) + ":" + hex(sum, length);
  }

 private:
  EVP_MD_CTX* ctx_;
  std::uint64_t size_ = 0;
};

// Copies `n` bytes of `from` into `to`, both from offset 0, in the kernel where it can.
Error copyFile(int from, int to, std::uint64_t n) {
  // The kernel call advances both offsets itself. They therefore tell how far the copy got, and
  // the buffered fallback carries on from there.
  loff_t in = 0, out = 0;
  while (static_cast<std::uint64_t>(in) < n) {
    const ssize_t done = ::copy_file_range(from, &in, to, &out, n - static_cast<std::uint64_t>(in), 0);
    if (done > 0) continue;
    if (done < 0 && errno == EINTR) continue;
    // Zero means the source ended before n bytes; without this return the loop would never finish.
    if (done == 0) return "the private file shrank while it was copied";
    // These four codes say that the kernel cannot copy between this pair of files; any other one
    // is a real failure.
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
      return std::string("cannot copy a private file: ") + ErrnoText(errno);
    // No copy in the kernel between these: through a buffer.
    std::string buffer(kPiece, '\0');
    while (static_cast<std::uint64_t>(in) < n) {
      const std::uint64_t want = std::min<std::uint64_t>(kPiece, n - static_cast<std::uint64_t>(in));
      if (Error err = PreadAll(from, buffer.data(), want, static_cast<std::uint64_t>(in)); !err.empty()) return err;
      if (Error err = PwriteAll(to, buffer.data(), want, static_cast<std::uint64_t>(out)); !err.empty()) return err;
      in += static_cast<loff_t>(want);
      out += static_cast<loff_t>(want);
    }
  }
  return "";
}

}  // namespace

std::uint64_t SpillAbove() { return spill_above.load(); }
void SetSpillAboveForTesting(std::uint64_t bytes) { spill_above = bytes; }

// Applies to files made from now on; existing ones stay where they are.
void SetSpillFolder(const std::string& folder) {
  frontend::MutexLock guard(folder_mu);
  spill_folder = folder;
}

std::string SpillFolder() {
  frontend::MutexLock guard(folder_mu);
  return spill_folder.empty() ? temporaryFolder() : spill_folder;
}

Result<std::shared_ptr<SpillFile>> SpillFile::Create() {
  const std::string folder = SpillFolder();
  int fd = openUnnamed(folder);
  // A folder that cannot be used falls back to the temporary one, unless that was the folder just
  // tried.
  if (fd < 0 && folder != temporaryFolder()) fd = openUnnamed(temporaryFolder());
  if (fd < 0) return {nullptr, "cannot make a private file in " + folder + ": " + ErrnoText(errno)};
  // The shared object owns the descriptor from here and closes it when its last holder goes.
  return {std::make_shared<SpillFile>(fd), ""};
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads exactly n bytes or fails. pread leaves the file position alone, so several snapshots can
// read through one descriptor without disturbing each other.
Error PreadAll(int fd, char* out, std::uint64_t n, std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::string("cannot read a private file: ") + ErrnoText(errno);
    // End of file before n bytes is an error here and is not filled up with zeros.
    if (got == 0) return "a private file is shorter than its content";
    done += static_cast<std::uint64_t>(got);
  }
  return "";
}

Error PwriteAll(int fd, const char* bytes, std::uint64_t n, std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(fd, bytes + done, n - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so EIO stands in for it; treating it as a failure also
    // keeps the loop from spinning.
    if (put <= 0) return std::string("cannot write a private file: ") + ErrnoText(put < 0 ? errno : EIO);
    done += static_cast<std::uint64_t>(put);
  }
  return "";
}

ContentSnapshot::ContentSnapshot(std::string bytes)
    : memory_(std::make_shared<const std::string>(std::move(bytes))), size_(memory_->size()) {}

ContentSnapshot::ContentSnapshot(std::shared_ptr<SpillFile> file, std::uint64_t offset, std::uint64_t size)
    : file_(std::move(file)), offset_(offset), size_(size) {}

int ContentSnapshot::fd() const { return file_ ? file_->fd() : -1; }

// Content of 2.5 MiB arrives as pieces of 1, 1 and 0.5 MiB, and empty content makes no call. A
// callback that returns false stops the walk, which still counts as success. For a file the buffer
// is reused, so a piece is valid only during its call.
Error ContentSnapshot::ForEach(const std::function<bool(std::string_view)>& piece) const {
  if (!file_) {
    const std::string_view all = memory_ ? std::string_view(*memory_) : std::string_view();
    for (std::uint64_t at = 0; at < all.size(); at += kPiece)
      if (!piece(all.substr(at, kPiece))) return "";
    return "";
  }
  std::string buffer(std::min(kPiece, size_), '\0');
  for (std::uint64_t at = 0; at < size_; at += kPiece) {
    const std::uint64_t n = std::min(kPiece, size_ - at);
    if (Error err = PreadAll(file_->fd(), buffer.data(), n, offset_ + at); !err.empty()) return err;
    if (!piece(std::string_view(buffer.data(), n))) return "";
  }
  return "";
}

Result<std::string> ContentSnapshot::ToString() const {
  if (!file_) return {memory_ ? *memory_ : std::string(), ""};
  std::string out;
  out.reserve(size_);
  Error err = ForEach([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  // After a read error the value holds the part read so far, so callers must look at the error
  // first.
  return {std::move(out), err};
}

// A failed read is logged and gives "", which no real digest equals, since those always hold a
// colon.
std::string ContentSnapshot::Digest() const {
  Digester digest;
  Error err = ForEach([&](std::string_view piece) {
    digest.Add(piece);
    return true;
  });
  if (!err.empty()) {
    logging::Error(err);
    return "";
  }
  return digest.Done();
}

bool ContentSnapshot::operator==(const ContentSnapshot& other) const {
  if (size_ != other.size_) return false;
  if (!file_ && !other.file_) return (memory_ ? *memory_ : std::string()) == (other.memory_ ? *other.memory_ : std::string());
  // Large enough for each piece, because both sides have the same size by now.
  std::string mine(std::min(kPiece, size_), '\0');
  std::uint64_t at = 0;
  bool same = true;
  // The other one's pieces, each held against the same stretch of this one.
  Error err = other.ForEach([&](std::string_view piece) {
    if (file_) {
      // The assignment is also the return value: it marks the contents as different and stops the
      // walk.
      if (!PreadAll(file_->fd(), mine.data(), piece.size(), offset_ + at).empty()) return same = false;
      same = std::memcmp(mine.data(), piece.data(), piece.size()) == 0;
    } else {
      same = memory_->compare(at, piece.size(), piece) == 0;
    }
    at += piece.size();
    return same;
  });
  // The error counts as well, because a failed read of the other side leaves `same` true.
  return same && err.empty();
}

Content::Content(std::string bytes) : memory_(std::move(bytes)), size_(memory_.size()) {
  if (size_ > SpillAbove()) {
    if (Error err = spill(); !err.empty()) logging::Warning("Keeping a large file in memory: " + err);
  }
}

Error Content::Read(std::uint64_t offset, std::uint64_t n, std::string& out) const {
  out.clear();
  if (offset >= size_) return "";
  // Cannot wrap, since the offset is below the size. With 10 bytes held, reading 5 at offset 8
  // gives 2.
  n = std::min(n, size_ - offset);
  if (!file_) {
    out.assign(memory_, offset, n);
    return "";
  }
  out.resize(n);
  Error err = PreadAll(file_->fd(), out.data(), n, offset);
  // Drops whatever arrived before the failure, so no partial data gets out.
  if (!err.empty()) out.clear();
  return err;
}

Error Content::spill() {
  auto made = SpillFile::Create();
  if (!made.ok()) return made.err;
  if (Error err = PwriteAll(made.value->fd(), memory_.data(), memory_.size(), 0); !err.empty()) return err;
  // Memory is given up only after the whole content is in the file, so an earlier failure leaves
  // everything as it was. The swap below frees the capacity, which clear() need not do.
  file_ = std::move(made.value);
  std::string().swap(memory_);
  return "";
}

Error Content::ownFile() {
  // Snapshots are taken under the same lock as every change, so a count of one
  // means none shares the file now.
  if (!file_ || file_.use_count() == 1) return "";
  auto made = SpillFile::Create();
  if (!made.ok()) return made.err;
  if (Error err = copyFile(file_->fd(), made.value->fd(), size_); !err.empty()) return err;
  // The copy replaces the shared file only when complete. Snapshots keep the old file, and its
  // bytes no longer change.
  file_ = std::move(made.value);
  return "";
}

Error Content::Write(std::uint64_t offset, std::string_view bytes) {
  if (bytes.empty()) return "";
  const std::uint64_t end = offset + bytes.size();
  // Judged by the end of this write, so the content moves to a file before memory would have to
  // grow past the limit.
  if (!file_ && end > SpillAbove()) {
    if (Error err = spill(); !err.empty()) {
      // Memory still holds it, as before files grew large.
      logging::Warning("Keeping a large file in memory: " + err);
    }
  }
  if (!file_) {
    // Writing 4 bytes at offset 12 into 10 bytes makes 16, with zeros at 10 and 11. A write inside
    // the content never shortens it.
    if (memory_.size() < end) memory_.resize(end, '\0');
    std::memcpy(memory_.data() + offset, bytes.data(), bytes.size());
    size_ = memory_.size();
    return "";
  }
  if (Error err = ownFile(); !err.empty()) return err;
  // A gap past the end reads back as zeros: the file keeps exactly the content's length.
  if (Error err = PwriteAll(file_->fd(), bytes.data(), bytes.size(), offset); !err.empty()) {
    // A short write may have made the file longer than the content.
    if (::ftruncate(file_->fd(), static_cast<off_t>(size_)) != 0) logging::Error("Cannot cut a private file back");
    return err;
  }
  // Raised only after the write succeeded, so a failed one leaves the old length in force.
  size_ = std::max(size_, end);
  return "";
}

Error Content::Resize(std::uint64_t size) {
  if (size == size_) return "";
  // Dropping the file spares a copy for the snapshots and brings the content back to memory.
  if (size == 0) {
    Clear();
    return "";
  }
  if (!file_ && size > SpillAbove()) {
    if (Error err = spill(); !err.empty()) logging::Warning("Keeping a large file in memory: " + err);
  }
  if (!file_) {
    memory_.resize(size, '\0');
    size_ = size;
    return "";
  }
  // Must come before ftruncate, which would otherwise cut the bytes a snapshot still reads.
  if (Error err = ownFile(); !err.empty()) return err;
  if (::ftruncate(file_->fd(), static_cast<off_t>(size)) != 0)
    return std::string("cannot resize a private file: ") + ErrnoText(errno);
  size_ = size;
  return "";
}

// Prepares for a coming size without changing the current one. A large file goes to disk at once
// instead of first growing in memory, and a small one gets its memory in one step.
Error Content::Expect(std::uint64_t size) {
  if (file_ || size <= SpillAbove()) {
    if (!file_) memory_.reserve(size);
    return "";
  }
  if (Error err = spill(); !err.empty()) {
    logging::Warning("Keeping a large file in memory: " + err);
    memory_.reserve(size);
  }
  return "";
}

void Content::Clear() {
  std::string().swap(memory_);
  // Gives up only this object's share; snapshots keep the file open.
  file_.reset();
  size_ = 0;
}

// In file form this costs only a reference; in memory form the bytes are copied, so later writes
// cannot reach the snapshot.
ContentSnapshot Content::Snapshot() const {
  if (file_) return ContentSnapshot(file_, 0, size_);
  return ContentSnapshot(memory_);
}

std::string Content::Digest() const { return Snapshot().Digest(); }

bool Content::SameBytes(const Content& other) const {
  if (size_ != other.size_) return false;
  // Compares in place, avoiding the two copies that snapshots of memory would make.
  if (!file_ && !other.file_) return memory_ == other.memory_;
  return Snapshot() == other.Snapshot();
}

}  // namespace mountfs
