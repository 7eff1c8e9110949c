#pragma once
// Tab completion of shell command lines: command words, console ids after the words
// that take one, "all" after `unmount`, local paths for `copy` and the mount point.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/line_editor.h"

namespace cli {

struct CompletionSources {
  // The console ids; nothing when they cannot be had (then nothing is completed).
  std::function<std::optional<std::vector<std::string>>()> console_ids;
  // The entries of a local directory, directories ending in "/"; empty when unreadable.
  std::function<std::vector<std::string>(const std::string& dir)> directory;
};

// What Tab adds after the text before the cursor.
frontend::Completion CompleteLine(std::string_view before_cursor, const CompletionSources& sources);

// A mount point typed at its question: local directories.
frontend::Completion CompleteMountPoint(std::string_view answer, const CompletionSources& sources);

// Entries of a local directory for completion ("" is the working directory).
std::vector<std::string> ListDirectory(const std::string& dir);

// One listing kept for a while, so that repeated Tabs cost one request; a failed
// listing is not kept, the next Tab asks again.
class ConsoleIdCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetch = std::function<std::optional<std::vector<std::string>>()>;
  ConsoleIdCache(Fetch fetch, Clock clock, std::chrono::seconds keep = std::chrono::seconds(30));
  std::optional<std::vector<std::string>> Ids();

 private:
  Fetch fetch_;
  Clock clock_;
  std::chrono::seconds keep_;
  std::optional<std::vector<std::string>> ids_;
  std::chrono::steady_clock::time_point fetched_{};
};

// The console ids from the service with the stored credentials, silently, given up
// (nothing completed) after kCompletionLimit.
inline constexpr std::chrono::milliseconds kCompletionLimit{2000};
std::optional<std::vector<std::string>> FetchConsoleIds();

}  // namespace cli
