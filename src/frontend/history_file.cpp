/*
 * Loads the newest lines of a history file and appends single entries to it. AppendHistory does
 * its whole work under one exclusive lock on the file: it writes the entry, reads everything back
 * and, if there are too many lines, rewrites the file with the newest ones. Loading takes no lock.
 * Both paths use splitLines and newest, so they agree on what counts as a line.
 */
#include "frontend/history_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace frontend {
namespace {

std::vector<std::string> newest(std::vector<std::string> lines, size_t limit) {
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
  return lines;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Empty lines are skipped, so they neither load as entries nor count towards the limit.
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool readAll(int fd, std::string& out) {
  out.clear();
  if (::lseek(fd, 0, SEEK_SET) < 0) return false;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool writeAll(int fd, std::string_view data) {
  // A write may take only part of the data; the loop goes on with the rest.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string failure(const char* what) { return std::string(what) + ": " + ErrnoText(errno); }

}  // namespace

bool IsRecordable(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return false;
  return line.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

std::vector<std::string> LoadHistory(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return newest(splitLines(text), limit);
}

Error AppendHistory(const std::string& path, std::string_view line, size_t limit) {
  // A line feed inside the entry would split it into two entries on the next load.
  std::string entry(line);
  for (char& c : entry)
    if (c == '\n' || c == '\r') c = ' ';
  entry += '\n';

  // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure("open history");
  // Closing the descriptor also gives up the lock, so every return below releases it.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return failure("lock history");
  }
  // The new entry is written before counting: with a limit of 1000 and 1000 lines on file, 1001
  // are read back and the oldest goes.
  if (!writeAll(fd, entry)) return failure("write history");

  std::string text;
  if (!readAll(fd, text)) return failure("read history");
  const auto lines = splitLines(text);
  if (lines.size() <= limit) return {};
  // Trimmed in place, still under the lock: every writer locks this same file.
  std::string kept;
  for (const auto& l : newest(lines, limit)) kept += l + '\n';
  // The reading left the offset at the old end, but O_APPEND puts the next write at the current
  // end, now 0, so no gap appears.
  if (::ftruncate(fd, 0) != 0) return failure("trim history");
  if (!writeAll(fd, kept)) return failure("trim history");
  return {};
}

}  // namespace frontend
