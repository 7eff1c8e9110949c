/*
 * Checks the front end's text helpers against tables of literal inputs and exact outputs, then
 * runs the desktop notifier against scripts that hang. The table tests share nothing but the
 * CLICOLOR_FORCE variable, set during static initialisation so that it is in place before a test
 * calls color(). The notifier test instead changes PATH, sends the log to a temporary folder and
 * measures real time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "frontend/log.h"
#include "frontend/output.h"
#include "frontend/platform.h"
#include "frontend/text_format.h"
#include "support/process.h"

// color() decides once, from the environment, whether escapes are wanted; these
// tests check the escapes themselves, as a terminal would receive them.
[[maybe_unused]] const int kColourForced = setenv("CLICOLOR_FORCE", "1", 1);

namespace {

TEST(Color, KindTable) {
  struct Case {
    std::string text, kind, want;
  };
  // After the text comes colour 68, that of entry, not a reset; off goes back to 72, the colour of
  // data, and exit to the terminal's default, 39. An unknown kind leaves the number empty, and
  // kinds match by case, so Error is as unknown as nosuch.
  const Case cases[] = {
      {"failed", "error", "\x1b[38;5;196mfailed\x1b[38;5;68m"},
      {"", "response", "\x1b[38;5;81m\x1b[38;5;68m"},
      {"Console Id: ", "prompt", "\x1b[38;5;133mConsole Id: \x1b[38;5;68m"},
      {"row", "data", "\x1b[38;5;72mrow\x1b[38;5;68m"},
      {"ID", "table", "\x1b[38;5;244mID\x1b[38;5;68m"},
      {"typed", "entry", "\x1b[38;5;68mtyped\x1b[38;5;68m"},
      {"NO", "off", "\x1b[38;5;66mNO\x1b[38;5;72m"},
      {"Bye!", "exit", "\x1b[38;5;81mBye!\x1b[39m"},
      {"line\n", "response", "\x1b[38;5;81mline\n\x1b[38;5;68m"},
      {"x", "nosuch", "\x1b[38;5;mx\x1b[38;5;68m"},
      {"x", "Error", "\x1b[38;5;mx\x1b[38;5;68m"},
  };
  for (const auto& c : cases) EXPECT_EQ(frontend::color(c.text, c.kind), c.want) << c.kind;
}

// A non-empty no_color wins over everything, then a force value other than empty or "0", and only
// then does the terminal decide. Null means unset, and an empty string counts the same.
TEST(Color, EscapesOnlyForATerminalUnlessForcedOrRefused) {
  struct Case {
    const char* no_color;
    const char* force;
    bool terminal;
    bool wanted;
  } cases[] = {
      {nullptr, nullptr, true, true},   {nullptr, nullptr, false, false}, {nullptr, "1", false, true},
      {nullptr, "0", false, false},     {nullptr, "", false, false},      {"1", "1", true, false},
      {"", nullptr, true, true},        {"1", nullptr, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frontend::ColourEscapesWanted(c.no_color, c.force, c.terminal), c.wanted)
        << (c.no_color ? c.no_color : "unset") << " " << (c.force ? c.force : "unset") << " " << c.terminal;
  }
}

// Any mix of trailing \r and \n goes, while spaces and an inner \r stay. Without the ESC byte,
// "[38;5;68" is ordinary text and is kept.
TEST(TrimColor, StripsLineEndsAndOnlyACompleteLeadingColourEscape) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"exit\n", "exit"},
      {"exit\r\n", "exit"},
      {"yes\n\r\n\r", "yes"},
      {"\r\n\n", ""},
      {"", ""},
      {"\x1b[38;5;68myes\n", "yes"},
      {"\x1b[0mlist", "list"},
      {"385 apples", "385 apples"},
      {"[38;5;68", "[38;5;68"},
      {"\x1b[38;5;68", "\x1b[38;5;68"},  // not a complete escape: left alone
      {"a\rb\n", "a\rb"},
      {"  spaced  \n", "  spaced  "},
  };
  for (const auto& c : cases) EXPECT_EQ(frontend::TrimColor(c.in), c.want) << c.in;
}

TEST(EscapeControls, ServiceTextCannotDriveTheTerminal) {
  struct Row { std::string in, out; };
  // Tab and newline pass; other control bytes become a visible \x and two hex digits. U+00A0, just
  // past the C1 range, passes too. The literals are split before "2J" because a hex escape would
  // otherwise take in the digit 2, and the NUL row needs its explicit length of 7.
  const Row rows[] = {
      {"plain title", "plain title"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"cr\rback", "cr\\x0dback"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b" "2J", "\\x9b2J"},          // C1 CSI, UTF-8 encoded
      {"raw \x9b" "2J", "raw \\x9b2J"},       // C1 CSI as a bare byte
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"cut \xe2\x82", "cut \xe2\\x82"},     // an unfinished sequence: its lead byte passes, a C1-range byte does not
  };
  for (const auto& row : rows) EXPECT_EQ(frontend::EscapeControls(row.in), row.out) << row.in;
}

// The first colon divides, so "a:b:c" gives "a" and "b:c", but an argument starting with '/' or
// '.' is a path as a whole. An empty container therefore means a local path, which ":x" also
// yields.
TEST(SplitContainerFromPath, Table) {
  struct Case {
    std::string arg, container, path;
  };
  const Case cases[] = {
      {"abc:/app/x.txt", "abc", "/app/x.txt"},
      {"/tmp/x", "", "/tmp/x"},
      {"/tmp/a:b", "", "/tmp/a:b"},
      {"./a:b", "", "./a:b"},
      {".hidden:b", "", ".hidden:b"},
      {"a:b:c", "a", "b:c"},
      {"abc:", "abc", ""},
      {":x", "", "x"},
      {"notes.txt", "", "notes.txt"},
      {"abc:.", "abc", "."},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto [container, path] = frontend::splitContainerFromPath(c.arg);
    EXPECT_EQ(container, c.container) << c.arg;
    EXPECT_EQ(path, c.path) << c.arg;
  }
}

// The expected Debian name lacks the codename in parentheses, NAME alone is enough for an answer,
// and a release text with neither name gives an empty string.
TEST(OSVersion, FromSwVersAndOsRelease) {
  EXPECT_EQ(frontend::OSVersionFromSwVers(
                "ProductName:\tMac OS X\nProductVersion:\t10.12.1\nBuildVersion:\t16B2555\n"),
            "macOS 10.12.1");
  EXPECT_EQ(frontend::OSVersionFromSwVers(""), "macOS");
  EXPECT_EQ(frontend::OSVersionFromOsRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
                                             "GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"),
            "Debian GNU/Linux 12");
  EXPECT_EQ(frontend::OSVersionFromOsRelease("NAME=Arch\n"), "Arch");
  EXPECT_EQ(frontend::OSVersionFromOsRelease("ID=x\n"), "");
}

TEST(LogEntry, BothForms) {
  using logging::Level;
  struct Case {
    Level level;
    std::string msg;
    bool terminal;
    long long seconds;
    std::string want;
  };
  const std::string time = "2016-11-03T10:11:12+01:00";
  // On a terminal the message is padded to 44 columns: "Serve" is 5 and gets 39 spaces, "x" gets
  // 43, and 50 letters get none and are not cut. Seconds take at least four digits, so 12345 keeps
  // all five. In the plain form a message is quoted only when its characters call for it, and an
  // empty one drops the msg field.
  const Case cases[] = {
      {Level::Info, "Serve", true, 3, "\x1b[34mINFO\x1b[0m[0003] Serve" + std::string(39, ' ') + " \n"},
      {Level::Error, "x", true, 12345, "\x1b[31mERRO\x1b[0m[12345] x" + std::string(43, ' ') + " \n"},
      {Level::Warning, std::string(50, 'w'), true, 0,
       "\x1b[33mWARN\x1b[0m[0000] " + std::string(50, 'w') + " \n"},
      {Level::Debug, "d", true, 0, "\x1b[37mDEBU\x1b[0m[0000] d" + std::string(43, ' ') + " \n"},
      {Level::Info, "Serve", false, 0, "time=\"2016-11-03T10:11:12+01:00\" level=info msg=Serve \n"},
      {Level::Error, "Can't notify x", false, 0,
       "time=\"2016-11-03T10:11:12+01:00\" level=error msg=\"Can't notify x\" \n"},
      {Level::Debug, "a-1.b", false, 0, "time=\"2016-11-03T10:11:12+01:00\" level=debug msg=a-1.b \n"},
      {Level::Warning, "say \"hi\"\n", false, 0,
       "time=\"2016-11-03T10:11:12+01:00\" level=warning msg=\"say \\\"hi\\\"\\n\" \n"},
      {Level::Info, "", false, 0, "time=\"2016-11-03T10:11:12+01:00\" level=info \n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logging::FormatEntry(c.level, c.msg, c.terminal, c.seconds, time), c.want) << c.msg;
  EXPECT_EQ(logging::FormatEntry(Level::Info, "m", false, 0, "2016-11-03T10:11:12Z"),
            "time=\"2016-11-03T10:11:12Z\" level=info msg=m \n");
}

}  // namespace

// A notifier that never ends, or one that leaves a process holding its output, holds up
// nobody past the limit (a mount waits for it at its start and end), and the log says why.
TEST(NotifyDesktop, GivesUpOnANotifierStillBusyAtTheLimit) {
  // The first script becomes the sleep itself through exec. The second exits at once, but its
  // background sleep inherits the output, so waiting for end of output would last 30 seconds.
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"never ends", "#!/bin/sh\nexec sleep 30\n"},
      {"leaves its output held", "#!/bin/sh\nsleep 30 &\nexit 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.path() + "/notify-send", c.script);
    ASSERT_EQ(::chmod((dir.path() + "/notify-send").c_str(), 0755), 0);
    // Copied into a string because setenv may invalidate the pointer getenv returned, and the old
    // value is put back below.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (dir.path() + ":" + path).c_str(), 1);
    logging::Setup(dir.path() + "/log");
    const auto start = std::chrono::steady_clock::now();
    frontend::NotifyDesktop("hello", std::chrono::milliseconds(300));
    // Ten seconds leaves room for a slow machine yet stays well under the scripts' 30-second
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    setenv("PATH", path.c_str(), 1);
    EXPECT_NE(testsupport::ReadFile(dir.path() + "/log").find("notify-send did not finish within 300 ms"),
              std::string::npos);
  }
}
