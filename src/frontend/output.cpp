/*
 * Colours text, writes messages and reads answers for the terminal side of the program. Output
 * goes through writeOut, which flushes after each write and records a failed standard output write
 * in stdout_failed; FinishStdout turns that flag into the result of the run. Messages and prompts
 * follow messages_to_stderr, so SendMessagesToStderr has to run before the first message that
 * should move. A prompt is a coloured label handed to AskLine, which picks the line editor or
 * ReadLine, except that secrets go straight to ReadLine with echo off.
 */
#include "frontend/output.h"

#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>

#include "frontend/line_editor.h"

namespace frontend {
namespace {

struct Kind {
  const char* palette;
  const char* closing;
};

// Built on first use. The keys are views of string literals, so they stay valid for the whole run.
const std::map<std::string_view, Kind>& kinds() {
  static const std::map<std::string_view, Kind> table = {
      {"error", {"196", "\x1b[38;5;68m"}},  {"response", {"81", "\x1b[38;5;68m"}},
      {"prompt", {"133", "\x1b[38;5;68m"}}, {"data", {"72", "\x1b[38;5;68m"}},
      {"table", {"244", "\x1b[38;5;68m"}},  {"entry", {"68", "\x1b[38;5;68m"}},
      {"off", {"66", "\x1b[38;5;72m"}},     {"exit", {"81", "\x1b[39m"}},
  };
  return table;
}

bool colourOff() {
  static const bool off =
      !ColourEscapesWanted(std::getenv("NO_COLOR"), std::getenv("CLICOLOR_FORCE"), isatty(STDOUT_FILENO) == 1);
  return off;
}

std::atomic<bool> messages_to_stderr{false};
std::atomic<bool> stdout_failed{false};

// The flush sits on the left of || so that it runs even after a short write. Both results count,
// because a buffered fwrite can succeed and the loss show up only at the flush.
void writeOut(FILE* stream, std::string_view text) {
  const bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // A failed write to standard output fails the run; nothing more is said there.
  if ((std::fflush(stream) != 0 || !ok) && stream == stdout) stdout_failed = true;
}

}  // namespace

// The order of the tests is the precedence: with both variables set to "1" the answer is false. A
// CLICOLOR_FORCE of "0" forces nothing and falls through to the terminal test.
bool ColourEscapesWanted(const char* no_color, const char* clicolor_force, bool stdout_is_terminal) {
  if (no_color != nullptr && *no_color != '\0') return false;
  if (clicolor_force != nullptr && *clicolor_force != '\0' && std::strcmp(clicolor_force, "0") != 0) return true;
  return stdout_is_terminal;
}

// For example, "x" as "error" becomes ESC[38;5;196m, x, ESC[38;5;68m. The closing escape selects
// another colour instead of the terminal's default, so text printed next continues in that colour.
std::string color(std::string_view text, std::string_view kind) {
  if (colourOff()) return std::string(text);
  const auto it = kinds().find(kind);
  const char* palette = it == kinds().end() ? "" : it->second.palette;
  const char* closing = it == kinds().end() ? "\x1b[38;5;68m" : it->second.closing;
  std::string out = "\x1b[38;5;";
  out += palette;
  out += 'm';
  out += text;
  out += closing;
  return out;
}

void color_exit() {
  if (!colourOff()) Print("\x1b[39m");
}

std::string TrimColor(std::string_view line) {
  // A typed answer may start with the entry colour a terminal echoed back; strip
  // one complete colour escape there and nothing else, so answers like "38" survive.
  if (line.size() >= 2 && line[0] == '\x1b' && line[1] == '[') {
    // With ESC[38;5;68mweb the scan stops at the "m" at index 9, so ten characters go and "web"
    // remains.
    size_t i = 2;
    while (i < line.size() && (std::isdigit(static_cast<unsigned char>(line[i])) || line[i] == ';')) ++i;
    // An escape that ends in another letter is no colour and stays in the answer.
    if (i < line.size() && line[i] == 'm') line.remove_prefix(i + 1);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

void Print(std::string_view text) { writeOut(messages_to_stderr ? stderr : stdout, text); }

void PrintDocument(std::string_view text) { writeOut(stdout, text); }

void SendMessagesToStderr() { messages_to_stderr = true; }

// Belongs at the very end, since standard output is closed afterwards. The close is checked too,
// because some write errors are reported only there.
bool FinishStdout() {
  bool ok = !stdout_failed;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) ok = false;
  if (std::fclose(stdout) != 0) ok = false;
  if (!ok) std::fputs("varnook: cannot write to standard output\n", stderr);
  return ok;
}

bool ReadLine(std::string& line) {
  // stdio's buffered stdin is the one shared reader: every prompt reads through it.
  line.clear();
  // An int, so that EOF stays distinct from a 0xff byte.
  int c;
  bool any = false;
  while ((c = std::getc(stdin)) != EOF) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  // Clears the sticky end-of-file state, so that a later prompt at a terminal can read again after
  // Ctrl-D.
  std::clearerr(stdin);
  return any;
}

bool AskLine(std::string_view prompt, std::string& line, bool mount_point) {
  if (LineEditing())
    return ReadEditedLine(prompt, mount_point ? LineKind::MountPoint : LineKind::Answer, line);
  Print(prompt);
  return ReadLine(line);
}

namespace {
std::string withoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// "Name" with the default "web" gives "Name [web]: ". The default is only shown; an empty answer
// comes back empty and the caller has to apply it.
std::string promptLabel(std::string_view ask, std::string_view def) {
  std::string label(ask);
  if (!def.empty()) label += " [" + std::string(def) + "]";
  return color(label + ": ", "prompt");
}

// The result of AskLine is dropped, so end of input and an empty answer both return "".
std::string ask(std::string_view prompt, bool mount_point = false) {
  std::string line;
  AskLine(prompt, line, mount_point);
  return withoutLineEnd(std::move(line));
}
}  // namespace

std::string GetFromPrompt(std::string_view ask_text, std::string_view def) {
  return ask(promptLabel(ask_text, def));
}

std::string GetConsoleFromPrompt() { return ask(color("Console Id: ", "prompt")); }

std::string GetMountFromPrompt() { return ask(color("Mount Point [.]: ", "prompt"), true); }

std::string GetSecretFromPrompt(std::string_view ask_text, std::string_view def) {
  if (!isatty(STDIN_FILENO)) return GetFromPrompt(ask_text, def);
  // Read plainly, never through the line editor: it would echo the secret.
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  termios quiet = saved;
  // Only echo is turned off; the terminal still collects whole lines. The user's Enter is not
  // echoed either, hence the newline printed at the end.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  Print(promptLabel(ask_text, def));
  std::string answer;
  ReadLine(answer);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  Print("\n");
  return withoutLineEnd(std::move(answer));
}

void ClearScreen() {
  // Pending text must come out before the child clears the screen, or it would appear afterwards.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("clear", "clear", static_cast<char*>(nullptr));
    // _exit skips the exit handlers and the stdio buffers copied from the parent.
    _exit(127);
  }
  if (pid < 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void CmdClearScreen() { ClearScreen(); }

}  // namespace frontend
