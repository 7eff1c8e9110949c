/*
 * Reads edited lines through libedit, with one lazily opened session for each LineKind.
 * ReadEditedLine stores the prompt in the session and calls el_gets, during which the editor calls
 * back into promptOf and complete; both find their session through EL_CLIENTDATA. A finished
 * command line then goes to the session's history and to the history file. The history path must
 * be set before the first command is read, because the old lines are loaded when that session
 * opens.
 */
#include "frontend/line_editor.h"

#include <histedit.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>

#include "frontend/history_file.h"
#include "frontend/log.h"

namespace frontend {
namespace {

struct Session {
  EditLine* el = nullptr;
  History* history = nullptr;
  std::string prompt;  // with its escapes marked as non-printing
  const Completer* completer = nullptr;
};

// Set from a signal handler, hence the type: a plain store to it is allowed there.
volatile std::sig_atomic_t ending_on_signal = 0;
std::string history_path;
// Sessions keep pointers to these two objects, not copies, so a completer set after its session
// was opened still takes effect.
Completer completer;
Completer mount_point_completer;

// Colour escapes take no room on the screen; bracketing them with \1 tells the
// editor so, and the cursor stays right on long lines.
std::string markNonPrinting(std::string_view prompt) {
  std::string out;
  size_t i = 0;
  while (i < prompt.size()) {
    if (prompt[i] == '\x1b' && i + 1 < prompt.size() && prompt[i + 1] == '[') {
      size_t end = i + 2;
      while (end < prompt.size() && !(prompt[end] >= '@' && prompt[end] <= '~')) ++end;
      // Takes in the escape's final byte, such as the "m" of "\x1b[31m". An escape without one
      // runs to the end of the prompt and is still closed with \1.
      if (end < prompt.size()) ++end;
      out += '\1';
      out.append(prompt.substr(i, end - i));
      out += '\1';
      i = end;
    } else {
      out += prompt[i++];
    }
  }
  return out;
}

// The editor asks for the prompt whenever it draws the line, so the text has to stay in the
// session while el_gets runs.
char* promptOf(EditLine* el) {
  Session* s = nullptr;
  el_get(el, EL_CLIENTDATA, &s);
  return s ? s->prompt.data() : const_cast<char*>("");
}

unsigned char complete(EditLine* el, int) {
  Session* s = nullptr;
  el_get(el, EL_CLIENTDATA, &s);
  if (!s || !s->completer || !*s->completer) return CC_NORM;
  const LineInfo* li = el_line(el);
  // The editor's buffer need not end in a null byte; the length comes from the cursor.
  const std::string before(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
  const Completion c = (*s->completer)(before);
  if (!c.insert.empty()) {
    el_insertstr(el, c.insert.c_str());
    return CC_REFRESH;
  }
  // With fewer than two choices there is nothing to pick from, so Tab leaves the line as it is.
  if (c.choices.size() < 2) return CC_NORM;
  std::string listing = "\n";
  for (size_t i = 0; i < c.choices.size(); ++i) listing += (i ? "  " : "") + c.choices[i];
  listing += "\n";
  std::fwrite(listing.data(), 1, listing.size(), stdout);
  std::fflush(stdout);
  // The listing has moved the terminal's cursor, so the prompt and the line must be drawn afresh
  // below it.
  return CC_REDISPLAY;
}

void bindKeys(EditLine* el) {
  el_set(el, EL_EDITOR, "emacs");
  const char* const bindings[][2] = {
      {"^R", "em-inc-search-prev"}, {"^W", "ed-delete-prev-word"}, {"^U", "vi-kill-line-prev"},
      {"\\e[H", "ed-move-to-beg"},  {"\\e[F", "ed-move-to-end"},   {"\\eOH", "ed-move-to-beg"},
      {"\\eOF", "ed-move-to-end"},  {"\\e[1~", "ed-move-to-beg"},  {"\\e[4~", "ed-move-to-end"},
      {"\\e[7~", "ed-move-to-beg"}, {"\\e[8~", "ed-move-to-end"},  {"\\e[3~", "ed-delete-next-char"},
      {"\\e[1;5D", "ed-prev-word"}, {"\\e[1;5C", "em-next-word"},
  };
  for (const auto& b : bindings) el_set(el, EL_BIND, b[0], b[1], nullptr);
}

Session* open(LineKind kind) {
  auto s = std::make_unique<Session>();
  s->el = el_init("varnook", stdin, stdout, stderr);
  if (!s->el) return nullptr;
  // Must be set before the editor first draws or completes, since the callbacks get their session
  // from it.
  el_set(s->el, EL_CLIENTDATA, s.get());
  el_set(s->el, EL_PROMPT_ESC, promptOf, '\1');
  // The editor puts the terminal back before a signal takes its usual course.
  el_set(s->el, EL_SIGNAL, 1);
  bindKeys(s->el);
  if (kind == LineKind::Command) {
    s->history = history_init();
    HistEvent ev;
    history(s->history, &ev, H_SETSIZE, static_cast<int>(kHistoryLines));
    if (!history_path.empty())
      for (const auto& line : LoadHistory(history_path)) history(s->history, &ev, H_ENTER, line.c_str());
    el_set(s->el, EL_HIST, history, s->history);
  }
  if (kind != LineKind::Answer) {
    s->completer = kind == LineKind::Command ? &completer : &mount_point_completer;
    // The function has to be registered under its name before a key can be bound to that name.
    el_set(s->el, EL_ADDFN, "varnook-complete", "complete the word at the cursor", complete);
    el_set(s->el, EL_BIND, "^I", "varnook-complete", nullptr);
  }
  return s.release();
}

// The array has one place for each LineKind and must grow with that enum. A failed open leaves the
// place null, so the next call tries again.
Session* session(LineKind kind) {
  static Session* sessions[3] = {};
  Session*& s = sessions[static_cast<int>(kind)];
  if (!s) s = open(kind);
  return s;
}

// Needs a session with a history, which open() makes only for LineKind::Command. A failed write to
// the file is just logged; the line can still be recalled in this shell.
void record(Session* s, const std::string& line) {
  if (!IsRecordable(line)) return;
  HistEvent ev;
  history(s->history, &ev, H_ENTER, line.c_str());
  if (history_path.empty()) return;
  if (const Error err = AppendHistory(history_path, line); !err.empty()) logging::Warning("history: " + err);
}

}  // namespace

bool LineEditing() {
  static const bool on = [] {
    const bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    // Multibyte characters are edited as one character in the user's locale.
    if (terminal) std::setlocale(LC_CTYPE, "");
    return terminal;
  }();
  return on;
}

bool ReadEditedLine(std::string_view prompt, LineKind kind, std::string& line) {
  line.clear();
  Session* s = session(kind);
  if (!s) return false;
  s->prompt = markNonPrinting(prompt);
  std::fflush(stdout);
  int count = 0;
  // Cleared so that an EINTR left from an earlier call is not taken for an interrupted read.
  errno = 0;
  const char* got = el_gets(s->el, &count);
  // The handler that notes the ending may run just after the interrupted read returns.
  for (int i = 0; !got && errno == EINTR && i < 50 && !ending_on_signal; ++i) ::usleep(10'000);
  if (!got && ending_on_signal) {
    // pause() returns after each handled signal, so it is repeated until the program ends.
    for (;;) ::pause();
  }
  // An empty line still arrives with its line feed, so count is 1 and the call returns true with
  // an empty `line`.
  if (!got || count <= 0) return false;
  line.assign(got, static_cast<size_t>(count));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (kind == LineKind::Command) record(s, line);
  return true;
}

void NoteEndingSignal() noexcept { ending_on_signal = 1; }

void UseHistoryFile(const std::string& path) { history_path = path; }

void SetCompleter(Completer c) { completer = std::move(c); }

void SetMountPointCompleter(Completer c) { mount_point_completer = std::move(c); }

}  // namespace frontend
