#pragma once
// Help output: the application and command help texts, laid out by the column
// aligner and coloured line by line. Everything goes to standard output.
#include <string>

namespace cli {

void PrintAppHelp();
void PrintCommandHelp(const std::string& command);  // the command's help, as `help COMMAND` shows it
// With `with_help_flag`, the help flag's row is listed among the command's options,
// as when the command's own --help flag asked for it.
void PrintCommandHelp(const std::string& command, bool with_help_flag);

// The name the program was started by (its base name), shown in usage lines.
void SetProgramName(const std::string& argv0);
const std::string& ProgramName();

// The exact bytes the printers write.
std::string RenderAppHelp();
std::string RenderCommandHelp(const std::string& command, bool with_help_flag);
// Aligns tab-separated cells (minimum width 1, padding 2, blanks) and colours each line.
std::string RenderHelp(const std::string& text);
std::string AlignColumns(const std::string& text);

}  // namespace cli
