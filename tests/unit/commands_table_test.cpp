// Column layout, cell texts and failure sentences of the console commands.
#include <gtest/gtest.h>

#include "api/service_request.h"
#include "commands/outcome.h"
#include "commands/progress.h"
#include "commands/table.h"

namespace {

using commands::LayOutColumns;
using commands::TableRow;

// A row is one string with bars between its cells. Columns are joined by two blanks and rows by
// line feeds, with none after the last row.
TEST(LayOutColumns, AlignsTrimmedCellsAndLeavesTheLastCellUnpadded) {
  struct Case {
    const char* name;
    std::vector<TableRow> rows;
    std::string text;
  };
  // In the first case "abcdefghijkl" is 12 wide, so titles start at column 14. With the empty last
  // cell, "y" is padded to the four of "NAME" and the two joining blanks remain, which leaves five
  // blanks at the end of the line. In the multi-byte case both first cells are two bytes, but "é"
  // counts as one character and so gets one blank more than "ab".
  const Case cases[] = {
      {"widths come from the widest cell, header included",
       {{"CONSOLE ID |TITLE|URL"}, {"abc|a long title|u1"}, {"abcdefghijkl|t|u2"}},
       "CONSOLE ID    TITLE         URL\n"
       "abc           a long title  u1\n"
       "abcdefghijkl  t             u2"},
      {"blanks around cells are trimmed", {{"A |  B  |C"}, {" x|y |  z  "}}, "A  B  C\nx  y  z"},
      {"a bar inside a cell makes one more column", {{"A|B|C"}, {"1|a|b|2|3"}}, "A  B  C\n1  a  b  2  3"},
      {"an empty last cell leaves the glue", {{"ID|NAME|GROUP"}, {"x|y|"}}, "ID  NAME  GROUP\nx   y     "},
      // Widths count bytes, padding counts characters: "é" is two bytes, one character.
      {"multi-byte cells get the padding a terminal needs", {{"é|b"}, {"ab|c"}}, "é   b\nab  c"},
  };
  for (const auto& c : cases) EXPECT_EQ(LayOutColumns(c.rows).text, c.text) << c.name;
}

TEST(LayOutColumns, DimsOnlyTheMarkedCellWhenItReadsNo) {
  // The 2 is the zero-based column that may be dimmed. The NO inside "NODE NO" and the NO in the
  // title column of row b are there to show that neither the text alone nor another column is
  // enough.
  const auto table = LayOutColumns({{"ID|TITLE|MOUNTED"}, {"a|NODE NO|NO", 2}, {"b|NO|YES", 2}});
  // Stops the test here if the list is empty, since the next lines index its first entry.
  ASSERT_EQ(table.dimmed.size(), 1u);
  EXPECT_EQ(table.text.substr(table.dimmed[0].first, table.dimmed[0].second - table.dimmed[0].first), "NO");
  // The pair holds start and end offsets into the whole text, not into a row: 21 bytes of header
  // line plus 13 before the cell give 34.
  EXPECT_EQ(table.dimmed[0].first, std::string("ID  TITLE    MOUNTED\na   NODE NO  ").size());
}

TEST(CharacterCount, CountsInvalidBytesOneByOne) {
  EXPECT_EQ(commands::CharacterCount("abc"), 3u);
  // Sequences of two, three and four bytes, nine bytes in all, count as three characters.
  EXPECT_EQ(commands::CharacterCount("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 3u);  // é € and an emoji
  EXPECT_EQ(commands::CharacterCount("\xe2\x82"), 2u);                              // cut sequence
  EXPECT_EQ(commands::CharacterCount("\x80\xc0\xaf"), 3u);                          // stray and overlong
}

TEST(ShortTitle, CutsAfterTwentyThreeBytes) {
  EXPECT_EQ(commands::ShortTitle("12345678901234567890123"), "12345678901234567890123");
  // At 24 bytes the title is cut to its first 20 and three dots are added, so the result is 23
  // long, the same as the longest title left whole.
  EXPECT_EQ(commands::ShortTitle("123456789012345678901234"), "12345678901234567890...");
  EXPECT_EQ(commands::ShortTitle(""), "");
}

// Input that does not fit gives the fixed text for year 1 and no error, so a table cell can still
// be filled. Accepted input loses its milliseconds and zone letter.
TEST(FormatCreatedAt, ReadsOnlyTheExactFormWithCalendarRanges) {
  const std::pair<const char*, const char*> cases[] = {
      {"2016-11-03T10:11:12.345Z", "2016-11-03 10:11:12"},
      {"2016-02-29T23:59:59.999Z", "2016-02-29 23:59:59"},
      {"2016-11-03T10:11:12Z", "0001-01-01 00:00:00"},        // no milliseconds
      {"2016-11-03T10:11:12.34Z", "0001-01-01 00:00:00"},      // two digits
      {"2016-11-03T10:11:12.3456Z", "0001-01-01 00:00:00"},    // four digits
      {"2016-11-03T10:11:12.345", "0001-01-01 00:00:00"},      // no zone letter
      {"2016-11-03T10:11:12.345+01:00", "0001-01-01 00:00:00"},
      {"2015-02-29T10:11:12.345Z", "0001-01-01 00:00:00"},     // not a leap year
      {"2016-13-03T10:11:12.345Z", "0001-01-01 00:00:00"},
      {"2016-11-03T24:11:12.345Z", "0001-01-01 00:00:00"},
      {"2016-11-03 10:11:12.345Z", "0001-01-01 00:00:00"},
      {"", "0001-01-01 00:00:00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(commands::FormatCreatedAt(in), out) << in;
}

TEST(FailureSentence, SaysWhyACallFailed) {
  // The second argument, "abc", shows up only in the sentence for "Not Found". "bad status: " is
  // stripped and the rest kept, and an error that matches no known form is passed through
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"Disconnected", "Can't connect to the Varnook API. Please try again."},
      {"Connection Refused", "Can't connect to the Varnook API (Connection Refused). Please try again."},
      {"Invalid Token",
       "The Varnook API refused the access token. Run 'varnook configure' to check your credentials."},
      {"Not Found", "There is no console abc."},
      {"bad status: 500 Internal Server Error", "The Varnook API answered 500 Internal Server Error."},
      {"open x.txt: No such file or directory", "open x.txt: No such file or directory"},
  };
  for (const auto& [err, sentence] : cases) EXPECT_EQ(commands::FailureSentence(err, "abc"), sentence) << err;
}

TEST(BadStatus, NamesCodeAndReason) {
  struct Case {
    long status;
    const char* line;
    const char* text;
  };
  // The reason comes from the status line if it has one, without the line ending. "HTTP/2 500"
  // carries none, so the usual phrase for the code is used, and 599 has no such phrase and stands
  // alone.
  const Case cases[] = {
      {404, "HTTP/1.1 404 Not Found", "bad status: 404 Not Found"},
      {201, "HTTP/1.1 201 Created\r\n", "bad status: 201 Created"},
      {500, "HTTP/2 500", "bad status: 500 Internal Server Error"},
      {599, "HTTP/2 599", "bad status: 599"},
  };
  for (const auto& c : cases) {
    net::Response r;
    r.status = c.status;
    r.status_line = c.line;
    EXPECT_EQ(api::BadStatus(r), c.text) << c.line;
  }
}

TEST(ProgressText, ShowsBytesTotalAndRate) {
  // A total of zero means the size is not known and is left out, and with no time elapsed there is
  // no rate either.
  EXPECT_EQ(commands::ProgressText(512, 0, 0), "512 B");
  // The last argument is elapsed seconds: 3 MiB in 2 s gives 1.5 MiB/s.
  EXPECT_EQ(commands::ProgressText(3 << 20, 10 << 20, 2), "3.0 MiB of 10.0 MiB, 1.5 MiB/s");
}

}  // namespace
