// The interactive shell's dispatch, driven through piped standard input.
#include "commands_support.h"

namespace commands_e2e {
namespace {

// Starts the program without arguments, feeds it a whole session as text and compares the complete
// coloured output and the exit status. The expected output is one prompt per command line plus
// what that command prints. Help texts come from separate runs of the program, so their wording is
// not repeated here. A faked console list fixes what lookups find, while a seeded console serves
// the commands that need a real one. The copy test also checks the file left on disk.
class ShellTest : public CommandsTest {};

TEST_F(ShellTest, DispatchesEachLineByItsFirstWord) {
  const std::string id = Seed({});
  const std::string list_body = R"({"consoles":[{"container_name":"only","title":"One"}]})";
  // Both list paths get the same body, so a listing is fixed whichever of them is requested. The
  // patterns are anchored, so they do not catch other API paths such as those the exec rows need
  // for the seeded console.
  emu().Fault({{"action", "status"}, {"status", 200}, {"path", "^/api/consoles/all$"}, {"body", list_body}});
  emu().Fault({{"action", "status"}, {"status", 200}, {"path", "^/api/consoles/all\\.json$"}, {"body", list_body}});
  {
    const std::string config = home() + "/.varnook/config";
    // Appended as a section of its own, so the configured credentials stay intact. The mount row
    // needs this entry to reach the "already mounted" question.
    testsupport::WriteFile(config, testsupport::ReadFile(config) + "[mounts]\nmounted = /tmp/mounted-here\n");
  }
  const auto help_of = [&](const std::vector<std::string>& args) {
    std::string out = Run(args).out;
    // Drops the closing escape that ends a whole run. Inside a shell session the help text is
    // followed by the next prompt, and the escape comes once, at the very end.
    return out.substr(0, out.size() - kReset.size());
  };
  const std::string app_help = help_of({"help"});
  const std::string connect_help = help_of({"help", "connect"});
  const std::string control_help = help_of({"help", "control"});

  const std::string P = C("Varnook> ", "prompt");
  const std::string bye = C("Bye!", "exit") + "\n";
  const std::string unknown = C("Command not recognized. Have you tried 'help'?", "response") + "\n";
  // The faked console has no type or creation time, hence the blank column and the year 0001. The
  // nested "off" text closes with colour 72, the one "data" opens with, so the rest of the row
  // keeps its colour.
  const std::string table =
      C("CONSOLE ID  TITLE  TYPE  CREATED              MOUNTED  URL", "table") + "\n" +
      C("only        One          0001-01-01 00:00:00  " + C("NO", "off") + "       " + emu().get("VARNOOK_SHORT_URL"),
        "data") + "\n";
  const std::string json = list_body + "\n";
  // Lookups go through the (answered) list, which holds the one console "only".
  const std::string inspected =
      C("Console Id: only \n", "response") + C("Console Title: One \n", "response") + C("Console Type:  \n", "response") +
      C("Console URL: " + emu().get("VARNOOK_SHORT_URL") + " \n", "response") +
      C("External URL: https://only-." + emu().get("VARNOOK_DOMAIN") + " \n", "response");

  struct Case {
    const char* name;
    std::string input, out;
  };
  // Each prompt stands for one attempt to read a command. Three blank lines give four prompts,
  // because the fourth meets the end of input and leaves. Answers to questions such as "Command: "
  // use up input lines without a new shell prompt.
  const Case cases[] = {
      {"end of input leaves like exit", "", P + bye},
      {"blank lines only prompt again", "\n   \n\t\n", P + P + P + P + bye},
      {"exit ends the shell before later lines", "exit\nlist\n", P + bye},
      {"unknown words and other letter cases", "foo\nHelp\nLIST\nbgmount\n", P + unknown + P + unknown + P + unknown + P + unknown + P + bye},
      {"help", "help\n", P + app_help + P + bye},
      {"list as text", "list\n", P + table + P + bye},
      {"list json persists", "list --format json\nlist\n", P + json + P + json + P + bye},
      {"a format word without the flag name", "list json\n", P + table + P + bye},
      {"the last format word wins", "list --format json\nlist --format text\nlist\n", P + json + P + table + P + table + P + bye},
      {"inspect takes the first of two words", "inspect only more\n", P + inspected + P + bye},
      {"inspect asks without a word", "inspect\nonly\n", P + C("Console Id: ", "prompt") + inspected + P + bye},
      {"start with two words does nothing", "start a b\nstop a b\nrestart a b\nremove a b\n", P + P + P + P + P + bye},
      {"an empty id reaches the handler", "start\n\n",
       P + C("Console Id: ", "prompt") + C("Starting console  ... ", "response") + C("Error.\n", "error") +
           C("There is no console .\n", "error") + P + bye},
      {"exec with one word asks for the command", "exec " + id + "\necho hi\n",
       P + C("Command: ", "prompt") + C("hi\n", "response") + P + bye},
      {"exec with id and a one-word command", "exec " + id + " pwd\n", P + C("/app\n", "response") + P + bye},
      {"exec with three words does nothing", "exec " + id + " echo hi\n", P + P + bye},
      {"connect with two words shows its help", "connect a b\n", P + connect_help + P + bye},
      {"control with two words shows its help", "control a b\n", P + control_help + P + bye},
      {"copy with one word copies nothing", "copy a\n", P + P + bye},
      {"copy alone explains and asks", "copy\n\n\n",
       P + C("Copy a file from/to a console. Don't forget to include ':' after the Id of your console.\n", "response") +
           C("Source: ", "prompt") + C("Destination: ", "prompt") + P + bye},
      {"mount of a mounted console asks before moving it", "mount mounted\n\nno\n",
       P + C("Mount Point [.]: ", "prompt") +
           C("Container mounted is already mounted in /tmp/mounted-here. \n", "response") +
           C("Do you want to unmount and then mount to a different directory? [ yes ]: ", "prompt") + P + bye},
      {"unmount with two words does nothing", "unmount a b\n", P + P + bye},
      {"a line ending in a carriage return", "exit\r\n", P + bye},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new process per row, on the same home. A format chosen in one session must therefore not
    // leak into the next: the "list json" row expects a table right after a row that switched to
    // JSON.
    const auto r = Run({}, c.input);
    EXPECT_EQ(r.out, c.out + kReset);
    // Failed and unknown commands do not change the shell's exit status.
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(ShellTest, CopyWithADotDestinationDownloadsToTheSourcePath) {
  const std::string id = Seed({});
  testsupport::WriteFile(emu().console_dir(id) + "/notes.txt", "shell copy\n");
  testsupport::TempDir work;
  auto options = emu().VarnookOptions(home(), "copy " + id + ":notes.txt .\n");
  // The dot is resolved against the working directory, so a temporary one receives the download.
  options.cwd = work.path();
  EXPECT_EQ(testsupport::Varnook({}, options).out,
            C("Varnook> ", "prompt") + C("Varnook> ", "prompt") + C("Bye!", "exit") + "\n" + kReset);
  EXPECT_EQ(testsupport::ReadFile(work.path() + "/notes.txt"), "shell copy\n");
}

}  // namespace
}  // namespace commands_e2e
