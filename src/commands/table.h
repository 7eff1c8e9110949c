#pragma once
// Column layout and printing of the listings, and the cell texts of the console table.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace commands {

struct TableRow {
  std::string line;      // cells joined by "|"
  int marked_cell = -1;  // index of the cell shown dimmed when it reads "NO"
};

struct LaidOutTable {
  std::string text;                                 // lines joined by "\n", no final line end
  std::vector<std::pair<size_t, size_t>> dimmed;    // byte ranges in `text`
};

// Splits each row at every "|", trims the cells, pads every cell but a row's last
// to its column's widest cell (in bytes; the padding counts characters) plus two spaces.
LaidOutTable LayOutColumns(const std::vector<TableRow>& rows);

// First line in the table kind, the others in the data kind with dimmed ranges in
// the off kind. A line of 64 KiB or more stops the printing with a note on stderr.
void PrintTable(const LaidOutTable& table);

// Characters as a terminal counts them: each invalid byte counts as one.
size_t CharacterCount(std::string_view text);

// A title of at most 23 bytes, else its first 20 bytes and "...".
std::string ShortTitle(const std::string& title);
// "YYYY-MM-DDThh:mm:ss.fffZ" as "YYYY-MM-DD hh:mm:ss"; anything else as the zero time.
std::string FormatCreatedAt(const std::string& created_at);

}  // namespace commands
