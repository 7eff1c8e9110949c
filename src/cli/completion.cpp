/*
 * Works out what Tab adds to a shell line from the text before the cursor. The position of the
 * last word and the command before it pick the candidates: command words, console ids or local
 * paths. These are then cut down to the part they share, or offered as choices. Directories and
 * ids arrive through CompletionSources, so the line logic does no input or output itself; the
 * cache holds the last id listing and calls its fetcher once that is too old.
 */
#include "cli/completion.h"
#include "cli/line_words.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "api/consoles.h"
#include "api/tokens.h"
#include "net/http.h"
#include "state/config.h"

namespace cli {
namespace {

using frontend::Completion;

// Must hold the keys of the shell's dispatch table plus "exit", which Repl handles before its
// lookup. A command missing here still runs but is not completed.
const std::set<std::string, std::less<>>& shellWords() {
  static const std::set<std::string, std::less<>> words = {
      "clear", "configure", "connect", "control", "copy",   "create", "exec", "exit",    "help",  "inspect",
      "list",  "mount",     "remove",  "restart", "stacks", "start",  "stop", "unmount", "update"};
  return words;
}

bool takesConsole(std::string_view word) {
  static const std::set<std::string, std::less<>> words = {
      "connect", "control", "exec", "inspect", "mount", "remove", "restart", "start", "stop", "unmount"};
  return words.count(word) > 0;
}


bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A finished word (no further extension possible) is closed with a blank unless it
// ends in "/" or ":", where the user goes on typing.
Completion choose(std::string_view word, std::vector<std::string> candidates) {
  // unique drops only neighbouring duplicates, hence the sort. A duplicate left in would count as
  // a second choice and keep a finished word from getting its blank.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  Completion out;
  if (candidates.empty()) return out;
  std::string common = candidates.front();
  for (const auto& c : candidates) {
    size_t n = 0;
    while (n < common.size() && n < c.size() && common[n] == c[n]) ++n;
    common.resize(n);
  }
  // Candidates extend the typed word, so the shared part starts with it. "s" matches "stacks",
  // "start" and "stop", which share "st": "t" is inserted and all three are offered. "conn"
  // matches only "connect" and inserts "ect" and a blank.
  if (common.size() > word.size()) out.insert = common.substr(word.size());
  if (candidates.size() == 1) {
    const char last = common.empty() ? '\0' : common.back();
    if (last != '/' && last != ':') out.insert += ' ';
  } else {
    out.choices = std::move(candidates);
  }
  return out;
}

std::vector<std::string> matching(const std::vector<std::string>& names, std::string_view prefix,
                                  std::string_view suffix = "") {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (startsWith(n, prefix)) out.push_back(n + std::string(suffix));
  return out;
}

std::vector<std::string> localPaths(std::string_view word, const CompletionSources& sources) {
  // "src/ma" splits into the directory "src/", slash included, and the base "ma". Without a slash
  // the directory is "", the working directory.
  const size_t slash = word.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "" : std::string(word.substr(0, slash + 1));
  const std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
  std::vector<std::string> out;
  for (const auto& entry : sources.directory(dir)) {
    // Hidden entries only when asked for with a leading dot.
    if (entry.front() == '.' && (base.empty() || base.front() != '.')) continue;
    // The directory goes back in front because choose() measures candidates against the whole
    // typed word.
    if (startsWith(entry, base)) out.push_back(dir + entry);
  }
  return out;
}

std::vector<std::string> consoleIds(const CompletionSources& sources) {
  // The source may be an empty function, as for the mount point question; that and a failed
  // listing both give no ids.
  auto ids = sources.console_ids ? sources.console_ids() : std::nullopt;
  return ids ? *ids : std::vector<std::string>{};
}

}  // namespace

Completion CompleteLine(std::string_view before_cursor, const CompletionSources& sources) {
  const auto words = SplitWords(before_cursor);
  const bool fresh = before_cursor.empty() || std::isspace(static_cast<unsigned char>(before_cursor.back()));
  // "mount " is at index 1 with an empty word, "mount" at index 0. Text that does not end in a
  // blank has at least one word, so the subtraction cannot wrap.
  const size_t index = fresh ? words.size() : words.size() - 1;
  const std::string word = fresh ? "" : words.back();
  if (index == 0) return choose(word, matching({shellWords().begin(), shellWords().end()}, word));

  const std::string& command = words[0];
  if (command == "copy" && index <= 2) {
    const size_t colon = word.find(':');
    // After "id:" the path is the console's own; it is not completed.
    if (colon != std::string::npos && word.front() != '.' && word.front() != '/') return {};
    auto candidates = localPaths(word, sources);
    // Ids are offered only while the word can still be one; a leading dot or any slash makes it a
    // path.
    if (word.empty() || (word.front() != '.' && word.front() != '/' && word.find('/') == std::string::npos)) {
      for (auto& id : matching(consoleIds(sources), word, ":")) candidates.push_back(id);
    }
    return choose(word, candidates);
  }
  if (command == "mount" && index == 2) return CompleteMountPoint(word, sources);
  if (takesConsole(command) && index == 1) {
    auto candidates = matching(consoleIds(sources), word);
    // Added apart from the ids, so it is offered even when the listing fails.
    if (command == "unmount" && startsWith("all", word)) candidates.push_back("all");
    return choose(word, candidates);
  }
  return {};
}

Completion CompleteMountPoint(std::string_view answer, const CompletionSources& sources) {
  std::vector<std::string> dirs;
  for (auto& p : localPaths(answer, sources))
    if (p.back() == '/') dirs.push_back(p);
  return choose(answer, dirs);
}

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> out;
  const std::string path = dir.empty() ? "." : dir;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat follows links, so a link to a directory gets its "/" too; an entry that cannot be
    // examined is listed as a plain name.
    const bool is_dir = ::stat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back(is_dir ? name + "/" : name);
  }
  ::closedir(d);
  return out;
}

ConsoleIdCache::ConsoleIdCache(Fetch fetch, Clock clock, std::chrono::seconds keep)
    : fetch_(std::move(fetch)), clock_(std::move(clock)), keep_(keep) {}

std::optional<std::vector<std::string>> ConsoleIdCache::Ids() {
  const auto now = clock_();
  // With 30 s, a listing fetched at second 0 serves second 29 and is renewed at second 30. An
  // empty list is still a value and is kept; only a failed fetch leaves ids_ unset.
  if (ids_ && now - fetched_ < keep_) return ids_;
  ids_ = fetch_();
  fetched_ = now;
  return ids_;
}

std::optional<std::vector<std::string>> FetchConsoleIds() {
  // A silent service must not freeze the line: the whole listing gives up after 2 s.
  const net::ScopedDeadline deadline(kCompletionLimit);
  // The command-token rule without its messages: completion never prints.
  const auto renew = [] { return api::GetTokenAccess(); };
  std::string token = state::GetTokenAccessFromFile();
  // A stored token of another length is not tried; a new one is obtained first.
  if (token.size() != 64) {
    const auto renewed = renew();
    if (!renewed.ok()) return std::nullopt;
    token = renewed.value;
  }
  auto list = api::ListConsoles(token);
  // A token of the right length can still be refused. It is renewed and the listing repeated once;
  // a second failure gives no ids.
  if (list.err.find("Invalid Token") != std::string::npos) {
    const auto renewed = renew();
    if (!renewed.ok()) return std::nullopt;
    list = api::ListConsoles(renewed.value);
  }
  if (!list.ok()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& c : list.value) ids.push_back(c.ContainerName);
  return ids;
}

}  // namespace cli
