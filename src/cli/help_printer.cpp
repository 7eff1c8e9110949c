/*
 * Builds the help texts as plain text with tabs between names and descriptions, aligns the
 * columns, then colours line by line. RenderHelp recognises headings, rows and plain text by their
 * shape alone, so the indents and final colons written by the text builders are a contract with
 * it. The Render functions return the finished text and the Print functions send it out. The
 * program name is shared state, to be set before help is rendered if usage lines are to show it.
 */
#include "cli/help_printer.h"

#include "frontend/text_format.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cli/app.h"
#include "frontend/output.h"
#include "frontend/settings.h"

namespace cli {
namespace {

constexpr size_t kMinWidth = 1;
constexpr size_t kPadding = 2;

// A function-local static exists from its first use, and the returned reference lets
// SetProgramName replace it.
std::string& programName() {
  static std::string name = "varnook";
  return name;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// "h" becomes "-h" and "name" becomes "--name".
std::string flagName(const std::string& name) { return (name.size() > 1 ? "--" : "-") + name; }

std::string helpFlagRow() { return "--help, -h\tshow help"; }

// The tab ends the first cell, so descriptions line up whatever the length of the flag name.
std::string stringFlagRow(const StringFlag& flag) {
  std::string row = flagName(flag.name) + " value\t" + flag.usage;
  if (!flag.value.empty()) row += " (default: " + frontend::QuotedText(flag.value) + ")";
  return row;
}

std::string appHelpText() {
  std::string text = "NAME:\n   varnook - A CLI tool to manage your Varnook consoles\n\nUSAGE:\n   " +
                     programName() +
                     " [global options] command [command options] [arguments...]\n   \nVERSION:\n   " +
                     frontend::version + "\n   \nCOMMANDS:\n";
  for (const Command& command : CommandTable()) {
    if (command.hidden) continue;
    // The five leading blanks make RenderHelp treat this as a row and colour its names.
    text += "     " + join(command.Names(), ", ") + "\t" + command.usage + "\n";
  }
  text +=
      "\nGLOBAL OPTIONS:\n"
      "   --help, -h\tshow help\n"
      "   --version, -v\tprint the version\n"
      "   \n";
  return text;
}

std::string commandHelpText(const Command& command, bool with_help_flag) {
  // Rows are gathered first because the usage line mentions "[command options]" only when there
  // are some.
  std::vector<std::string> rows;
  for (const auto& flag : command.flags) rows.push_back(stringFlagRow(flag));
  if (with_help_flag) rows.push_back(helpFlagRow());
  const std::string help_name = programName() + " " + command.name;
  std::string text = "NAME:\n   " + help_name + " - " + command.usage + "\n\nUSAGE:\n   " + help_name;
  if (!rows.empty()) text += " [command options]";
  text += " " + (command.args_usage.empty() ? std::string("[arguments...]") : command.args_usage) + "\n";
  if (!rows.empty()) {
    text += "\nOPTIONS:\n";
    for (const auto& row : rows) text += "   " + row + "\n";
  }
  return text;
}

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as
// one.
size_t displayWidth(const std::string& s) {
  // Counts characters, not bytes, of UTF-8 text.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Lays out lines by recursion, one column per level. widths is a stack of the columns fixed so
// far, and its size is the column being worked on.
struct Aligner {
  struct Line {
    std::vector<std::string> cells;  // every cell but the last ended with a tab
    bool newline = false;
  };
  std::vector<Line> lines;
  std::vector<size_t> widths;
  std::string out;

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const Line& line = lines[i];
      for (size_t j = 0; j < line.cells.size(); ++j) {
        out += line.cells[j];
        // Only cells with a settled width are padded. A line's last cell has none, so no blanks
        // trail the text.
        if (j < widths.size()) {
          const size_t w = displayWidth(line.cells[j]);
          if (widths[j] > w) out.append(widths[j] - w, ' ');
        }
      }
      if (line.newline) out += '\n';
    }
  }

  // Columns are blocks of consecutive lines that have a tab-ended cell in that column.
  void format(size_t line0, size_t line1) {
    const size_t column = widths.size();
    for (size_t at = line0; at < line1; ++at) {
      // The line has no tab-ended cell in this column, so it stays pending and ends any block
      // above it.
      if (column + 1 >= lines[at].cells.size()) continue;
      // Pending lines go out before the block starts, which keeps the output in input order.
      writeLines(line0, at);
      line0 = at;
      size_t width = kMinWidth;
      for (; at < line1; ++at) {
        const Line& line = lines[at];
        if (column + 1 >= line.cells.size()) break;
        // The widest cell sets the block's width. "   --help, -h" has 13 characters and "
        // --version, -v" has 16, so the width is 18 and the first gets 5 blanks.
        width = std::max(width, displayWidth(line.cells[column]) + kPadding);
      }
      widths.push_back(width);
      // The block's lines are written by the deeper level, with this width on the stack; it is
      // popped afterwards so that the next block is measured afresh.
      format(line0, at);
      widths.pop_back();
      line0 = at;
      // The outer loop's increment would step past line1. Otherwise it skips the line that ended
      // the block, which is known to have no cell here and stays pending from line0.
      if (at == line1) break;
    }
    writeLines(line0, line1);
  }
};

}  // namespace

std::string AlignColumns(const std::string& text) {
  Aligner aligner;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    Aligner::Line line;
    // A last line without a newline is remembered as such and gets none in the output.
    line.newline = end != std::string::npos;
    if (!line.newline) end = text.size();
    const std::string content = text.substr(start, end - start);
    size_t cell = 0;
    for (size_t tab; (tab = content.find('\t', cell)) != std::string::npos; cell = tab + 1)
      line.cells.push_back(content.substr(cell, tab - cell));
    // The rest after the last tab is stored even when empty, so the last cell is never a tab-ended
    // one.
    line.cells.push_back(content.substr(cell));
    aligner.lines.push_back(std::move(line));
    start = end + 1;
  }
  aligner.format(0, aligner.lines.size());
  return aligner.out;
}

std::string RenderHelp(const std::string& text) {
  // Alignment comes before colouring, so nothing that color() adds is counted in a width.
  const std::string aligned = AlignColumns(text);
  std::string out;
  size_t start = 0;
  while (start < aligned.size()) {
    size_t end = aligned.find('\n', start);
    if (end == std::string::npos) end = aligned.size();
    const std::string line = aligned.substr(start, end - start);
    start = end + 1;

    if (!line.empty() && line.back() == ':') {
      out += frontend::color(line, "prompt") + "\n";
      continue;
    }
    // Five blanks mark a command row, three blanks and two dashes a flag row; other lines are
    // coloured whole.
    const bool row = line.size() > 4 && (line.rfind("     ", 0) == 0 || line.rfind("   --", 0) == 0);
    if (!row) {
      out += frontend::color(line, "response") + "\n";
      continue;
    }
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
      const size_t begin = line.find_first_not_of(" \t", i);
      if (begin == std::string::npos) break;
      size_t stop = line.find_first_of(" \t", begin);
      if (stop == std::string::npos) stop = line.size();
      words.push_back(line.substr(begin, stop - begin));
      i = stop;
    }
    if (words.empty()) continue;
    // Names run up to the first word without a final comma. "   --help, -h  show help" gives "
    // --help, -h", and "--name value" gives only " --name". The leading blank is part of the
    // search text.
    std::string names;
    for (const auto& word : words) {
      names += " " + word;
      if (word.back() != ',') break;
    }
    std::string coloured = line;
    if (const auto at = coloured.find(names); at != std::string::npos)
      coloured.replace(at, names.size(), frontend::color(names, "data"));
    out += coloured + "\n";
  }
  return out;
}

void SetProgramName(const std::string& argv0) {
  const auto slash = argv0.find_last_of('/');
  std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  // "/usr/bin/tool" gives "tool"; an empty name or one ending in "/" falls back to the default.
  programName() = base.empty() ? "varnook" : base;
}

const std::string& ProgramName() { return programName(); }

std::string RenderAppHelp() { return RenderHelp(appHelpText()); }

std::string RenderCommandHelp(const std::string& command, bool with_help_flag) {
  const Command* found = FindCommand(command);
  // An unknown command renders as empty text, not as an error.
  return found ? RenderHelp(commandHelpText(*found, with_help_flag)) : "";
}

void PrintAppHelp() { frontend::Print(RenderAppHelp()); }

void PrintCommandHelp(const std::string& command) { PrintCommandHelp(command, false); }

void PrintCommandHelp(const std::string& command, bool with_help_flag) {
  frontend::Print(RenderCommandHelp(command, with_help_flag));
}

}  // namespace cli
