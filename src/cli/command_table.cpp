// The 20 commands: what each action reads (arguments, prompts, flags) and which
// handler it calls. Handlers report their own outcomes; actions never fail.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/console_records.h"
#include "cli/app.h"
#include "cli/help_printer.h"
#include "cli/repl.h"
#include "cli/signal_watcher.h"
#include "commands/copy.h"
#include "commands/credentials.h"
#include "commands/lifecycle.h"
#include "commands/listing.h"
#include "frontend/exit_status.h"
#include "frontend/log.h"
#include "frontend/output.h"
#include "frontend/settings.h"
#include "mountfs/lifecycle/lifecycle.h"
#include "mountfs/lifecycle/mount.h"
#include "mountfs/remote/http_remote.h"
#include "mountfs/sync/link_monitor.h"
#include "state/config.h"
#include "state/update.h"
#include "terminal/connect.h"
#include "varnook/client.h"

namespace cli {
namespace {

using frontend::color;
using frontend::GetFromPrompt;
using frontend::Print;

// The text carries its own newline, so callers print it without adding one.
const char* const kInvalidConsole = "This is not a valid console. Please try again \n";

// Flag destinations that live only for one parse.
struct FlagValues {
  std::string client_id, client_secret;
  std::string size, type, title, hostname, mode;
};
// A single static instance, because the command table keeps raw pointers to these members and
// RunCommand writes through them on every parse. The actions here read their flags from the
// Context instead.
FlagValues& flagValues() {
  static FlagValues values;
  return values;
}

// remove, restart, start, stop: ask when no argument, refuse an empty answer,
// take exactly one argument, do nothing with more.
bool consoleIdRule(const Context& c, std::string& id) {
  if (c.args.empty()) {
    id = GetFromPrompt("Console Id", "");
    if (id.empty()) {
      frontend::NoteFailure();
      Print(color(kInvalidConsole, "error"));
      return false;
    }
    return true;
  }
  // consoleAction reports a surplus of arguments before calling this, so the refusal here stays
  // silent.
  if (c.args.size() > 1) return false;
  id = c.args[0];
  return true;
}

// Shared by mount and control: ask before replacing an existing mount.
void mountStep(const std::string& id, const std::string& mountbase) {
  // An empty string is taken to mean that no mount is recorded for this console; it is then
  // mounted at the caller's base without a question.
  const std::string existing = state::GetMountsFromFile(id);
  if (existing.empty()) {
    mountfs::BgMountConsole(id, mountbase);
    return;
  }
  Print(color("Container " + id + " is already mounted in " + existing + ". \n", "response"));
  std::string line;
  // At the end of input nobody answered: nothing moves, and the working directory
  // is never taken for an answer.
  const bool answered =
      frontend::AskLine(color("Do you want to unmount and then mount to a different directory? [ yes ]: ", "prompt"), line);
  const std::string answer = frontend::TrimColor(line);
  if (!answered) return frontend::NoteFailure();
  // Pressing Enter accepts the offered "yes". Any other answer, "y" included, leaves the existing
  // mount as it is and is not noted as a failure.
  if (answer != "yes" && !answer.empty()) return;
  std::string new_base;
  // The new directory is asked for before anything is unmounted, so input that ends at this prompt
  // still leaves the old mount in place. The answer replaces the base the caller passed.
  if (!frontend::AskLine(color("Mount Point [.]: ", "prompt"), new_base, true)) return frontend::NoteFailure();
  new_base = frontend::TrimColor(new_base);
  mountfs::CmdUnmountConsole(id);
  mountfs::BgMountConsole(id, new_base);
}

// Runs in the background process that `mount` starts. The steps depend on their order: the testing
// arguments are taken out first, so that args[0] is the console id; the signal handling is set up
// before CmdMountConsole, so a signal that arrives during the mount already finds the watcher; and
// the way the process ends depends on whether it served a mount.
void bgmountAction(Context& c) {
  commands::CmdValidateCredentials();
  // The library starts afresh and keeps its own User-Agent in the background process.
  const auto [client_id, client_secret] = state::GetCredentialsFromFile();
  // The secret is registered with the log before it is handed to Init.
  logging::AddSecret(client_secret);
  // Init reports failure with a non-empty text. The message is printed and the run carries on to
  // the steps below.
  if (!varnook::Init(client_id, client_secret).empty()) Print(color("Authorization error", "error"));
  // Test-only: "link-periods-ms-for-testing=<period>,<confirm>[,<answer>]" shortens the link
  // monitor's periods, and "remote-stall-ms-for-testing=<stall>" the time the mount's requests
  // wait for a byte, so end-to-end tests need not wait half a minute. Nothing in normal use
  // passes them: the `mount` command starts this command with the console and base only.
  std::vector<std::string> args;
  for (const auto& arg : c.args) {
    static const std::string kPeriods = "link-periods-ms-for-testing=";
    static const std::string kStall = "remote-stall-ms-for-testing=";
    // With position 0, rfind can match only at the very start, which makes it a prefix test.
    // Arguments with neither prefix are kept in their order for the mount.
    const bool periods = arg.rfind(kPeriods, 0) == 0;
    if (!periods && arg.rfind(kStall, 0) != 0) {
      args.push_back(arg);
      continue;
    }
    try {
      if (!periods) {
        mountfs::SetRemoteStallLimitForTesting(std::chrono::milliseconds(std::stoll(arg.substr(kStall.size()))));
        continue;
      }
      std::vector<std::chrono::milliseconds> ms;
      std::string value = arg.substr(kPeriods.size());
      // Splits at commas: "200,400" gives 200 with `at` moving to 4, then 400 with `at` moving to
      // 8, past the size of 7, which ends the loop. Because the test is `<=`, a trailing comma as
      // in "200," yields one more, empty piece, on which stoll throws.
      for (std::size_t at = 0; at <= value.size();) {
        const auto comma = std::min(value.find(',', at), value.size());
        ms.emplace_back(std::stoll(value.substr(at, comma - at)));
        at = comma + 1;
      }
      // A wrong count joins the same path as a number stoll cannot read or fit: the handler below
      // prints the argument and returns before anything is mounted.
      if (ms.size() < 2 || ms.size() > 3) throw std::invalid_argument(arg);
      // With two numbers the answer period is 5000 ms; a third one replaces it.
      mountfs::SetMonitorPeriodsForTesting(ms[0], ms[1], ms.size() == 3 ? ms[2] : std::chrono::milliseconds(5000));
    } catch (const std::exception&) {
      Print(color("Invalid " + arg + "\n", "error"));
      return;
    }
  }
  // The watcher's callback captures this string by value, so it does not depend on this function's
  // frame. It is empty when no console id was given.
  const std::string console = args.empty() ? "" : args[0];
  // Whoever reads the output (a `mount` waiting for the outcome) may stop reading.
  ::signal(SIGPIPE, SIG_IGN);
  // A mount ended by a hang-up would otherwise leave a dead mount point behind.
  StartSignalWatcher([console] { mountfs::EndServingOnSignal(console); }, /*hang_up=*/true);
  if (args.empty()) {
    // Nothing to mount without a console id.
    PrintCommandHelp("bgmount");
    return;
  }
  mountfs::CmdMountConsole(args);
  // The signal's unmount ended serving; the watcher still removes the entry, then exits.
  while (SignalWatcherEnding()) ::pause();
  // A served mount's threads (queue workers, probes) are never joined, and what they use is
  // never destroyed: end here, without running destructors and exit handlers under them.
  if (mountfs::ServingInThisProcess()) {
    // _exit does not flush the stdio buffers, so pending output has to be finished by hand, after
    // color_exit has had its say.
    frontend::color_exit();
    frontend::FinishStdout();
    ::_exit(frontend::ExitStatus());
  }
}

void checkAction(Context&) {
  commands::CmdValidateCredentials();
  // CmdCheck signals trouble with a non-empty text, which is not printed itself: the permissions
  // message appears in its place, followed by the reason the configuration could not be parsed, if
  // there is one.
  if (!state::CmdCheck().empty()) {
    frontend::NoteFailure();
    Print(color(frontend::msg_rwperms(), "error") + "\n");
    if (const std::string why = state::ConfigParseFailure(); !why.empty()) Print(color(why, "error") + "\n");
  }
}

void configureAction(Context& c) {
  // One of the two flags is enough to take this path; the other then arrives as its default, an
  // empty string. `configure --id X` therefore passes an empty secret.
  if (c.IsSet("id") || c.IsSet("secret")) {
    commands::CmdConfigureCredentials(c.String("id"), c.String("secret"));
  } else {
    commands::CmdConfigure();
  }
}

void connectAction(Context& c) {
  std::string id;
  if (c.args.empty()) {
    id = GetFromPrompt("Console Id", "");
  } else if (c.args.size() == 1) {
    id = c.args[0];
  }
  terminal::CmdConnectConsole(id);
}

void controlAction(Context& c) {
  commands::CmdValidateCredentials();
  std::string id;
  if (c.args.empty()) {
    id = GetFromPrompt("Console Id", "");
  } else if (c.args.size() == 1) {
    id = c.args[0];
  }
  // mountStep may have to ask about an existing mount, so it comes before the terminal session is
  // opened. The empty base leaves the choice of directory to BgMountConsole.
  mountStep(id, "");
  terminal::CmdConnectConsole(id);
}

void copyAction(Context& c) {
  // The count is checked before the credentials, so a malformed call ends with its usage error
  // alone. A single argument is refused too; the prompts below are for a call with none.
  if (c.args.size() == 1 || c.args.size() > 2)
    return frontend::NoteUsageError("copy takes a source and a destination, one of them CONSOLE_ID:PATH");
  commands::CmdValidateCredentials();
  std::string source, destination;
  if (c.args.empty()) {
    Print(color("Copy a file from/to a console. Don't forget to include ':' after the Id of your console.\n",
                "response"));
    source = GetFromPrompt("Source", "");
    destination = GetFromPrompt("Destination", "");
  } else if (c.args.size() == 2) {
    source = c.args[0];
    destination = c.args[1];
  }
  commands::CopyFiles(source, destination);
}

void createAction(Context& c) {
  commands::CmdValidateCredentials();
  api::ConsoleExtra extra;
  // Without any flag, `extra` keeps its own initial values. A single flag fills all five fields,
  // the rest from the table's defaults: `create --title x` also passes size "medium", type "bash"
  // and mode "draft".
  if (!c.given.empty()) {
    extra.Size = c.String("size");
    extra.Type = c.String("type");
    extra.Title = c.String("title");
    extra.Hostname = c.String("hostname");
    extra.Mode = c.String("mode");
  }
  commands::CmdCreateConsole(extra);
}

void execAction(Context& c) {
  // An unquoted command arrives in pieces: `exec ID ls -l` has three arguments and is refused
  // here, while `exec ID "ls -l"` has two.
  if (c.args.size() > 2) return frontend::NoteUsageError("exec takes a console id and one command; quote the command");
  commands::CmdValidateCredentials();
  std::string id, command;
  // Only what is missing is asked for, and the id before the command. The check above leaves no
  // count for the default branch.
  switch (c.args.size()) {
    case 0:
      id = GetFromPrompt("Console Id", "");
      command = GetFromPrompt("Command", "");
      break;
    case 1:
      id = c.args[0];
      command = GetFromPrompt("Command", "");
      break;
    case 2:
      id = c.args[0];
      command = c.args[1];
      break;
    default:
      return;
  }
  commands::CmdExecConsole(id, command);
}

void inspectAction(Context& c) {
  commands::CmdValidateCredentials();
  const std::string id = c.args.empty() ? GetFromPrompt("Console Id", "") : c.args[0];
  commands::CmdInspectConsole(id);
}

void mountAction(Context& c) {
  if (c.args.size() > 2) return frontend::NoteUsageError("mount takes a console id and a directory");
  commands::CmdValidateCredentials();
  std::string id, base;
  // The directory is settled here, by argument or prompt, before mountStep looks for an existing
  // mount. If there is one, mountStep asks for a directory again and uses that answer.
  switch (c.args.size()) {
    case 0:
      id = frontend::GetConsoleFromPrompt();
      base = frontend::GetMountFromPrompt();
      break;
    case 1:
      id = c.args[0];
      base = frontend::GetMountFromPrompt();
      break;
    case 2:
      id = c.args[0];
      base = c.args[1];
      break;
    default:
      break;
  }
  mountStep(id, base);
}

// The handler is a template argument rather than a captured value, so each instantiation is a
// plain function that fits the function pointer buildTable's `cmd` takes. One body thus serves
// remove, restart, start and stop.
template <void (*Handler)(const std::string&)>
void consoleAction(Context& c) {
  // The command's own name goes into the message, as in "stop takes one console id".
  if (c.args.size() > 1) return frontend::NoteUsageError(c.command + " takes one console id");
  commands::CmdValidateCredentials();
  std::string id;
  if (consoleIdRule(c, id)) Handler(id);
}

void unmountAction(Context& c) {
  if (c.args.empty()) {
    const std::string id = GetFromPrompt("Console Id", "");
    if (id.empty()) {
      frontend::NoteFailure();
      Print(color(kInvalidConsole, "error"));
    } else {
      mountfs::CmdUnmountConsole(id);
    }
  } else if (c.args.size() == 1) {
    // "all" is a reserved word here, compared exactly; any other single argument is taken as a
    // console id.
    if (c.args[0] == "all") {
      mountfs::CmdUnmountAllConsoles();
    } else {
      mountfs::CmdUnmountConsole(c.args[0]);
    }
  } else {
    frontend::NoteUsageError("unmount takes one console id, or all");
  }
}

void helpAction(Context& c) {
  if (c.args.empty()) {
    PrintAppHelp();
    return;
  }
  // FindCommand also knows aliases and hidden commands, so `help h` and `help bgmount` count as
  // topics.
  if (!FindCommand(c.args[0])) {
    std::fputs(("No help topic for '" + c.args[0] + "'\n").c_str(), stderr);
    std::fflush(stdout);
    // Ends the process with status 3 here, where other misuse in this file notes a usage error and
    // returns.
    std::exit(3);
  }
  PrintCommandHelp(c.args[0]);
}

// The order of the push_back calls is the order of the table. Each table.back() line changes the
// command pushed just before it, so the two must stay together when entries are moved or added.
std::vector<Command> buildTable() {
  FlagValues& v = flagValues();
  // `list` and `stacks` each get a copy of this flag, but both copies write the same setting.
  // RunCommand puts it back to "text" whenever either of them is parsed, so an earlier `--format
  // json` does not carry over.
  const StringFlag format{"format", "Output format: text, json", "text", &frontend::format()};
  // Takes a plain function pointer, so an inline action in the table must be a lambda without
  // captures.
  auto cmd = [](std::string name, std::string usage, std::string args_usage, void (*action)(Context&)) {
    Command c;
    c.name = std::move(name);
    c.usage = std::move(usage);
    c.args_usage = std::move(args_usage);
    c.action = action;
    return c;
  };
  std::vector<Command> table;
  table.push_back(cmd("bgmount", "mount /app filesystem from a container", "", bgmountAction));
  // Hidden commands are left out of the spelling suggestions, but FindCommand still finds them,
  // which `mount` relies on to start this one.
  table.back().hidden = true;
  table.push_back(cmd("check", "check version", "", checkAction));
  table.back().hidden = true;
  table.push_back(cmd("clear", "clear screen", " ", [](Context&) { frontend::CmdClearScreen(); }));
  table.push_back(cmd("configure", "save configuration", " ", configureAction));
  table.back().flags = {{"id", "", "", &v.client_id}, {"secret", "", "", &v.client_secret}};
  table.push_back(cmd("connect", "connect to a console", "[CONSOLE_ID]", connectAction));
  table.push_back(cmd("control", "connect to a console and mount it as a local filesystem", "[CONSOLE_ID]",
                      controlAction));
  table.push_back(cmd("copy", "copy a file from/to a console",
                      "[FILE_PATH] [CONSOLE_ID]:[DESTINATION_FILE_PATH] or [CONSOLE_ID]:[FILE_PATH] "
                      "[DESTINATION_FILE_PATH]",
                      copyAction));
  table.push_back(cmd("create", "create and start a new console", " ", createAction));
  table.back().flags = {
      {"size", "Container Size", "medium", &v.size},
      {"type", "Container Type", "bash", &v.type},
      {"title", "Pick a name for your console. Make it personal!", "", &v.title},
      {"hostname", "Any name you'd like to be used as your console hostname.", "", &v.hostname},
      {"mode", "The mode the console is currently in.", "draft", &v.mode},
  };
  table.push_back(cmd("exec", "exec a command into console", "[CONSOLE_ID] \"[COMMAND]\"", execAction));
  // The action itself prints the farewell and nothing more; it does not end the process.
  table.push_back(cmd("exit", "exit the REPL", " ", [](Context&) { Print(color("Bye!", "exit") + "\n"); }));
  table.push_back(cmd("inspect", "inspect a console", "[CONSOLE_ID]", inspectAction));
  table.push_back(cmd("list", "list consoles", " ", [](Context&) {
    commands::CmdValidateCredentials();
    commands::CmdListConsoles();
  }));
  table.back().flags = {format};
  table.push_back(cmd("mount", "mount /app filesystem from a container",
                      "[CONSOLE_ID] [DESTINATION_DIRECTORY]", mountAction));
  table.push_back(
      cmd("remove", "remove a console", "[CONSOLE_ID]", consoleAction<commands::CmdRemoveConsole>));
  table.push_back(
      cmd("restart", "restart a console", "[CONSOLE_ID]", consoleAction<commands::CmdRestartConsole>));
  table.push_back(cmd("stacks", "list stacks", " ", [](Context&) {
    commands::CmdValidateCredentials();
    commands::CmdListStacks();
  }));
  table.back().flags = {format};
  table.push_back(cmd("start", "start a console", "[CONSOLE_ID]", consoleAction<commands::CmdStartConsole>));
  table.push_back(cmd("stop", "stop a console", "[CONSOLE_ID]", consoleAction<commands::CmdStopConsole>));
  table.push_back(cmd("unmount", "unmount /app filesystem from a container", "[CONSOLE_ID]", unmountAction));
  table.push_back(cmd("update", "update Varnook", "", [](Context&) { state::CmdUpdate(); }));
  table.push_back(cmd("help", "Shows a list of commands or help for one command", "[command]", helpAction));
  table.back().aliases = {"h"};
  return table;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the pointers FindCommand
// returns stay valid. buildTable must not call this function: entering the initialization of a
// static again from within itself is undefined behaviour.
const std::vector<Command>& CommandTable() {
  static const std::vector<Command> table = buildTable();
  return table;
}

void DefaultAction(Context& context) {
  // Started ahead of the check below, so the farewell on a signal covers the notice as well as the
  // shell.
  StartSignalWatcher([] { Print(color("Bye!", "exit") + "\n"); }, /*hang_up=*/true);
  if (!context.args.empty()) {
    Print(color("Command not recognized. Have you tried 'varnook help'?", "response") + "\n");
    // Only the first word is compared with the commands: `varnook lsit foo` is reported as 'lsit',
    // with 'list' suggested.
    frontend::NoteUsageError(UnknownCommandLine(context.args.front()));
    return;
  }
  Repl();
  frontend::ClearFailure();  // a command that failed in the shell does not fail the shell
}

}  // namespace cli
