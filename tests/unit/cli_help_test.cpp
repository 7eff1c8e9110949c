/*
 * Checks help output byte for byte, colour escapes included, and the flag parser behind the
 * commands. Small helpers build the expected text from coloured headings, plain lines and option
 * rows, so the cases show layout and wording while the escapes stay in one place. Colour is forced
 * through the environment during static initialisation, before any test can make the library
 * decide about it. The last tests turn from rendering to parsing, first ParseFlags alone and then
 * RunCommand with an action that records what it received.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/app.h"
#include "cli/help_printer.h"

// color() decides once, from the environment, whether escapes are wanted; these
// tests check the escapes themselves, as a terminal would receive them.
[[maybe_unused]] const int kColourForced = setenv("CLICOLOR_FORCE", "1", 1);

namespace {

// Coloured pieces end by selecting palette entry 68 and not by a reset, so the text that follows
// them has a colour of its own.
const std::string kEnd = "\x1b[38;5;68m";

// The line feed comes after the closing escape, so an empty line still carries both escapes;
// text("") below relies on this.
std::string heading(const std::string& s) { return "\x1b[38;5;133m" + s + kEnd + "\n"; }
std::string text(const std::string& s) { return "\x1b[38;5;81m" + s + kEnd + "\n"; }
// There is no line feed here, because a row goes on with its description after the coloured names.
std::string names(const std::string& s) { return "\x1b[38;5;72m" + s + kEnd; }
// A command or flag row: the names part coloured, the rest as laid out.
std::string row(const std::string& indent, const std::string& name_part, const std::string& rest) {
  return indent + names(name_part) + rest + "\n";
}

class HelpTest : public ::testing::Test {
 protected:
  // The name is given as a full path, while the expected texts hold just "varnook", so these tests
  // also cover dropping the directory.
  void SetUp() override { cli::SetProgramName("/usr/local/bin/varnook"); }
};

TEST_F(HelpTest, ApplicationHelp) {
  // Descriptions start at column 16: four blanks of indent, one blank inside the colour, the name,
  // then padding. "clear" gets 16 - 5 - 5 = 6 blanks, and "configure", the longest name, gets 2. A
  // name over 11 characters would make the unsigned subtraction wrap around.
  auto command = [](const std::string& n, const std::string& usage) {
    return row("    ", " " + n, std::string(16 - 5 - n.size(), ' ') + usage);
  };
  // The blank-looking lines differ: some are empty and some hold three spaces, and both kinds are
  // compared exactly. The global options form a block of their own, where " --version, -v" has 14
  // characters and two blanks follow, so " --help, -h" with 11 needs five.
  const std::string want =
      heading("NAME:") + text("   varnook - A CLI tool to manage your Varnook consoles") + text("") +
      heading("USAGE:") + text("   varnook [global options] command [command options] [arguments...]") +
      text("   ") + heading("VERSION:") + text("   1.22") + text("   ") + heading("COMMANDS:") +
      command("clear", "clear screen") + command("configure", "save configuration") +
      command("connect", "connect to a console") +
      command("control", "connect to a console and mount it as a local filesystem") +
      command("copy", "copy a file from/to a console") + command("create", "create and start a new console") +
      command("exec", "exec a command into console") + command("exit", "exit the REPL") +
      command("inspect", "inspect a console") + command("list", "list consoles") +
      command("mount", "mount /app filesystem from a container") + command("remove", "remove a console") +
      command("restart", "restart a console") + command("stacks", "list stacks") +
      command("start", "start a console") + command("stop", "stop a console") +
      command("unmount", "unmount /app filesystem from a container") + command("update", "update Varnook") +
      command("help, h", "Shows a list of commands or help for one command") + text("") +
      heading("GLOBAL OPTIONS:") + row("  ", " --help, -h", "     show help") +
      row("  ", " --version, -v", "  print the version") + text("   ");
  EXPECT_EQ(cli::RenderAppHelp(), want);
}

TEST_F(HelpTest, CommandHelp) {
  struct Case {
    std::string command;
    // Passed on to RenderCommandHelp. For "start", which otherwise shows no options, it adds
    // "[command options]" to the usage line and a block listing --help.
    bool with_help_flag;
    std::string want;
  };
  // In an options block only the flag name is coloured; the word "value" counts towards the column
  // width but stays outside the colour. For "create", " --hostname value" takes 17 characters and
  // two blanks follow, so " --size value" with 13 gets six. The flags of "configure" have no
  // description, yet their padding is still expected at the end of the row.
  const Case cases[] = {
      {"start", false,
       heading("NAME:") + text("   varnook start - start a console") + text("") + heading("USAGE:") +
           text("   varnook start [CONSOLE_ID]")},
      {"start", true,
       heading("NAME:") + text("   varnook start - start a console") + text("") + heading("USAGE:") +
           text("   varnook start [command options] [CONSOLE_ID]") + text("") + heading("OPTIONS:") +
           row("  ", " --help, -h", "  show help")},
      {"update", false,
       heading("NAME:") + text("   varnook update - update Varnook") + text("") + heading("USAGE:") +
           text("   varnook update [arguments...]")},
      {"create", false,
       heading("NAME:") + text("   varnook create - create and start a new console") + text("") +
           heading("USAGE:") + text("   varnook create [command options]  ") + text("") +
           heading("OPTIONS:") + row("  ", " --size", " value      Container Size (default: \"medium\")") +
           row("  ", " --type", " value      Container Type (default: \"bash\")") +
           row("  ", " --title", " value     Pick a name for your console. Make it personal!") +
           row("  ", " --hostname", " value  Any name you'd like to be used as your console hostname.") +
           row("  ", " --mode", " value      The mode the console is currently in. (default: \"draft\")")},
      {"configure", false,
       heading("NAME:") + text("   varnook configure - save configuration") + text("") + heading("USAGE:") +
           text("   varnook configure [command options]  ") + text("") + heading("OPTIONS:") +
           row("  ", " --id", " value      ") + row("  ", " --secret", " value  ")},
      {"exec", false,
       heading("NAME:") + text("   varnook exec - exec a command into console") + text("") +
           heading("USAGE:") + text("   varnook exec [CONSOLE_ID] \"[COMMAND]\"")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli::RenderCommandHelp(c.command, c.with_help_flag), c.want) << c.command;
}

TEST(HelpLayout, ColumnsAlignPerBlockAndRowsColourTheirNames) {
  // A line without a tab ends a block, and widths start afresh after it. "longer" makes the first
  // block's column 6 + 2 = 8 wide, while "x" further down needs only 1 + 2 = 3.
  EXPECT_EQ(cli::AlignColumns("a\tb\nlonger\tc\nno tab\nx\ty\n"), "a       b\nlonger  c\nno tab\nx  y\n");
  EXPECT_EQ(cli::AlignColumns("\tb\n"), "  b\n");
  // Each column but the last is padded to its widest cell plus two: 2 + 2 for the first and 4 + 2
  // for the second.
  EXPECT_EQ(cli::AlignColumns("a\tb\tc\naa\tbbbb\tc\n"), "a   b     c\naa  bbbb  c\n");
  EXPECT_EQ(cli::RenderHelp("      \n"), "");  // a row shape without words is dropped
  // Of the five leading blanks, four stay outside as indent and the fifth falls inside the
  // coloured names.
  EXPECT_EQ(cli::RenderHelp("     a, b, c\td\n"), "    " + names(" a, b, c") + "  d\n");
  EXPECT_EQ(cli::RenderHelp("   -x\n"), text("   -x"));
  EXPECT_EQ(cli::RenderHelp("    \n"), text("    "));
}

TEST(Flags, Parsing) {
  // "format" takes a value; "help", also reachable as "h", is a switch that reads "true" when
  // given bare.
  const std::vector<cli::FlagSpec> specs = {{{"format"}, false}, {{"help", "h"}, true}};
  struct Case {
    std::vector<std::string> args;
    std::string format;  // "<unset>" when not given
    bool help;
    std::vector<std::string> rest;
    bool malformed;
  };
  // Parsing stops at the first word that is not a flag, so a later "--format" stays in rest. "--"
  // also stops it and is dropped, whereas a lone "-" is an ordinary argument and is kept. A flag
  // that needs a value takes the next word even if it looks like a flag, as "--format --x" shows.
  const Case cases[] = {
      {{"--format", "json"}, "json", false, {}, false},
      {{"--format=json", "x"}, "json", false, {"x"}, false},
      {{"-format", "json", "x", "y"}, "json", false, {"x", "y"}, false},
      {{"--format="}, "", false, {}, false},
      {{"--format", "--x"}, "--x", false, {}, false},
      {{"x", "--format", "json"}, "<unset>", false, {"x", "--format", "json"}, false},
      {{"--", "--format"}, "<unset>", false, {"--format"}, false},
      {{"-", "a"}, "<unset>", false, {"-", "a"}, false},
      {{"-h"}, "<unset>", true, {}, false},
      {{"--help=false", "a"}, "<unset>", false, {"a"}, false},
      {{"--format"}, "", false, {}, true},
      {{"--nope"}, "", false, {}, true},
      {{"---format=x"}, "", false, {}, true},
      {{"--=x"}, "", false, {}, true},
      {{"--help=maybe"}, "", false, {}, true},
  };
  for (const auto& c : cases) {
    const auto parsed = cli::ParseFlags(c.args, specs);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(!parsed.error.empty(), c.malformed) << where;
    // A malformed line is judged by its error alone, so the other fields of those cases are not
    // compared.
    if (c.malformed) continue;
    // Looking at given separates "--format=", which sets an empty value, from no flag at all.
    EXPECT_EQ(parsed.given.count("format") ? parsed.values.at("format") : "<unset>", c.format) << where;
    // "--help=false" is a valid way to give the switch, so the value has to be checked as well as
    // its presence.
    EXPECT_EQ(parsed.values.count("help") && parsed.values.at("help") == "true", c.help) << where;
    EXPECT_EQ(parsed.rest, c.rest) << where;
  }
}

TEST(Flags, EveryParseStartsFromTheDefaults) {
  // Starts with a value that is neither the default nor an argument, so a run that failed to write
  // it would show.
  std::string destination = "left over";
  std::vector<std::string> seen;
  cli::Command command;
  command.name = "probe";
  // "size" is written to destination as well as being readable through the context; "id" has no
  // destination and can only be read there.
  command.flags = {{"size", "", "medium", &destination}, {"id", "", "", nullptr}};
  command.action = [&](cli::Context& c) {
    seen.push_back(destination + "|" + c.String("size") + "|" + c.String("id") + "|" +
                   (c.IsSet("size") ? "set" : "unset") + "|" + std::to_string(c.args.size()));
  };
  cli::RunCommand(command, {"--size", "large", "--id=7", "a"});
  cli::RunCommand(command, {"b", "c"});
  cli::RunCommand(command, {"--nope"});  // malformed: the action does not run
  EXPECT_EQ(seen, (std::vector<std::string>{"large|large|7|set|1", "medium|medium||unset|2"}));
  // The second run put the default back in place of "large", and the malformed third run leaves
  // "medium" there.
  EXPECT_EQ(destination, "medium");
}

}  // namespace
