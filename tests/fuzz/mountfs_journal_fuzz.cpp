// The recovery journal's reader on any bytes, as a crash or a damaged disk may leave it.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "mountfs/queue/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::uint64_t last_id = 0;
  const auto entries = mountfs::ParseJournal(bytes, &last_id);
  // What was read is whole records: written again they read back the same.
  std::string rewritten;
  for (const auto& entry : entries) {
    fuzz::Require(entry.id <= last_id);
    rewritten += mountfs::EncodeEntry(entry);
  }
  fuzz::Require(mountfs::ParseJournal(rewritten) == entries);
  // A valid record before the bytes still replays, whatever follows it, unless the
  // bytes themselves mark it done.
  const mountfs::JournalEntry kept{
      .id = 1, .kind = "upload", .path = "a/b", .content = std::string("x\0y\n", 4)};
  auto after = mountfs::ParseJournal(mountfs::EncodeEntry(kept) + bytes);
  if (!after.empty() && after.front() == kept) after.erase(after.begin());
  fuzz::Require(after == entries);
  return 0;
}
