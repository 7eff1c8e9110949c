#pragma once
// Line editing at a terminal: cursor keys, Home/End, the usual control keys, Ctrl-R
// search through the shell's history and Tab completion. Used only when standard
// input and standard output are both terminals; otherwise callers read plain lines.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace frontend {

// Standard input and standard output are both terminals (decided once).
bool LineEditing();

// What Tab adds at the cursor, and the choices to show when it cannot decide.
struct Completion {
  std::string insert;
  std::vector<std::string> choices;
};
using Completer = std::function<Completion(std::string_view before_cursor)>;

// Shell command lines have history and completion; answers to questions have no
// history, so nothing typed at a question is ever recalled or written down. A mount
// point answer completes local directories.
enum class LineKind { Command, Answer, MountPoint };

// Reads one edited line after `prompt` (colour escapes allowed); false at the end of
// input (Ctrl-D on an empty line). Only call when LineEditing().
bool ReadEditedLine(std::string_view prompt, LineKind kind, std::string& line);

// Shell start-up: the history file to load and to append each command line to, and
// the completion of command lines.
void UseHistoryFile(const std::string& path);
void SetCompleter(Completer completer);
void SetMountPointCompleter(Completer completer);

// Called from a signal handler that has begun to end the program: a read the signal
// interrupted then waits for that end instead of reporting the end of input, so the
// caller never races the ending with an exit of its own. Async-signal-safe.
void NoteEndingSignal() noexcept;

}  // namespace frontend
