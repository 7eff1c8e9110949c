/*
 * Writes levelled entries to one log file shared by the whole process. The four level functions
 * pass through write(), which drops what is not wanted, masks the registered secrets, has
 * FormatEntry build the line and writes it out. One mutex guards the file, the settings and the
 * secrets. Entries logged before Setup are dropped, and a secret is masked only in entries written
 * after AddSecret, so both calls belong early in a run.
 */
#include "frontend/log.h"

#include "frontend/text_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace logging {
namespace {

struct Logger {
  std::mutex mu;
  FILE* file = nullptr;
  bool terminal_form = false;
  bool debug = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::vector<std::string> secrets;
};

// Built on first use, which also starts the clock for the seconds shown in the terminal form.
Logger& logger() {
  static Logger l;
  return l;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
  }
  return "info";
}

int levelColour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warning:
      return 33;
    case Level::Debug:
      return 37;
    default:
      return 34;
  }
}

// Tells whether a value can stand without quotes. An empty one passes too, but FormatEntry leaves
// out an empty message altogether.
bool isBare(const std::string& v) {
  for (unsigned char c : v)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::string Rfc3339Now() { return frontend::Rfc3339Local(std::time(nullptr)); }

namespace {

void write(Level level, std::string_view text) {
  Logger& l = logger();
  // Held until the entry is flushed, so entries from several threads do not mix.
  std::lock_guard lock(l.mu);
  if (!l.file || (level == Level::Debug && !l.debug)) return;
  std::string msg(text);
  // Masking comes before formatting, since quoting could change a secret's characters and hide it
  // from the search.
  for (const auto& secret : l.secrets) {
    for (size_t at = msg.find(secret); at != std::string::npos; at = msg.find(secret, at))
      msg.replace(at, secret.size(), "[REDACTED]");
  }
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - l.start).count();
  const std::string line =
      FormatEntry(level, msg, l.terminal_form, secs, l.terminal_form ? std::string() : Rfc3339Now());
  std::fwrite(line.data(), 1, line.size(), l.file);
  std::fflush(l.file);
}

}  // namespace

void Setup(const std::string& path) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
#ifdef VARNOOK_DEBUG
  l.debug = std::string(VARNOOK_DEBUG) == "true";
#endif
  l.terminal_form = isatty(STDERR_FILENO);
  // The log records console ids, paths and error bodies: the owner's alone, and no
  // program. An older log keeps its lines but gets the same mode. Unopenable means this
  // run logs nothing.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // The mode given to open() applies only to a file it creates; this covers one that was there
  // before.
  if (fd >= 0) ::fchmod(fd, 0600);
  l.file = fd < 0 ? nullptr : fdopen(fd, "a");
}

void AddSecret(std::string secret) {
  // An empty secret would be found at every position, and the replacing loop in write() would
  // never end.
  if (secret.empty()) return;
  std::lock_guard lock(logger().mu);
  logger().secrets.push_back(std::move(secret));
}

void Debug(std::string_view msg) { write(Level::Debug, msg); }
void Info(std::string_view msg) { write(Level::Info, msg); }
void Warning(std::string_view msg) { write(Level::Warning, msg); }
void Error(std::string_view msg) { write(Level::Error, msg); }

std::string FormatEntry(Level level, std::string_view text, bool terminal_form, long long seconds,
                        const std::string& time) {
  const std::string msg(text);
  std::string line;
  if (terminal_form) {
    std::string name = levelName(level);
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Four letters for each level keep the columns aligned: WARNING becomes WARN and ERROR becomes
    // ERRO.
    name = name.substr(0, 4);
    char head[64];
    // The seconds are filled with zeros to four digits: 7 shows as [0007], and larger numbers
    // simply grow wider.
    std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", levelColour(level), name.c_str(), seconds);
    line = head + msg;
    size_t width = 0;  // characters, not bytes
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "né" has width 2.
    for (unsigned char c : msg) width += (c & 0xC0) != 0x80;
    // A message of 40 characters gets 4 blanks; one of 44 or more is neither padded nor cut.
    if (width < 44) line.append(44 - width, ' ');
    line += " \n";
  } else {
    // A time in RFC 3339 form contains colons, so it is not bare and goes through QuotedText.
    line = "time=" + (isBare(time) ? time : frontend::QuotedText(time)) + " level=" + levelName(level) + " ";
    if (!msg.empty()) line += "msg=" + (isBare(msg) ? msg : frontend::QuotedText(msg)) + " ";
    line += "\n";
  }
  return line;
}

}  // namespace logging
