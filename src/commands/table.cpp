/*
 * Lays out rows of cells in aligned columns and prints them with colours. LayOutColumns measures
 * all rows first, then builds one plain text and notes the byte ranges to dim; PrintTable walks
 * that text line by line and adds the colours. Colouring comes last so that escapes never count
 * towards a column's width. ShortTitle and FormatCreatedAt prepare single cell texts and share no
 * state with the layout.
 */
#include "commands/table.h"

#include <cstdio>

#include "frontend/output.h"

namespace commands {
namespace {

constexpr size_t kMaxLine = 64 * 1024;  // the longest line the table reader takes, line end included

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// An empty line gives one empty cell and a final bar gives an empty last cell, so the result
// always has one cell more than the line has bars.
std::vector<std::string> splitCells(const std::string& line) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (;;) {
    const auto bar = line.find('|', start);
    cells.emplace_back(trim(std::string_view(line).substr(start, bar == std::string::npos ? bar : bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return cells;
}

// Length of the valid UTF-8 sequence at `i`, 0 when there is none.
size_t sequenceLength(std::string_view s, size_t i) {
  // Past the end this reads as 0, which lies in no continuation range, so a sequence cut off by
  // the end of the text counts as invalid.
  auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(k) >= lo && byte(k) <= hi; };
  const unsigned c = byte(i);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF can only continue a sequence, and 0xC0 and 0xC1 could only start an overlong
  // form.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(i + 1) ? 2 : 0;
  if (c < 0xF0) {
    // The tighter bounds on the second byte rule out overlong forms after 0xE0 and the surrogates
    // after 0xED.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c < 0xF5) {
    // Here they rule out overlong forms after 0xF0 and code points above U+10FFFF after 0xF4.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Does not check the length: the caller must make sure that `s` reaches to at + n.
bool digits(std::string_view s, size_t at, size_t n, int& value) {
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const size_t n = sequenceLength(text, i);
    i += n ? n : 1;
  }
  return count;
}

LaidOutTable LayOutColumns(const std::vector<TableRow>& rows) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    cells.push_back(splitCells(row.line));
    const auto& r = cells.back();
    if (widths.size() < r.size()) widths.resize(r.size(), 0);
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
  }

  LaidOutTable out;
  for (size_t row = 0; row < cells.size(); ++row) {
    if (row) out.text += '\n';
    const auto& r = cells[row];
    for (size_t i = 0; i < r.size(); ++i) {
      // The range is noted before the cell is appended, while out.text.size() is still the cell's
      // start.
      if (static_cast<int>(i) == rows[row].marked_cell && r[i] == "NO")
        out.dimmed.emplace_back(out.text.size(), out.text.size() + r[i].size());
      out.text += r[i];
      if (i + 1 == r.size()) break;
      // In a column whose widest cell is "abcd", a cell "né" (3 bytes, 2 characters) gets 2 blanks
      // here and then the two-space gap.
      const size_t shown = CharacterCount(r[i]);
      if (shown < widths[i]) out.text.append(widths[i] - shown, ' ');
      out.text += "  ";
    }
  }
  return out;
}

// Relies on the dimmed ranges being in ascending order and each within one line, as LayOutColumns
// makes them. An empty text still prints one empty line.
void PrintTable(const LaidOutTable& table) {
  std::string printed;
  size_t start = 0, mark = 0;
  bool first = true;
  while (start <= table.text.size()) {
    auto end = table.text.find('\n', start);
    if (end == std::string::npos) end = table.text.size();
    // The line end is not in end - start, so 65535 bytes still pass and 65536 do not. The lines
    // before it are printed and flushed ahead of the note.
    if (end - start >= kMaxLine) {
      frontend::Print(printed);
      printed.clear();
      std::fflush(stdout);
      std::fputs("reading standard input: token too long\n", stderr);
      return;
    }
    std::string line;
    size_t at = start;
    // `mark` runs on across lines, so each range is used once; `at` is where the uncoloured text
    // resumes.
    for (; mark < table.dimmed.size() && table.dimmed[mark].second <= end; ++mark) {
      const auto [from, to] = table.dimmed[mark];
      line.append(table.text, at, from - at);
      line += frontend::color(std::string_view(table.text).substr(from, to - from), "off");
      at = to;
    }
    line.append(table.text, at, end - at);
    printed += frontend::color(line, first ? "table" : "data");
    printed += '\n';
    first = false;
    if (end == table.text.size()) break;
    start = end + 1;
  }
  frontend::Print(printed);
}

std::string ShortTitle(const std::string& title) {
  // A title of 24 bytes becomes 20 plus three dots, 23 again, so no result is longer than the
  // longest title kept whole.
  return title.size() <= 23 ? title : title.substr(0, 20) + "...";
}

std::string FormatCreatedAt(const std::string& s) {
  static const std::string zero = "0001-01-01 00:00:00";
  // YYYY-MM-DDThh:mm:ss.fffZ, each field in its calendar range.
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.' || s[23] != 'Z')
    return zero;
  int year, month, day, hour, minute, second, millis;
  if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) || !digits(s, 11, 2, hour) ||
      !digits(s, 14, 2, minute) || !digits(s, 17, 2, second) || !digits(s, 20, 3, millis))
    return zero;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Must come before the table lookup, which month 0 or 13 would take out of bounds.
  if (month < 1 || month > 12) return zero;
  const int month_days = days[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 59) return zero;
  // The milliseconds are checked but dropped, not rounded: "2024-02-29T10:20:30.999Z" gives
  // "2024-02-29 10:20:30".
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

}  // namespace commands
