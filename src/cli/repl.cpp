/*
 * Runs the interactive shell: it reads a line, splits it into words, finds the first in a table of
 * handlers and passes on the rest. Handlers check the number of words, ask for what is missing and
 * call the command's own code. At a terminal, line editing with history and completion is set up
 * before the first prompt; piped input is read plainly. The loop ends at "exit" or the end of
 * input, and the output format chosen by one command carries over to later ones.
 */
#include "cli/repl.h"
#include "cli/line_words.h"

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/console_records.h"
#include "cli/completion.h"
#include "cli/help_printer.h"
#include "commands/copy.h"
#include "commands/credentials.h"
#include "commands/lifecycle.h"
#include "commands/listing.h"
#include "cli/app.h"
#include "frontend/exit_status.h"
#include "frontend/line_editor.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "mountfs/lifecycle/mount.h"
#include "state/config.h"
#include "state/update.h"
#include "terminal/connect.h"

namespace cli {
namespace {

using frontend::color;
using frontend::Print;
using Args = std::vector<std::string>;

// The id from the line, or asked for when the line has none.
std::string idOrAsk(const Args& args) { return args.empty() ? frontend::GetConsoleFromPrompt() : args[0]; }

// `remove`, `restart`, `start`, `stop`: no word asks, one word is the id, more do nothing.
std::function<void(const Args&)> oneConsole(const char* name, void (*handler)(const std::string&)) {
  // The name is captured as a pointer, so it must outlive the table; the callers pass literals.
  return [name, handler](const Args& args) {
    if (args.size() > 1) return frontend::NoteUsageError(std::string(name) + " takes one console id");
    handler(idOrAsk(args));
  };
}

// `list` and `stacks`: a third word "json" picks JSON, any other picks text, and the
// choice stays for later commands of the shell.
std::function<void(const Args&)> listing(void (*handler)()) {
  return [handler](const Args& args) {
    // A bare `list` leaves the current format alone. `list -f json` arrives as "-f" and "json" and
    // picks JSON, while a single extra word picks text.
    if (!args.empty()) frontend::format() = args.size() >= 2 && args[1] == "json" ? "json" : "text";
    handler();
  };
}

// Mounts at once when no mount is recorded for the id; otherwise it offers to move the mount, and
// the new place comes from the second question.
void mountDialogue(const std::string& id, const std::string& mount_point, bool connect) {
  const std::string recorded = state::GetMountsFromFile(id);
  if (recorded.empty()) {
    mountfs::BgMountConsole(id, mount_point);
  } else {
    Print(color("Container " + id + " is already mounted in " + recorded + ". \n", "response"));
    std::string answer, base;
    // At the end of input nobody answered: the mount stays, never moved to the working directory.
    const bool answered = frontend::AskLine(
        color("Do you want to unmount and then mount to a different directory? [ yes ]: ", "prompt"), answer);
    // An empty answer accepts the "yes" shown in brackets. Both questions must be answered before
    // anything is unmounted, so the end of input at either one leaves the old mount in place.
    answer = frontend::TrimColor(answer);
    if (answered && (answer == "yes" || answer.empty()) &&
        frontend::AskLine(color("Mount Point [.]: ", "prompt"), base, true)) {
      mountfs::CmdUnmountConsole(id);
      mountfs::BgMountConsole(id, frontend::TrimColor(base));
    }
  }
  // Runs whatever was answered above: `control` connects even when the old mount is kept.
  if (connect) terminal::CmdConnectConsole(id);
}

// Built once, on first use. Handlers get the words after the command. "exit" has no entry because
// Repl tests for it before the lookup; the keys must also stand in shellWords() to be completed.
const std::map<std::string, std::function<void(const Args&)>>& dispatchTable() {
  static const std::map<std::string, std::function<void(const Args&)>> table = {
      {"clear", [](const Args&) { frontend::CmdClearScreen(); }},
      {"configure", [](const Args&) { commands::CmdConfigure(); }},
      {"connect",
       [](const Args& args) {
         if (args.size() > 1) return PrintCommandHelp("connect");
         terminal::CmdConnectConsole(idOrAsk(args));
       }},
      {"control",
       [](const Args& args) {
         if (args.size() > 1) return PrintCommandHelp("control");
         // Mounting comes before connecting, and the mount point is passed empty instead of being
         // asked for.
         mountDialogue(idOrAsk(args), "", true);
       }},
      {"copy",
       [](const Args& args) {
         if (args.empty()) {
           Print(color("Copy a file from/to a console. Don't forget to include ':' after the Id of your console.\n",
                       "response"));
           // Separate statements fix the order of the questions; C++ leaves the order of
           // evaluating call arguments open.
           const std::string source = frontend::GetFromPrompt("Source", "");
           const std::string destination = frontend::GetFromPrompt("Destination", "");
           commands::CopyFiles(source, destination);
         } else if (args.size() == 2) {
           // Two words are taken as source and destination without a question. One word alone is
           // refused; the missing one is not asked for.
           commands::CopyFiles(args[0], args[1]);
         } else {
           frontend::NoteUsageError("copy takes a source and a destination, one of them CONSOLE_ID:PATH");
         }
       }},
      {"create", [](const Args&) { commands::CmdCreateConsole(api::ConsoleExtra{}); }},
      {"exec",
       [](const Args& args) {
         if (args.size() > 2)
           return frontend::NoteUsageError("exec takes a console id and one command; quote the command");
         // Only what is missing is asked for: with an id on the line, just the command.
         const std::string id = args.empty() ? frontend::GetFromPrompt("Console Id", "") : args[0];
         const std::string command = args.size() == 2 ? args[1] : frontend::GetFromPrompt("Command", "");
         commands::CmdExecConsole(id, command);
       }},
      {"help", [](const Args&) { PrintAppHelp(); }},
      {"inspect", [](const Args& args) { commands::CmdInspectConsole(idOrAsk(args)); }},
      {"list", listing(commands::CmdListConsoles)},
      {"mount",
       [](const Args& args) {
         // The id is settled first, so its question comes before the one for the mount point.
         const std::string id = idOrAsk(args);
         const std::string mount_point = args.size() >= 2 ? args[1] : frontend::GetMountFromPrompt();
         mountDialogue(id, mount_point, false);
       }},
      {"remove", oneConsole("remove", commands::CmdRemoveConsole)},
      {"restart", oneConsole("restart", commands::CmdRestartConsole)},
      {"stacks", listing(commands::CmdListStacks)},
      {"start", oneConsole("start", commands::CmdStartConsole)},
      {"stop", oneConsole("stop", commands::CmdStopConsole)},
      {"unmount",
       [](const Args& args) {
         if (args.empty()) return mountfs::CmdUnmountConsole(frontend::GetConsoleFromPrompt());
         if (args.size() > 1) return frontend::NoteUsageError("unmount takes one console id, or all");
         // Tested before the word is used as an id, so a console called "all" cannot be named
         // here.
         if (args[0] == "all") return mountfs::CmdUnmountAllConsoles();
         mountfs::CmdUnmountConsole(args[0]);
       }},
      {"update", [](const Args&) { state::CmdUpdate(); }},
  };
  return table;
}

// At a terminal only: piped sessions keep no history and never ask for a listing.
void startLineEditing() {
  frontend::UseHistoryFile(frontend::config_dir() + "/history");
  // Static because the completer uses it long after this function has returned. Creating it sends
  // no request; the first Tab that needs ids does.
  static ConsoleIdCache ids(FetchConsoleIds, [] { return std::chrono::steady_clock::now(); });
  frontend::SetCompleter([](std::string_view before_cursor) {
    return CompleteLine(before_cursor, {[] { return ids.Ids(); }, ListDirectory});
  });
  // This question takes directories only, so no id source is given and no listing is requested.
  frontend::SetMountPointCompleter(
      [](std::string_view answer) { return CompleteMountPoint(answer, {nullptr, ListDirectory}); });
}

}  // namespace

void Repl() {
  // Done once, before the first prompt, for both terminal and piped sessions.
  commands::CmdValidateCredentials();
  const bool editing = frontend::LineEditing();
  if (editing) startLineEditing();
  for (;;) {
    std::string line;
    bool more;
    if (editing) {
      more = frontend::ReadEditedLine(color("Varnook> ", "prompt"), frontend::LineKind::Command, line);
    } else {
      Print(color("Varnook> ", "prompt"));
      more = frontend::ReadLine(line);
    }
    // The end of input leaves the shell as `exit` does: nothing more can be typed.
    const auto w = SplitWords(frontend::TrimColor(line));
    // A blank line has no words, so the emptiness test must come before w[0].
    if (!more || (!w.empty() && w[0] == "exit")) {
      // Ctrl-D leaves the cursor after the prompt; the farewell gets its own line.
      if (!more && editing) Print("\n");
      Print(color("Bye!", "exit") + "\n");
      return;
    }
    // Also protects the lookup and the argument list below, which both need a first word.
    if (w.empty()) continue;
    const auto& table = dispatchTable();
    const auto it = table.find(w[0]);
    if (it == table.end()) {
      Print(color("Command not recognized. Have you tried 'help'?", "response") + "\n");
      std::vector<std::string> words;
      // The known words are taken from the table itself, so the usage message follows it when
      // commands are added.
      for (const auto& entry : table) words.push_back(entry.first);
      frontend::NoteUsageError(UnknownCommandLine(w[0], words));
      continue;
    }
    // The command word is dropped: "mount abc /mnt" passes "abc" and "/mnt".
    it->second(Args(w.begin() + 1, w.end()));
  }
}

}  // namespace cli
