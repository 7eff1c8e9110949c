/*
 * Keeps changes in an append-only file of checksummed records, so that those not yet confirmed can
 * be found again after the process ends. Open parses what is there, rewrites the file with the
 * unconfirmed entries and sets the next id; it has to come before Append, Sync and Confirm, which
 * work on the descriptor it opens. Append writes an entry and remembers its id as open, and
 * Confirm writes a done mark for that id or empties the file once no id is open. ParseJournal
 * pairs entries with marks, both for Open and for counting from outside a mount. A separate report
 * file beside the journal holds plain lines for the user.
 */
#include "mountfs/queue/journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <span>

#include "frontend/log.h"
#include "frontend/mutex.h"
#include "frontend/settings.h"

namespace mountfs {
namespace {

constexpr char kMagic[4] = {'V', 'K', 'J', '1'};
constexpr unsigned char kEntry = 1;
constexpr unsigned char kDone = 2;
constexpr unsigned char kEntryWithTarget = 3;  // an entry that also names a target and a base
// magic, type, id, payload length, checksum
constexpr std::size_t kHeader = 4 + 1 + 8 + 4 + 8;
constexpr std::uint32_t kMaxPayload = (1u << 30) + 65536;

// Writes the lowest byte first whatever the machine's byte order: 258 in 4 bytes becomes 2, 1, 0,
// 0.
void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
// The caller must have checked that the bytes from `at` on exist. The cast to unsigned char keeps
// a byte of 0x80 or more from spreading its sign into the higher bits.
std::uint64_t get(const std::string& in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return value;
}
// FNV-1a over the type, the id and the payload, fed in pieces.
class Checksum {
 public:
  Checksum(unsigned char type, std::uint64_t id) {
    mix(type);
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(id >> (8 * i)));
  }
  // Where the pieces are cut does not matter: "ab" then "c" sums like "abc". So an entry streamed
  // piece by piece gets the same checksum as one summed whole by ParseJournal.
  void Add(std::string_view bytes) {
    for (char c : bytes) mix(static_cast<unsigned char>(c));
  }
  std::uint64_t value() const { return h_; }

 private:
  void mix(unsigned char c) {
    h_ ^= c;
    h_ *= 1099511628211ULL;
  }
  std::uint64_t h_ = 1469598103934665603ULL;
};
std::uint64_t checksum(unsigned char type, std::uint64_t id, const char* data, std::size_t size) {
  Checksum sum(type, id);
  sum.Add(std::string_view(data, size));
  return sum.value();
}
// The fields lie at offsets 0, 4, 5, 13 and 17, 25 bytes in all; ParseJournal reads them at these
// same places, so both must change together.
std::string header(unsigned char type, std::uint64_t id, std::uint64_t size, std::uint64_t sum) {
  std::string out(kMagic, 4);
  out.push_back(static_cast<char>(type));
  put(out, id, 8);
  put(out, size, 4);
  put(out, sum, 8);
  return out;
}
std::string record(unsigned char type, std::uint64_t id, const std::string& payload) {
  return header(type, id, payload.size(), checksum(type, id, payload.data(), payload.size())) + payload;
}

// An entry's payload up to its content, and the record type that goes with it.
std::pair<unsigned char, std::string> entryHead(const JournalEntry& entry) {
  // The first form still serves entries without a target or a base, so journals stay
  // readable by the programs that wrote them.
  const bool extended = !entry.target.empty() || !entry.base.empty();
  std::string payload;
  // Each field is preceded by its length in 4 bytes. A "mv" from "a" to "b" without a base takes 6
  // + 5 + 5 + 4 = 20 bytes, while "rm" of "a" takes the short form with 6 + 5 = 11. The content
  // that follows has no length of its own: it is whatever remains of the payload.
  for (const std::string* field : {&entry.kind, &entry.path, &entry.target, &entry.base}) {
    if (!extended && (field == &entry.target || field == &entry.base)) continue;
    put(payload, field->size(), 4);
    payload += *field;
  }
  return {extended ? kEntryWithTarget : kEntry, std::move(payload)};
}

}  // namespace

std::string RecoveryFolder(const std::string& console) { return frontend::config_dir() + "/recovery/" + console; }

// The size in front is decimal, so three bytes of content give "3:" followed by 64 hex digits.
std::string ContentDigest(const std::string& content) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), sum, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = std::to_string(content.size()) + ":";
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

std::string EncodeEntry(const JournalEntry& entry) {
  auto [type, payload] = entryHead(entry);
  payload += entry.content;
  return record(type, entry.id, payload);
}

std::string EncodeDone(std::uint64_t id) { return record(kDone, id, ""); }

std::vector<JournalEntry> ParseJournal(const std::string& bytes, std::uint64_t* last_id) {
  std::vector<JournalEntry> entries;
  std::set<std::uint64_t> done;
  std::uint64_t max_id = 0;
  std::size_t at = 0;
  // `at` never passes the end of the bytes, so this unsigned subtraction cannot wrap around.
  while (bytes.size() - at >= kHeader) {
    if (std::memcmp(bytes.data() + at, kMagic, 4) != 0) break;
    const auto type = static_cast<unsigned char>(bytes[at + 4]);
    const std::uint64_t id = get(bytes, at + 5, 8);
    const auto size = static_cast<std::uint32_t>(get(bytes, at + 13, 4));
    const std::uint64_t sum = get(bytes, at + 17, 8);
    // The length is checked against what remains before the checksum reads the payload, so a
    // damaged length cannot lead the reading past the buffer.
    if ((type != kEntry && type != kDone && type != kEntryWithTarget) || size > kMaxPayload ||
        bytes.size() - at - kHeader < size)
      break;
    const char* payload = bytes.data() + at + kHeader;
    if (checksum(type, id, payload, size) != sum) break;
    if (type == kDone) {
      done.insert(id);
    } else {
      const std::string p(payload, size);
      JournalEntry entry;
      entry.id = id;
      std::string* fields[] = {&entry.kind, &entry.path, &entry.target, &entry.base};
      std::size_t pos = 0;
      bool whole = true;
      for (std::string* field : std::span(fields, type == kEntry ? 2 : 4)) {
        if (p.size() - pos < 4) {
          whole = false;
          break;
        }
        const std::uint64_t len = get(p, pos, 4);
        // Compared by subtraction, after the check for 4 bytes above, so that a huge length cannot
        // overflow a sum and pass.
        if (p.size() - pos - 4 < len) {
          whole = false;
          break;
        }
        *field = p.substr(pos + 4, len);
        pos += 4 + len;
      }
      // The breaks above leave just the loop over the fields; this one ends the reading of the
      // journal.
      if (!whole) break;
      entry.content = p.substr(pos);
      entries.push_back(std::move(entry));
    }
    // Done marks count too, so a new id is also above those already confirmed.
    max_id = std::max(max_id, id);
    at += kHeader + size;
  }
  if (last_id) *last_id = max_id;
  // A mark comes after its entry, so entries are dropped once everything is read: entries 1, 2, 3
  // and a mark for 2 leave 1 and 3, with 3 as the last id.
  std::erase_if(entries, [&](const JournalEntry& e) { return done.count(e.id) > 0; });
  return entries;
}

// Reads the file without creating or rewriting anything; a journal that cannot be opened counts as
// 0.
std::size_t PendingInFolder(const std::string& folder) {
  const int fd = ::open((folder + "/journal").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const auto left = ParseJournal(bytes);
  return static_cast<std::size_t>(std::count_if(left.begin(), left.end(), [](const JournalEntry& entry) {
    return entry.kind != kConflictRecord;
  }));
}

std::string KeptMessage(std::size_t count, const std::string& console, const std::string& folder) {
  return std::to_string(count) + (count == 1 ? " change" : " changes") + " to /app of console " + console +
         " not yet on the service " + (count == 1 ? "is" : "are") + " kept in " + folder +
         " and will be sent at its next mount";
}

void AddToReport(const std::string& folder, const std::string& line) {
  const int fd = ::open((folder + "/report").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    logging::Error("Cannot write " + folder + "/report");
  ::close(fd);
}

std::vector<std::string> TakeReport(const std::string& folder) {
  const std::string file = folder + "/report";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(file.c_str());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size();) {
    // A last line without a newline runs to the end of the bytes; `at` then lands one past the
    // size and ends the loop. Empty lines are skipped.
    const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
    if (end > at) lines.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

Journal::Journal(std::string folder) : folder_(std::move(folder)) {}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

Error Journal::Open() {
  frontend::MutexLock guard(mu_);
  // The folder's parent may be missing too (the first recovery ever).
  for (std::size_t slash = folder_.find('/', 1); slash != std::string::npos; slash = folder_.find('/', slash + 1))
    ::mkdir(folder_.substr(0, slash).c_str(), 0700);
  ::mkdir(folder_.c_str(), 0700);
  fd_ = ::open(file().c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return "Cannot open " + file() + ": " + ErrnoText(errno);
  std::string bytes;
  char buffer[65536];
  ::lseek(fd_, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  std::uint64_t last = 0;
  left_ = ParseJournal(bytes, &last);
  next_id_ = last + 1;
  // Start afresh with exactly what is left, so a torn tail never hides later records.
  std::string kept;
  for (const auto& entry : left_) kept += EncodeEntry(entry);
  // The new file is written and synced under another name and then renamed over the journal, so a
  // crash in between leaves the old journal in place.
  const std::string fresh = file() + ".new";
  const int out = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return "Cannot write " + fresh + ": " + ErrnoText(errno);
  const bool written = ::write(out, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size()) && ::fsync(out) == 0;
  ::close(out);
  if (!written || ::rename(fresh.c_str(), file().c_str()) != 0) return "Cannot write " + fresh;
  ::close(fd_);
  // The old descriptor still refers to the replaced file; appends through it would not reach the
  // journal that now bears the name.
  fd_ = ::open(file().c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return "Cannot open " + file() + ": " + ErrnoText(errno);
  // Entries from an earlier mount count as open again, so Confirm accepts their ids and Pending
  // includes them.
  for (const auto& entry : left_) {
    open_ids_.push_back(entry.id);
    if (entry.kind == kConflictRecord) conflict_ids_.insert(entry.id);
  }
  return "";
}

Error Journal::writeSynced(std::string_view bytes, bool sync) {
  if (fd_ < 0) return "journal not open";
  std::size_t done = 0;
  // A write may take just part of the bytes or be interrupted by a signal; the loop goes on from
  // where it stopped.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string("Cannot write the recovery journal: ") + ErrnoText(errno);
    done += static_cast<std::size_t>(n);
  }
  if (sync && ::fdatasync(fd_) != 0) return std::string("Cannot sync the recovery journal: ") + ErrnoText(errno);
  return "";
}

Result<std::uint64_t> Journal::Append(const std::string& kind, const std::string& path, const std::string& content,
                                      bool durable) {
  return Append(JournalEntry{.kind = kind, .path = path, .content = content}, durable);
}

Error Journal::Sync() {
  frontend::MutexLock guard(mu_);
  if (fd_ < 0) return "journal not open";
  if (::fdatasync(fd_) != 0) return std::string("Cannot sync the recovery journal: ") + ErrnoText(errno);
  return "";
}

Result<std::uint64_t> Journal::Append(JournalEntry entry, bool durable) {
  frontend::MutexLock guard(mu_);
  // The id is used up even if the write fails, so ids may have gaps but do not repeat within a
  // mount.
  const std::uint64_t id = next_id_++;
  entry.id = id;
  if (Error err = writeSynced(EncodeEntry(entry), durable); !err.empty()) {
    logging::Error(err);
    return {0, err};
  }
  open_ids_.push_back(id);
  if (entry.kind == kConflictRecord) conflict_ids_.insert(id);
  return {id, ""};
}

Result<std::uint64_t> Journal::Append(JournalEntry entry, const ContentSnapshot& content, bool durable) {
  // Content already in memory goes through the plain overload, which takes the mutex itself; hence
  // this comes before the lock below.
  if (content.memory()) {
    entry.content = *content.memory();
    return Append(std::move(entry), durable);
  }
  frontend::MutexLock guard(mu_);
  if (fd_ < 0) return {0, "journal not open"};
  const std::uint64_t id = next_id_++;
  entry.id = id;
  const auto [type, head] = entryHead(entry);
  // ParseJournal stops at a record longer than this, which would also hide the records behind it.
  if (head.size() + content.size() > kMaxPayload) return {0, "a change too large for the recovery journal"};
  // The record's head holds the checksum of all it carries: one pass to sum the
  // content, one to write it, a piece at a time.
  Checksum sum(type, id);
  sum.Add(head);
  Error err = content.ForEach([&](std::string_view piece) {
    sum.Add(piece);
    return true;
  });
  // The size before the write is kept as the point to cut back to if a later step fails.
  struct stat st {};
  if (err.empty() && ::fstat(fd_, &st) != 0)
    err = std::string("Cannot write the recovery journal: ") + ErrnoText(errno);
  if (!err.empty()) {
    logging::Error(err);
    return {0, err};
  }
  // Written unsynced, as the pieces are; one sync after the last piece covers the whole record.
  err = writeSynced(header(type, id, head.size() + content.size(), sum.value()) + head, false);
  if (err.empty()) {
    Error read = content.ForEach([&](std::string_view piece) REQUIRES(mu_) {
      err = writeSynced(piece, false);
      // Returning false ends the pass at the first failed write, and that error is reported ahead
      // of one from reading the content.
      return err.empty();
    });
    if (err.empty()) err = read;
  }
  if (err.empty() && durable && ::fdatasync(fd_) != 0)
    err = std::string("Cannot sync the recovery journal: ") + ErrnoText(errno);
  if (!err.empty()) {
    // Nothing half-written may stay in front of later records.
    if (::ftruncate(fd_, st.st_size) != 0) logging::Error("Cannot cut the recovery journal back");
    logging::Error(err);
    return {0, err};
  }
  open_ids_.push_back(id);
  return {id, ""};
}

void Journal::Confirm(std::uint64_t id) {
  frontend::MutexLock guard(mu_);
  const auto it = std::find(open_ids_.begin(), open_ids_.end(), id);
  // An id that is unknown or already confirmed changes nothing.
  if (it == open_ids_.end()) return;
  open_ids_.erase(it);
  conflict_ids_.erase(id);
  // Not synced: losing a confirmation to a system crash only sends that change once more.
  if (open_ids_.empty() && fd_ >= 0 && ::ftruncate(fd_, 0) == 0) return;  // all confirmed: nothing to keep
  // Others are still open, so a mark is appended: with 1 and 2 open, confirming 1 adds a 25-byte
  // record, and confirming 2 then empties the file. An open conflict record also keeps the file
  // from being emptied.
  if (Error err = writeSynced(EncodeDone(id), false); !err.empty()) logging::Error(err);
}

std::size_t Journal::Pending() {
  frontend::MutexLock guard(mu_);
  // Conflict ids enter and leave together with their open ids, so the difference cannot fall below
  // zero.
  return open_ids_.size() - conflict_ids_.size();
}

}  // namespace mountfs
