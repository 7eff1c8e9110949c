#pragma once
// The recovery journal of one mounted console: every change that is not yet on the
// service, in the order made, with an upload's bytes as they were at that save.
// Entries are appended and synced to disk before the change is acknowledged, and
// marked done as the service confirms them, so no way of ending the mount loses a
// change. A torn tail (a crash mid-write) is ignored: what was read is a prefix.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/error.h"
#include "frontend/mutex.h"
#include "mountfs/base/content.h"

namespace mountfs {

struct JournalEntry {
  std::uint64_t id = 0;
  std::string kind{};  // "mkdir", "rm", "rmdir", "touch", "upload", "mv", "mvdir" or kConflictRecord
  std::string path{};  // relative to /app
  std::string content{};
  std::string target{};  // a move's destination, relative to /app
  std::string base{};    // an upload's: the service's content it was made over (ContentDigest), if known
  bool operator==(const JournalEntry&) const = default;
};

// Not a change: a replay sent the saves of `path` made before it to `target`, beside a change
// made in the console meanwhile; the changes of `path` recorded before it follow them there.
inline constexpr const char* kConflictRecord = "conflict";

// "size:sha256-hex" of a content, to tell later whether the service still holds it.
std::string ContentDigest(const std::string& content);

// The recovery folder of a console under the configuration directory.
std::string RecoveryFolder(const std::string& console);

// The entries of a journal's bytes that are recorded and not marked done, oldest
// first; reading stops at the first record that is cut short or damaged.
std::vector<JournalEntry> ParseJournal(const std::string& bytes, std::uint64_t* last_id = nullptr);
// One record of each kind, as written to the file.
std::string EncodeEntry(const JournalEntry& entry);
std::string EncodeDone(std::uint64_t id);

// How many changes the journal in `folder` still holds (its conflict records are none).
std::size_t PendingInFolder(const std::string& folder);
// The user's message about changes kept there.
std::string KeptMessage(std::size_t count, const std::string& console, const std::string& folder);

// What the mount could not do as asked (a change the service refused, a conflict copy),
// one line each, kept in `folder` until the next mount or unmount shows it.
void AddToReport(const std::string& folder, const std::string& line);
// The lines kept so far, removed from the folder.
std::vector<std::string> TakeReport(const std::string& folder);

class Journal {
 public:
  explicit Journal(std::string folder);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  Error Open();  // creates the folder, reads what an earlier mount left
  const std::vector<JournalEntry>& Left() const { return left_; }
  // Appends; the id to confirm it with, or an error (then nothing is kept). Written
  // entries survive a crash of the process; `durable` ones also a crash of the system.
  Result<std::uint64_t> Append(const std::string& kind, const std::string& path, const std::string& content,
                               bool durable = true);
  Result<std::uint64_t> Append(JournalEntry entry, bool durable = true);  // the entry's id is chosen here
  // The same with `content` as the entry's content, read a piece at a time as it is written.
  Result<std::uint64_t> Append(JournalEntry entry, const ContentSnapshot& content, bool durable = true);
  // Makes everything appended so far survive a crash of the system.
  Error Sync();
  void Confirm(std::uint64_t id);
  std::size_t Pending();  // changes appended and not confirmed (conflict records are none)
  const std::string& folder() const { return folder_; }
  std::string file() const { return folder_ + "/journal"; }

 private:
  Error writeSynced(std::string_view bytes, bool sync) REQUIRES(mu_);

  std::string folder_;
  frontend::Mutex mu_;  // a leaf: taken under FS::lock and a file's mu, nothing under it
  int fd_ GUARDED_BY(mu_) = -1;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::vector<std::uint64_t> open_ids_ GUARDED_BY(mu_);  // appended and not confirmed
  std::set<std::uint64_t> conflict_ids_ GUARDED_BY(mu_);  // those of them that are no change
  std::vector<JournalEntry> left_;                       // filled by Open, only read after it
};

}  // namespace mountfs
