/*
 * Checks the INI document type from both sides: the exact text it writes and what it reads back
 * from text. Writing tests fill a document with Set and compare Write's output byte for byte, then
 * often parse that output again. Reading tests cover accepted syntax, malformed input, repeated
 * sections and the unnamed section. A seeded random test closes the circle by sending thousands of
 * awkward values through Set, Write and Parse.
 */
#include <gtest/gtest.h>

#include <random>

#include "state/ini.h"

using state::IniDocument;

namespace {

// For input that has to parse. A failure is recorded with its reason and an empty document is
// returned, so the caller goes on to failing expectations instead of reading an empty optional.
IniDocument parse(const std::string& text) {
  std::string why;
  auto doc = IniDocument::Parse(text, &why);
  EXPECT_TRUE(doc.has_value()) << why << "\n" << text;
  return doc.value_or(IniDocument{});
}

TEST(IniWrite, CredentialsAlignedAndFollowedByEmptyLine) {
  IniDocument doc;
  doc.Set("credentials", "client_id", "abc");
  doc.Set("credentials", "client_secret", "s3cret");
  doc.Set("mounts", "web-1", "/home/u/web");
  doc.Set("update", "last_update", "2016-11-03T10:11:12+01:00");
  // Set after two other sections were opened, this key still lands in the first one: sections and
  // keys keep the order of their first use, and a late key joins the end of its section.
  doc.Set("credentials", "access_token", "");
  EXPECT_EQ(doc.Write(),
            "[credentials]\n"
            "client_id     = abc\n"
            "client_secret = s3cret\n"
            "access_token  = \n"
            "\n"
            "[mounts]\n"
            "web-1 = /home/u/web\n"
            "\n"
            "[update]\n"
            "last_update = 2016-11-03T10:11:12+01:00\n"
            "\n");
}

TEST(IniWrite, ValuesQuotedOnlyWhenTheyMustBeAndReadBackUnchanged) {
  struct Case {
    std::string value, written;
  };
  // Values are written bare where possible, then in backquotes, then in triple double quotes.
  // Semicolon and hash would begin a comment, so they force quoting, while = and : are harmless
  // once the key has ended. In the last case the text ends in six quotes: three belong to the
  // value and three close it.
  const Case cases[] = {
      {"/plain/path", "/plain/path"},
      {"", ""},
      {"/a;b", "`/a;b`"},
      {"x#y", "`x#y`"},
      {"back`quote", "\"\"\"back`quote\"\"\""},
      {"two\nlines", "\"\"\"two\nlines\"\"\""},
      {"semi;and`tick", "\"\"\"semi;and`tick\"\"\""},
      {"a=b:c", "a=b:c"},
      // Written bare these would read back changed; backquotes keep them intact.
      {" leading", "` leading`"},
      {"trailing ", "`trailing `"},
      {"ends\\", "`ends\\`"},
      {"\"quoted\"", "`\"quoted\"`"},
      // The usual form of these would read back changed: the next form that holds them is taken.
      {"\"\"\"secret", "`\"\"\"secret`"},
      {"'x'", "`'x'`"},
      {"a`b;\"\"\"", "\"\"\"a`b;\"\"\"\"\"\""},
  };
  for (const auto& c : cases) {
    IniDocument doc;
    doc.Set("mounts", "k", c.value);
    const std::string text = doc.Write();
    // The exact form and the value read back are checked separately, since a wrong quoting rule
    // could still survive a round trip.
    EXPECT_EQ(text, "[mounts]\nk = " + c.written + "\n\n") << c.value;
    EXPECT_EQ(parse(text).Get("mounts", "k"), c.value) << text;
  }
}

TEST(IniWrite, KeysQuotedWhenTheyMustBeWidthCountsQuotes) {
  IniDocument doc;
  doc.Set("s", "a:b", "1");
  doc.Set("s", "x`y", "2");
  doc.Set("s", "k", "3");
  const std::string text = doc.Write();
  // Quotes count towards the column width. The second key takes 3 + 3 + 3 = 9 characters, so the
  // backquoted one with 5 gets 4 more spaces and k gets 8. The colon needs quoting because it
  // would otherwise end the key.
  EXPECT_EQ(text,
            "[s]\n"
            "`a:b`     = 1\n"
            "\"\"\"x`y\"\"\" = 2\n"
            "k         = 3\n"
            "\n");
  const IniDocument back = parse(text);
  EXPECT_EQ(back.Keys("s"), (std::vector<std::string>{"a:b", "x`y", "k"}));
  EXPECT_EQ(back.Get("s", "a:b"), "1");
  EXPECT_EQ(back.Get("s", "x`y"), "2");
}

TEST(IniRoundTrip, CommentsAndOrderKeptDeleteKeepsTheRest) {
  const std::string text =
      "# top comment\n"
      "[credentials]\n"
      "client_id = a\n"
      "\n"
      "[mounts]\n"
      "; first mount\n"
      "one = /m/1\n"
      "comment for two\n"  // not a comment: malformed, replaced below
      "two = /m/2\n";
  // One line without a separator makes the whole parse fail. The reason argument is left out here,
  // so Parse has to manage without it.
  EXPECT_FALSE(IniDocument::Parse(text).has_value());

  IniDocument doc = parse(
      "# top comment\n"
      "[credentials]\n"
      "client_id = a\n"
      "\n"
      "[mounts]\n"
      "; first mount\n"
      "one   = /m/1\n"
      "# second mount\n"
      "two   = /m/2\n"
      "three = \n"
      "[update]\n"
      "last_update = 2020-01-01T00:00:00Z\n");
  EXPECT_EQ(doc.Keys("mounts"), (std::vector<std::string>{"one", "two", "three"}));
  doc.Delete("mounts", "two");
  // Deleting an unknown key or from an unknown section must change nothing and must not create the
  // section.
  doc.Delete("mounts", "absent");
  doc.Delete("nosection", "x");
  // A comment outlives the key it stood above: the one for two now precedes three. The padding of
  // one stays, because three is just as wide as it needs.
  EXPECT_EQ(doc.Write(),
            "# top comment\n"
            "[credentials]\n"
            "client_id = a\n"
            "\n"
            "[mounts]\n"
            "; first mount\n"
            "one   = /m/1\n"
            "# second mount\n"
            "three = \n"
            "\n"
            "[update]\n"
            "last_update = 2020-01-01T00:00:00Z\n"
            "\n");
  doc.Delete("mounts", "one");
  doc.Delete("mounts", "three");
  // A section emptied by Delete keeps its header. Its comments are written after the blank line
  // that ends it, directly above the next header.
  EXPECT_EQ(doc.Write(),
            "# top comment\n"
            "[credentials]\n"
            "client_id = a\n"
            "\n"
            "[mounts]\n"
            "\n"
            "; first mount\n"
            "# second mount\n"
            "[update]\n"
            "last_update = 2020-01-01T00:00:00Z\n"
            "\n");
}

TEST(IniRead, AcceptedForms) {
  struct Case {
    std::string line, key, value;
  };
  // The first separator splits key from value, so later = signs belong to the value. A backslash
  // at the line end joins the next line and drops its indentation, giving onetwo, whereas a line
  // break inside quotes is kept together with the indentation after it. A comment sign needs no
  // space before it, and a trailing carriage return is trimmed.
  const Case cases[] = {
      {"key = value", "key", "value"},
      {"   key=value   ", "key", "value"},
      {"key: value", "key", "value"},
      {"key = a=b", "key", "a=b"},
      {"key = value ; comment", "key", "value"},
      {"key = value#comment", "key", "value"},
      {"key = \"quoted\"", "key", "quoted"},
      {"key = 'single'", "key", "single"},
      {"key = `a;b#c`", "key", "a;b#c"},
      {"key = \"\"\"a`b\"\"\"", "key", "a`b"},
      {"key = one\\\n  two", "key", "onetwo"},
      {"key = \"\"\"first\nsecond\"\"\"", "key", "first\nsecond"},
      {"key = `first\n  second`", "key", "first\n  second"},
      {"key =", "key", ""},
      {"key = value\r", "key", "value"},
  };
  for (const auto& c : cases) {
    const IniDocument doc = parse("[s]\n" + c.line + "\n");
    EXPECT_EQ(doc.Keys("s"), std::vector<std::string>{c.key}) << c.line;
    EXPECT_EQ(doc.Get("s", c.key), c.value) << c.line;
  }
}

TEST(IniRead, MalformedInputFails) {
  const std::string cases[] = {
      "[s]\nfoo\n",
      "[s\nk = v\n",
      "[s]\nk = `never closed\n",
      "[s]\nk = \"\"\"never closed\nstill open\n",
      std::string("[s]\n\x01\x02\xff\n", 9),
  };
  for (const auto& text : cases) {
    std::string why;
    EXPECT_FALSE(IniDocument::Parse(text, &why).has_value()) << text;
    // A failed parse must also give a reason.
    EXPECT_FALSE(why.empty());
  }
}

TEST(IniRead, MissingReadsEmptyAndDuplicatesMerge) {
  // The second [a] continues the first: x is overwritten in place, giving 3, and z is appended.
  // Write therefore puts out a single [a], ahead of [b]. The key above any header belongs to the
  // unnamed section, which is written first and without a header.
  const IniDocument doc = parse("k = top\n[a]\nx = 1\n[b]\ny = 2\n[a]\nx = 3\nz = 4\n");
  EXPECT_EQ(doc.Get("a", "x"), "3");
  EXPECT_EQ(doc.Keys("a"), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(doc.Get("nosuch", "x"), "");
  EXPECT_EQ(doc.Get("a", "nosuch"), "");
  EXPECT_FALSE(doc.Has("a", "nosuch"));
  EXPECT_EQ(doc.Write(), "k = top\n\n[a]\nx = 3\nz = 4\n\n[b]\ny = 2\n\n");
  EXPECT_EQ(parse("").Write(), "");
}

// "[]" is the unnamed section's header: its keys must not move into the section before
// it when the file is written again.
TEST(IniRead, EmptyHeaderIsTheUnnamedSection) {
  // The unnamed section is met in three ways: first after [a], opened by a top-level key and
  // reopened by a header holding a space, and opened by an explicit header and then reopened.
  const std::string cases[] = {
      "[a]\nx = 1\n[]\nk = v\n[b]\ny = 2\n",
      "top = t\n[a]\nx = 1\n[ ]\nk = v\n[b]\ny = 2\n",
      "[]\ntop = t\n[a]\nx = 1\n[]\nk = v\n[b]\ny = 2\n",
  };
  for (const auto& text : cases) {
    const IniDocument doc = parse(text);
    const IniDocument again = parse(doc.Write());
    // The same checks run on the parsed text and on its rewritten form, so a key that changes
    // section during Write is caught even if the first parse was right.
    for (const IniDocument* d : {&doc, &again}) {
      EXPECT_EQ(d->Get("", "k"), "v") << text;
      EXPECT_EQ(d->Keys("a"), std::vector<std::string>{"x"}) << text;
      EXPECT_EQ(d->Keys("b"), std::vector<std::string>{"y"}) << text;
    }
    EXPECT_EQ(again.Write(), doc.Write()) << text;
  }
}

// Every value the writer accepts reads back unchanged, among other keys and whatever
// follows it; the only values no form holds span lines with both quote kinds inside.
TEST(IniWrite, EveryHeldValueReadsBackUnchanged) {
  // The pieces are characters that quoting, trimming or comments react to. Triple quotes and CRLF
  // are pieces of their own because single characters would seldom line up to form them.
  const std::vector<std::string> pieces = {"a",  "Z",  "0", " ",  "\t", "\"", "'",  "`", "\"\"\"", ";", "#",
                                           "\\", "\n", "\r", "=",  ":",  "[",  "]",  "\r\n", "é", "\x01"};
  // The fixed seed repeats the same values on each run, so a failure can be reproduced. Taking
  // remainders of the engine's output avoids the standard distributions, whose results differ
  // between libraries.
  std::mt19937 random(20261215);
  int unheld = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string value;
    // Zero to eight pieces, so the empty value is covered too.
    const int length = static_cast<int>(random() % 9);
    for (int i = 0; i < length; ++i) value += pieces[random() % pieces.size()];
    // A refusal is accepted only if the value holds a line break, a backquote and triple quotes
    // together. Without the line break, for example, triple quotes can still carry the other two,
    // as in the last case of the quoting test above.
    if (!IniDocument::CanHold(value)) {
      ++unheld;
      ASSERT_NE(value.find('\n'), std::string::npos) << value;
      ASSERT_NE(value.find('`'), std::string::npos) << value;
      ASSERT_NE(value.find("\"\"\""), std::string::npos) << value;
      continue;
    }
    IniDocument doc;
    // The neighbours reveal a value that ends too early or swallows the next line. In section t
    // the same value stands last in the file, with only the closing blank line after it.
    doc.Set("s", "before", "b");
    doc.Set("s", "k", value);
    doc.Set("s", "after", "a");
    doc.Set("t", "k", value);
    const std::string text = doc.Write();
    std::string why;
    const auto back = IniDocument::Parse(text, &why);
    // ASSERT stops at the first bad value, which also protects the dereferences of back below.
    ASSERT_TRUE(back.has_value()) << why << "\n" << text;
    ASSERT_EQ(back->Get("s", "k"), value) << text;
    ASSERT_EQ(back->Get("t", "k"), value) << text;
    ASSERT_EQ(back->Get("s", "before"), "b") << text;
    ASSERT_EQ(back->Get("s", "after"), "a") << text;
    ASSERT_EQ(back->Write(), text);  // a second save changes nothing
  }
  EXPECT_LT(unheld, 2000);  // the generator mostly makes values the file can hold
}

}  // namespace
