#pragma once
// A file's content as the mount holds it: in memory while small, and in a private
// file (0600, unlinked from the start, so it is gone with its last descriptor) once it
// grows large, so a big file costs disk, not memory. A snapshot freezes the bytes of a
// moment for a save, its journal record and its upload; the content copies its file
// only when it is written while a snapshot still shares it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frontend/error.h"

namespace mountfs {

// Contents larger than this live in a private file rather than in memory.
inline constexpr std::uint64_t kSpillAbove = std::uint64_t{8} << 20;
std::uint64_t SpillAbove();
void SetSpillAboveForTesting(std::uint64_t bytes);
// Where the private files go (the console's recovery folder, on the same disk as the
// journal); the temporary folder until set, or when that folder cannot take one.
void SetSpillFolder(const std::string& folder);
std::string SpillFolder();

// An open private file, already unlinked.
class SpillFile {
 public:
  static Result<std::shared_ptr<SpillFile>> Create();
  explicit SpillFile(int fd) : fd_(fd) {}
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads or writes all `n` bytes at `offset`, or says why not.
Error PreadAll(int fd, char* out, std::uint64_t n, std::uint64_t offset);
Error PwriteAll(int fd, const char* bytes, std::uint64_t n, std::uint64_t offset);

// The bytes of a content at one moment; cheap to copy, never changes.
class ContentSnapshot {
 public:
  ContentSnapshot() = default;
  explicit ContentSnapshot(std::string bytes);
  // `size` bytes of `file` from `offset` on, which nobody changes while this lives.
  ContentSnapshot(std::shared_ptr<SpillFile> file, std::uint64_t offset, std::uint64_t size);

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The descriptor and offset of the bytes when they are in a file; -1 when in memory.
  int fd() const;
  std::uint64_t file_offset() const { return offset_; }
  const std::string* memory() const { return memory_.get(); }

  // The bytes in order, in pieces of at most 1 MiB; `piece` answering false stops early.
  Error ForEach(const std::function<bool(std::string_view)>& piece) const;
  Result<std::string> ToString() const;  // the whole content, for small ones
  std::string Digest() const;            // ContentDigest of the bytes; "" if they cannot be read
  bool operator==(const ContentSnapshot& other) const;  // same bytes (an unreadable one differs)

 private:
  std::shared_ptr<const std::string> memory_;
  std::shared_ptr<SpillFile> file_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

class Content {
 public:
  Content() = default;
  explicit Content(std::string bytes);
  Content(Content&&) noexcept = default;
  Content& operator=(Content&&) noexcept = default;
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  std::uint64_t size() const { return size_; }
  bool spilled() const { return file_ != nullptr; }

  // Up to `n` bytes from `offset` (none at or past the end).
  Error Read(std::uint64_t offset, std::uint64_t n, std::string& out) const;
  // Writes `bytes` at `offset`; a gap before it reads as zeros.
  Error Write(std::uint64_t offset, std::string_view bytes);
  Error Append(std::string_view bytes) { return Write(size_, bytes); }
  // Cuts the content, or extends it with zeros.
  Error Resize(std::uint64_t size);
  // A download announced this many bytes: one that large goes to a file from the start.
  Error Expect(std::uint64_t size);
  void Clear();

  // The bytes as they are now; later changes of this content do not reach it.
  ContentSnapshot Snapshot() const;
  std::string Digest() const;
  bool SameBytes(const Content& other) const;

 private:
  Error spill();    // moves the bytes from memory into a new private file
  Error ownFile();  // copies the file first when a snapshot still shares it

  std::string memory_;
  std::shared_ptr<SpillFile> file_;
  std::uint64_t size_ = 0;
};

}  // namespace mountfs
