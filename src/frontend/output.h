#pragma once
// Everything the program says goes through color(); prompts read from one shared
// buffered reader of standard input so that piped answers are never lost between prompts.
#include <string>
#include <string_view>

namespace frontend {

// Colour escapes only reach a terminal: a pipe or file gets plain text. NO_COLOR (set
// and not empty) turns them off everywhere, CLICOLOR_FORCE (set, not empty, not "0")
// on everywhere else. Decided once per run, from the environment and standard output.
bool ColourEscapesWanted(const char* no_color, const char* clicolor_force, bool stdout_is_terminal);

std::string color(std::string_view text, std::string_view kind);
void color_exit();
std::string TrimColor(std::string_view line);

// Prints to standard output and flushes (prompts and answers must interleave correctly);
// to standard error once SendMessagesToStderr was called.
void Print(std::string_view text);
// The one document a script reads (JSON): always standard output.
void PrintDocument(std::string_view text);
// From now on notices, prompts and messages go to standard error, so that standard
// output holds nothing but the document.
void SendMessagesToStderr();
// Flushes and closes standard output at the end of a run; false (and a line on
// standard error) when any write to it failed.
bool FinishStdout();

// Reads one line from the shared reader; false at end of input with nothing read.
// The line keeps no trailing "\n"; a partial last line is returned with true.
bool ReadLine(std::string& line);

// Prints the prompt and reads one answer line: edited at a terminal (never recorded),
// plainly otherwise. False at the end of input with nothing read.
bool AskLine(std::string_view prompt, std::string& line, bool mount_point = false);

std::string GetFromPrompt(std::string_view ask, std::string_view def);
std::string GetConsoleFromPrompt();
std::string GetMountFromPrompt();
// Reads a secret without echo when standard input is a terminal.
std::string GetSecretFromPrompt(std::string_view ask, std::string_view def);

void ClearScreen();
void CmdClearScreen();

}  // namespace frontend
